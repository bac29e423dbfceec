#pragma once
// The numbers of one Parakeet unified model configuration: the encoder window of left context,
// chunk and look-ahead (in encoder frames of `frameSamples` samples), the front end and the greedy
// decoder. A default-constructed configuration is the 2080 ms preset (70 / 13 / 13 frames).
//
//   chunk / right frames   suffix     window samples   latency
//   13 / 13                70_13_13   122,880          2080 ms
//    7 /  7                70_7_7     107,520          1120 ms
//    2 /  2                70_2_2      94,720           320 ms
//    7 /  1                70_7_1      99,840           640 ms

#include <cstdint>
#include <string>

namespace sonaric {

struct UnifiedConfig {
    std::int64_t leftFrames = 70;
    std::int64_t chunkFrames = 13;
    std::int64_t rightFrames = 13;
    std::int64_t sampleRate = 16000;
    std::int64_t frameSamples = 1280;
    std::int64_t melFeatures = 128;
    std::int64_t decoderLayers = 2;
    std::int64_t decoderHidden = 640;
    std::int64_t blankIdx = 1024;
    std::int64_t maxSymbolsPerFrame = 10;

    // Largest encoder window a configuration may ask for (about 17 minutes at 16 kHz): one window's
    // samples and mel frames are allocated at once.
    static constexpr std::int64_t maximumWindowSamples = std::int64_t{1} << 24;

    // The shared numbers above with another chunk and look-ahead.
    static UnifiedConfig withContext(std::int64_t chunkFrames, std::int64_t rightFrames);

    // "70_13_13": left, chunk and right frames in decimal, joined by "_".
    std::string contextSuffix() const;
    std::int64_t windowSamples() const noexcept { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t chunkSamples() const noexcept { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const noexcept { return rightFrames * frameSamples; }
    std::int64_t latencyMs() const noexcept { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }

    // Throws ASRError::processingFailed naming the field for numbers the recognisers cannot run:
    // a chunk below 1 frame (no window would ever advance), negative context, a sample rate or frame
    // size below 1, a window above maximumWindowSamples, mel bins outside 1 ... 1,024, decoder sizes
    // below 1 or a state above 2^26 elements, a blank id outside 32 bits, or fewer than 1 symbol per frame.
    void validate() const;

    friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;
};

}  // namespace sonaric
