#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3NativeSource.hpp"

#include <cblas.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <numbers>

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

// The frame matrix of a long utterance is tens of megabytes, written once and read once. Backed by
// huge pages where the system offers them on request, it costs a few page faults instead of
// thousands, which on virtual machines outweigh the arithmetic.
class FrameBuffer {
public:
    explicit FrameBuffer(std::size_t count) {
        constexpr std::size_t hugePage = 2 * 1024 * 1024;
        const std::size_t bytes = std::max<std::size_t>(count * sizeof(float), 1);
        void* memory = nullptr;
        if (bytes >= hugePage) {
            const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
            memory = std::aligned_alloc(hugePage, rounded);
            // Advice only: without huge pages nothing changes.
            if (memory) ::madvise(memory, rounded, MADV_HUGEPAGE);
        } else {
            memory = std::malloc(bytes);
        }
        if (!memory) throw std::bad_alloc();
        data_ = static_cast<float*>(memory);
    }
    ~FrameBuffer() { std::free(data_); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    float* data() const noexcept { return data_; }

private:
    float* data_ = nullptr;
};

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
    if (frames < 1 || frames > maxFrames ||
        !std::all_of(f0.begin(), f0.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    const std::size_t length = frames * samplesPerFrame;
    constexpr std::size_t harmonics = 9;

    // The phase at the end of every frame, per harmonic: 300 single-precision additions of the
    // frame's increment (run across frames at once, each frame's sum still in its own order), then
    // the double-precision running sum.
    std::vector<float> phase(harmonics * frames);
    {
        std::vector<float> step(frames), sum(frames);
        for (std::size_t k = 1; k <= harmonics; ++k) {
            for (std::size_t j = 0; j < frames; ++j) {
                step[j] = f0[j] * static_cast<float>(k) / static_cast<float>(sampleRate);
                sum[j] = 0.0f;
            }
            for (std::size_t n = 0; n < samplesPerFrame; ++n)
                for (std::size_t j = 0; j < frames; ++j) sum[j] += step[j];
            double accumulated = 0;
            float* p = phase.data() + (k - 1) * frames;
            for (std::size_t j = 0; j < frames; ++j) {
                accumulated += static_cast<double>(sum[j] / static_cast<float>(samplesPerFrame));
                p[j] = static_cast<float>(accumulated) * twoPi * static_cast<float>(samplesPerFrame);
            }
        }
    }

    // Samples are made a block of frames at a time, every harmonic added in order, so the working
    // rows stay in cache and only the output is as long as the utterance.
    constexpr std::size_t blockFrames = 32;
    constexpr std::size_t blockSamples = blockFrames * samplesPerFrame;
    std::vector<float> out(length);
    std::array<std::uint32_t, blockSamples> left{};
    std::array<float, blockSamples> weight{}, angle{}, sum{};
    const float lastFrame = static_cast<float>(frames - 1);
    const std::size_t last = frames - 1;
    for (std::size_t first = 0; first < frames; first += blockFrames) {
        const std::size_t count = std::min(blockFrames, frames - first);
        const std::size_t begin = first * samplesPerFrame, size = count * samplesPerFrame;
        // Linear interpolation between frame-end phases with half-sample centring.
        for (std::size_t i = 0; i < size; ++i) {
            float x = (static_cast<float>(begin + i) + 0.5f) * frameStep - 0.5f;
            x = std::max(std::min(x, lastFrame), 0.0f);
            const float floorX = std::floor(x);
            left[i] = static_cast<std::uint32_t>(floorX);
            weight[i] = x - floorX;
            sum[i] = parameters.linearBias;
        }
        for (std::size_t k = 0; k < harmonics; ++k) {
            const float* p = phase.data() + k * frames;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t at = left[i];
                const float t = weight[i];
                angle[i] = (1.0f - t) * p[at] + t * p[std::min(at + 1, last)];
            }
            for (std::size_t i = 0; i < size; ++i) angle[i] = std::sin(angle[i]);
            const float w = parameters.linearWeights[k];
            for (std::size_t j = 0; j < count; ++j) {
                const float uv = f0[first + j] > voicedThreshold ? 1.0f : 0.0f;
                const float noise = (uv * voicedNoise + (1.0f - uv) * unvoicedNoise) * noiseScale;
                float* o = sum.data() + j * samplesPerFrame;
                const float* s = angle.data() + j * samplesPerFrame;
                for (std::size_t n = 0; n < samplesPerFrame; ++n) o[n] += w * (noise + uv * (s[n] * sineAmplitude));
            }
        }
        for (std::size_t i = 0; i < size; ++i) out[begin + i] = std::tanh(sum[i]);
    }
    return out;
}

std::vector<float> KokoroAneV3NativeSource::spectralFeatures(std::span<const float> waveform) const {
    const std::size_t n = waveform.size();
    if (n < 1 || !std::all_of(waveform.begin(), waveform.end(), [](float v) { return std::isfinite(v); }))
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    const std::size_t frames = n / hop + 1;
    if (frames > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");

    // Frame c is the edge-padded signal's samples 5c ... 5c + 19, laid out 20 × F for the one
    // matrix product; the padding repeats the end samples, read here by clamping the index.
    const FrameBuffer framedBuffer(transformLength * frames);
    float* const framed = framedBuffer.data();
    const auto last = static_cast<std::ptrdiff_t>(n - 1);
    for (std::size_t r = 0; r < transformLength; ++r) {
        float* row = framed + r * frames;
        for (std::size_t c = 0; c < frames; ++c) {
            const auto at = static_cast<std::ptrdiff_t>(hop * c + r) - static_cast<std::ptrdiff_t>(padding);
            row[c] = waveform[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(at, 0, last))];
        }
    }
    std::array<float, featureRows * transformLength> basis{};
    std::copy(parameters.realBasis.begin(), parameters.realBasis.end(), basis.begin());
    std::copy(parameters.imagBasis.begin(), parameters.imagBasis.end(), basis.begin() + bins * transformLength);
    std::vector<float> features(featureRows * frames);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(featureRows), static_cast<int>(frames),
                static_cast<int>(transformLength), 1.0f, basis.data(), static_cast<int>(transformLength), framed,
                static_cast<int>(frames), 0.0f, features.data(), static_cast<int>(frames));

    // Rows b and 11 + b hold the real and imaginary parts of bin b; each pair becomes magnitude and
    // phase in place.
    for (std::size_t b = 0; b < bins; ++b) {
        float* re = features.data() + b * frames;
        float* im = features.data() + (bins + b) * frames;
        if (b == 0 || b == bins - 1) {
            // The DC and Nyquist bins of a real signal have no imaginary part: the phase is
            // atan2(+0, re), which is 0 or π by the sign of the real part.
            for (std::size_t c = 0; c < frames; ++c) {
                const float r = re[c];
                re[c] = std::sqrt(r * r + magnitudeFloor);
                im[c] = std::signbit(r) ? std::numbers::pi_v<float> : 0.0f;
            }
            continue;
        }
        for (std::size_t c = 0; c < frames; ++c) {
            const float r = re[c], i = im[c];
            re[c] = std::sqrt(r * r + i * i + magnitudeFloor);
            im[c] = std::atan2(i, r);
        }
    }
    return features;
}

}  // namespace sonaric
