#pragma once
// The description of one multilingual cache-aware model folder: audio and mel geometry, vocabulary,
// encoder and predictor sizes, encoder cache shapes, and the prompt ids by language with the ids of
// the language-tag tokens. Read from the folder's "metadata.json"; a key that is missing or of the
// wrong type takes its fallback, so a sparse file still describes a usable folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonaric {

struct NemotronMultilingualStreamingConfig {
    // Samples per mel frame at 16 kHz; fixed, not derived from `sampleRate`.
    static constexpr std::int64_t samplesPerMelFrame = 160;
    // "metadata.json" files larger than this are refused before they are read.
    static constexpr std::size_t maximumMetadataBytes = 4u * 1024u * 1024u;

    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::unordered_set<std::int64_t> langTagTokenIds;

    // The built-in defaults.
    NemotronMultilingualStreamingConfig() = default;

    // Reads "metadata.json". Throws the file system's error (PlatformError) for a missing, unreadable,
    // non-regular or oversized file, the parser's for malformed JSON, and ASRError.processingFailed
    // with "Invalid multilingual metadata.json format" for a top level that is not an object.
    // Values that would break the stream are refused with ASRError.processingFailed naming the key:
    // a chunk below one mel frame, a negative size or shape dimension, a shape whose element count
    // overflows, and blank, prompt or tag ids outside the 32-bit range the recogniser narrows them to.
    static NemotronMultilingualStreamingConfig read(const std::filesystem::path& metadataFile);
    // The same rules over text already read (the folder loaders and tests).
    static NemotronMultilingualStreamingConfig parse(std::string_view json);

    // Samples per chunk: chunkMelFrames x 160 (17,920 with the defaults).
    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * samplesPerMelFrame; }

    // The prompt for a language code: the code as given, then with "_" as "-", then language-REGION
    // case-normalised, then the language part lower-cased; else defaultPromptId. An absent or empty
    // code gives defaultPromptId.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    friend bool operator==(const NemotronMultilingualStreamingConfig&,
                           const NemotronMultilingualStreamingConfig&) = default;
};

}  // namespace sonaric
