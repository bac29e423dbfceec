#pragma once
// The numbers that drive one Nemotron streaming bundle before any model is loaded: feature
// extraction, the encoder's input layout, the cache shapes and decoding. A plain value.
//
// Two default sets exist on purpose: a default-constructed configuration describes the 2240 ms
// bundle, while the "metadata.json" reader falls back, key by key, to the 1120 ms layout. In both,
// `totalMelFrames` is a stored value of its own, never computed from the chunk and the cache.
//
//   auto config = NemotronStreamingConfig::fromFile(bundle / "metadata.json");
//   config.chunkSamples();   // 17,920 for the 1120 ms layout
//
// The reader takes any integers the file holds and then refuses, with ASRError.processingFailed
// naming the key, a configuration the recogniser cannot run: see validate().

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace sonaric {

struct NemotronStreamingConfig {
    // Mel frames per chunk are at most this many (ten minutes of audio at 160 samples a frame).
    static constexpr std::int64_t maximumChunkMelFrames = 60'000;
    static constexpr std::int64_t maximumMelFeatures = 1024;
    // Elements of any one tensor the configuration sizes (caches, states, mel inputs).
    static constexpr std::int64_t maximumTensorElements = std::int64_t{1} << 26;
    // A "metadata.json" larger than this is refused before it is read.
    static constexpr std::uintmax_t maximumFileBytes = 1u << 20;
    static constexpr std::int64_t samplesPerMelFrame = 160;

    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 233;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;

    // Samples of new audio per chunk. Callers hold a validated configuration, where it cannot
    // overflow.
    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * samplesPerMelFrame; }

    // What the reader takes for every key a file lacks: the 1120 ms layout.
    static NemotronStreamingConfig readerDefaults();

    // Reads a bundle's "metadata.json". Throws the file system's error for a missing, unreadable,
    // non-regular or too large file, the parser's error for bytes that are not JSON,
    // ASRError.processingFailed("Invalid metadata.json format") for a top level that is not an
    // object, and the error of validate(). A member that is missing or of the wrong kind (a string,
    // a fractional number, a boolean, null) silently takes the reader default.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& url);
    // The same from the file's text.
    static NemotronStreamingConfig fromJSONText(std::string_view text);

    // Throws ASRError.processingFailed naming the metadata key when the recogniser cannot run this
    // configuration: chunk frames outside 1 ... maximumChunkMelFrames, bands outside
    // 1 ... maximumMelFeatures, a negative pre-encode cache, total frames below 1 or below the
    // cache, a blank id outside the signed 32-bit range, a decoder size or layer count below 1, or
    // a tensor shape that is empty, has a dimension below 1 or exceeds maximumTensorElements.
    void validate() const;
};

}  // namespace sonaric
