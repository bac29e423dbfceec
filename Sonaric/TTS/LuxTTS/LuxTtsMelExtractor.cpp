/*
 * Computes log-mel spectrogram frames from audio at the mel rate: reflect-padded input, a periodic
 * Hann window, a power spectrum from PowerSpectrumPlan taken to magnitude, a triangular mel
 * filterbank and a floored natural log. The window, filterbank and per-band nonzero bin ranges are
 * built once in a function-local static shared by every instance. The constructor forces that
 * build and records whether a DFT plan can be made; extractFlat returns frames row-major, nMels
 * values per frame, and extract splits them into one vector per frame.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>

#include "Sonaric/Core/PowerSpectrum.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"

namespace sonaric {

namespace {

namespace C = LuxTtsConstants;
// Bins of a real spectrum of nFFT points: 0 through nFFT/2.
constexpr std::int64_t kBins = C::nFFT / 2 + 1;
// Half a window of padding on each side centres frame f on sample f × hopLength.
constexpr std::int64_t kPad = C::nFFT / 2;

struct Tables {
    std::vector<float> window;
    std::vector<float> filterbank;
    // Nonzero bins of each band: skipping the zeros leaves every sum unchanged for finite spectra.
    std::vector<std::pair<std::int64_t, std::int64_t>> bandRanges;

    Tables() {
        window.resize(C::nFFT);
        for (int i = 0; i < C::nFFT; ++i)
            window[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / static_cast<float>(C::nFFT)));

        const double sr = C::melSampleRate;
        // The 2595·log10(1 + f/700) mel scale; band edges are spaced evenly on it from 0 Hz to
        // Nyquist.
        const auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        const double melMax = toMel(sr / 2.0);
        std::vector<double> edges(C::nMels + 2);
        for (int i = 0; i < C::nMels + 2; ++i) {
            const double mel = melMax * static_cast<double>(i) / static_cast<double>(C::nMels + 1);
            edges[i] = (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0;
        }
        filterbank.assign(static_cast<std::size_t>(C::nMels * kBins), 0.0f);
        bandRanges.assign(C::nMels, {0, 0});
        for (int b = 0; b < C::nMels; ++b) {
            const double lower = edges[b];
            const double centre = edges[b + 1];
            const double upper = edges[b + 2];
            auto& range = bandRanges[b];
            for (std::int64_t k = 0; k < kBins; ++k) {
                const double f = (sr / 2.0) * static_cast<double>(k) / static_cast<double>(C::nFFT / 2);
                // Triangle rising from lower to centre and falling to upper, clamped at zero
                // outside it.
                double w = std::max(0.0, std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
                // Coinciding edges make a 0/0 ratio; such a weight is zeroed.
                if (std::isnan(w)) w = 0.0;
                const auto weight = static_cast<float>(w);
                filterbank[static_cast<std::size_t>(b * kBins + k)] = weight;
                if (weight != 0.0f) {
                    // second still zero means no nonzero bin seen yet; a band with none keeps {0,
                    // 0} and sums nothing.
                    if (range.second == 0) range.first = k;
                    range.second = k + 1;
                }
            }
        }
    }
};

const Tables& tables() {
    static const Tables shared;
    return shared;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : hasDftSetup_(PowerSpectrumPlan(C::nFFT).valid()) {
    tables();
}

std::int64_t LuxTtsMelExtractor::frameCount(std::int64_t sampleCount) noexcept {
    // Rounds to the nearest frame: e.g. with a hop of 256, 1000 samples give (1000 + 128) / 256 =
    // 3 frames.
    return (sampleCount + C::hopLength / 2) / C::hopLength;
}

const std::vector<float>& LuxTtsMelExtractor::hannWindow() {
    return tables().window;
}

const std::vector<float>& LuxTtsMelExtractor::melFilterbankFlat() {
    return tables().filterbank;
}

std::vector<float> LuxTtsMelExtractor::extractFlat(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    // Audio shorter than half a hop, or without a DFT setup, gives no frames.
    if (n == 0 || n < C::hopLength / 2 || !hasDftSetup_) return {};
    PowerSpectrumPlan plan(C::nFFT);
    if (!plan.valid()) return {};
    const Tables& t = tables();

    std::vector<float> padded(static_cast<std::size_t>(n + C::nFFT));
    // Mirrors the start without repeating the edge sample; the min keeps indices in range when the
    // audio is shorter than the pad.
    for (std::int64_t k = 0; k < kPad; ++k) padded[k] = audio[std::min(n - 1, kPad - k)];
    std::copy(audio.begin(), audio.end(), padded.begin() + kPad);
    // Mirrors the end the same way, starting one sample before the last and clamped at zero.
    for (std::int64_t i = 0; i < kPad; ++i) padded[n + kPad + i] = audio[std::max<std::int64_t>(0, n - 2 - i)];

    // Capping at n / hopLength + 1 keeps the last frame's nFFT samples inside the padded buffer of
    // n + nFFT.
    const std::int64_t frames = std::min(frameCount(n), n / C::hopLength + 1);
    std::vector<float> out(static_cast<std::size_t>(frames * C::nMels));
    std::vector<float> windowed(C::nFFT);
    std::vector<float> magnitude(kBins);
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* frame = padded.data() + f * C::hopLength;
        for (int i = 0; i < C::nFFT; ++i) windowed[i] = frame[i] * t.window[i];
        plan.power(windowed.data(), magnitude.data());
        // The plan yields power; the square root gives magnitude before the filterbank.
        for (auto& m : magnitude) m = std::sqrt(m);
        float* row = out.data() + f * C::nMels;
        for (int b = 0; b < C::nMels; ++b) {
            const float* weights = t.filterbank.data() + b * kBins;
            float energy = 0.0f;
            for (std::int64_t k = t.bandRanges[b].first; k < t.bandRanges[b].second; ++k)
                energy += weights[k] * magnitude[k];
            // The floor keeps silent bands from taking the log of zero.
            row[b] = std::log(std::max(energy, C::logMelFloor));
        }
    }
    return out;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
    const std::vector<float> flat = extractFlat(audio);
    std::vector<std::vector<float>> frames;
    frames.reserve(flat.size() / C::nMels);
    for (std::size_t f = 0; f + C::nMels <= flat.size(); f += C::nMels)
        frames.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(f),
                            flat.begin() + static_cast<std::ptrdiff_t>(f + C::nMels));
    return frames;
}

}  // namespace sonaric
