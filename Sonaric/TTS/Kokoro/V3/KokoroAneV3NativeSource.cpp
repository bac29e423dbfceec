#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3NativeSource.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"

namespace sonaric {

namespace {

// Far above the few kilobytes of the real file; bounds the read of a hostile one.
constexpr std::size_t maximumParameterFileBytes = 16 * 1024 * 1024;

constexpr float twoPi = 6.283185f;
constexpr float frameStep = 0.0033333334f;  // 1/300 in single precision
constexpr float sineAmplitude = 0.1f;
constexpr float voicedNoise = 0.003f;
constexpr float unvoicedNoise = 0.033333335f;
constexpr float noiseScale = 0.01f;
constexpr float voicedThreshold = 10.0f;
constexpr float magnitudeFloor = 1e-14f;

KokoroAneV3Error invalidParameters() {
    return KokoroAneV3Error::invalidInput("Invalid native source parameters");
}

template <std::size_t N>
void decodeFloats(const nlohmann::json& object, const char* key, std::array<float, N>& out) {
    const nlohmann::json& array = platform::KeyedDecoding::decodeArray(object, key);
    if (array.size() != N) throw invalidParameters();
    for (std::size_t i = 0; i < N; ++i) {
        // Each element decodes as a Float of its own, so the decoder's errors name it.
        const nlohmann::json element = {{"value", array[i]}};
        out[i] = platform::KeyedDecoding::decodeFloat(element, "value");
    }
}

}  // namespace

KokoroAneV3NativeSource KokoroAneV3NativeSource::load(const std::filesystem::path& url) {
    return decode(platform::FileIO::readRegularFile(url, maximumParameterFileBytes));
}

KokoroAneV3NativeSource KokoroAneV3NativeSource::decode(std::string_view json) {
    const nlohmann::json object = platform::KeyedDecoding::parse(json);
    platform::KeyedDecoding::requireObject(object);
    KokoroAneV3NativeSource source;
    Parameters& p = source.parameters;
    // Counts are checked by the decoders below; the keys' presence and types by the platform's.
    const auto& weights = platform::KeyedDecoding::decodeArray(object, "linear_weights");
    if (weights.size() != p.linearWeights.size()) throw invalidParameters();
    decodeFloats(object, "linear_weights", p.linearWeights);
    p.linearBias = platform::KeyedDecoding::decodeFloat(object, "linear_bias");
    decodeFloats(object, "real_basis", p.realBasis);
    decodeFloats(object, "imag_basis", p.imagBasis);
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::isfinite(p.linearBias) || !std::all_of(p.linearWeights.begin(), p.linearWeights.end(), finite) ||
        !std::all_of(p.realBasis.begin(), p.realBasis.end(), finite) ||
        !std::all_of(p.imagBasis.begin(), p.imagBasis.end(), finite))
        throw invalidParameters();
    return source;
}

std::vector<float> KokoroAneV3NativeSource::harmonicSource(std::span<const float> f0) const {
    const std::size_t frames = f0.size();
    if (frames < 1 || frames > maxFrames || !std::all_of(f0.begin(), f0.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    const std::size_t length = frames * samplesPerFrame;

    // The interpolation grid is the same for every harmonic: the left frame and the weight of the
    // right one for each sample, half-sample centred.
    std::vector<std::uint32_t> left(length);
    std::vector<float> weight(length);
    const float lastFrame = static_cast<float>(frames - 1);
    for (std::size_t m = 0; m < length; ++m) {
        float x = (static_cast<float>(m) + 0.5f) * frameStep - 0.5f;
        x = std::max(std::min(x, lastFrame), 0.0f);
        const float i = std::floor(x);
        left[m] = static_cast<std::uint32_t>(i);
        weight[m] = x - i;
    }
    // Per frame: whether it is voiced and its fixed noise term.
    std::vector<float> voiced(frames), noise(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        const float uv = f0[j] > voicedThreshold ? 1.0f : 0.0f;
        voiced[j] = uv;
        noise[j] = (uv * voicedNoise + (1.0f - uv) * unvoicedNoise) * noiseScale;
    }

    std::vector<float> out(length, parameters.linearBias);
    std::vector<float> step(frames), sum(frames), phase(frames), sample(length);
    for (int k = 1; k <= 9; ++k) {
        // 300 single-precision additions per frame, as the reference accumulates a frame's phase
        // increments; run across frames at once, each frame's sum still in its own order.
        for (std::size_t j = 0; j < frames; ++j) {
            step[j] = f0[j] * static_cast<float>(k) / static_cast<float>(sampleRate);
            sum[j] = 0.0f;
        }
        for (std::size_t n = 0; n < samplesPerFrame; ++n)
            for (std::size_t j = 0; j < frames; ++j) sum[j] += step[j];
        double accumulated = 0;
        for (std::size_t j = 0; j < frames; ++j) {
            accumulated += static_cast<double>(sum[j] / static_cast<float>(samplesPerFrame));
            phase[j] = static_cast<float>(accumulated) * twoPi * static_cast<float>(samplesPerFrame);
        }
        const std::size_t last = frames - 1;
        for (std::size_t m = 0; m < length; ++m) {
            const std::size_t i = left[m];
            const float t = weight[m];
            sample[m] = (1.0f - t) * phase[i] + t * phase[std::min(i + 1, last)];
        }
        for (std::size_t m = 0; m < length; ++m) sample[m] = std::sin(sample[m]);
        const float w = parameters.linearWeights[static_cast<std::size_t>(k - 1)];
        for (std::size_t j = 0; j < frames; ++j) {
            const float uv = voiced[j], nz = noise[j];
            float* o = out.data() + j * samplesPerFrame;
            const float* s = sample.data() + j * samplesPerFrame;
            for (std::size_t n = 0; n < samplesPerFrame; ++n) o[n] += w * (nz + uv * (s[n] * sineAmplitude));
        }
    }
    for (float& v : out) v = std::tanh(v);
    return out;
}

std::vector<float> KokoroAneV3NativeSource::spectralFeatures(std::span<const float> waveform) const {
    const std::size_t n = waveform.size();
    if (n < 1 || !std::all_of(waveform.begin(), waveform.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    std::vector<float> padded(n + 2 * padding);
    std::fill_n(padded.begin(), padding, waveform.front());
    std::copy(waveform.begin(), waveform.end(), padded.begin() + padding);
    std::fill_n(padded.begin() + static_cast<std::ptrdiff_t>(padding + n), padding, waveform.back());

    const std::size_t frames = n / hop + 1;
    // Frame c is padded[5c ... 5c + 19]: laid out 20 × F for the one matrix product.
    std::vector<float> framed(transformLength * frames);
    for (std::size_t r = 0; r < transformLength; ++r) {
        float* row = framed.data() + r * frames;
        for (std::size_t c = 0; c < frames; ++c) row[c] = padded[hop * c + r];
    }
    std::array<float, featureRows * transformLength> basis{};
    std::copy(parameters.realBasis.begin(), parameters.realBasis.end(), basis.begin());
    std::copy(parameters.imagBasis.begin(), parameters.imagBasis.end(), basis.begin() + bins * transformLength);
    std::vector<float> product(featureRows * frames);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(featureRows), static_cast<int>(frames),
                static_cast<int>(transformLength), 1.0f, basis.data(), static_cast<int>(transformLength), framed.data(),
                static_cast<int>(frames), 0.0f, product.data(), static_cast<int>(frames));

    std::vector<float> features(featureRows * frames);
    for (std::size_t b = 0; b < bins; ++b) {
        const float* re = product.data() + b * frames;
        const float* im = product.data() + (bins + b) * frames;
        // The DC and Nyquist bins of a real signal have no imaginary part.
        const bool realOnly = b == 0 || b == bins - 1;
        float* magnitude = features.data() + b * frames;
        float* angle = features.data() + (bins + b) * frames;
        for (std::size_t c = 0; c < frames; ++c) {
            const float i = realOnly ? 0.0f : im[c];
            magnitude[c] = std::sqrt(re[c] * re[c] + i * i + magnitudeFloor);
            angle[c] = std::atan2(i, re[c]);
        }
    }
    return features;
}

}  // namespace sonaric
