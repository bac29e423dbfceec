/*
 * Reads the Nemotron streaming configuration from a metadata JSON file or text and checks it
 * before use. fromJSONText starts from readerDefaults and overwrites each field whose key is
 * present and converts as an exact integer or integer list. It then calls validate, which throws
 * ASRError.processingFailed through refuse at the first rule that fails. requireShape keeps every
 * tensor shape built from these values within maximumTensorElements elements.
 */
#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/ASR/Streaming/MetadataJson.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace {

using MetadataJson::exactInteger;
using MetadataJson::exactIntegers;

// Every validation failure ends here and names the key, the offending value and the rule broken.
[[noreturn]] void refuse(std::string_view key, const std::string& value, const std::string& rule) {
    throw ASRError::processingFailed("Unusable Nemotron configuration: " + std::string(key) + " = " + value + " (" +
                                     rule + ")");
}

// Both bounds are inclusive.
void requireRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high)
        refuse(key, std::to_string(value), "must be between " + std::to_string(low) + " and " + std::to_string(high));
}

void requireShape(std::string_view key, const std::vector<std::int64_t>& shape) {
    if (shape.empty()) refuse(key, "[]", "a shape needs at least one dimension");
    // elements is the running product. For positive integers, dimension > max / elements with
    // integer division holds exactly when dimension x elements > max, so the test loses no
    // precision.
    std::int64_t elements = 1;
    for (auto dimension : shape) {
        if (dimension < 1) refuse(key, StringUtils::integerListText(shape), "every dimension must be at least 1");
        // Checked before multiplying, so the product never overflows.
        if (dimension > NemotronStreamingConfig::maximumTensorElements / elements)
            refuse(key, StringUtils::integerListText(shape),
                   "more than " + std::to_string(NemotronStreamingConfig::maximumTensorElements) + " elements");
        elements *= dimension;
    }
}

}  // namespace

// 112 mel frames at hop 160 and 16 kHz span 112 x 10 ms = 1120 ms, matching chunkMs. Every field
// not set here keeps its member initialiser.
NemotronStreamingConfig NemotronStreamingConfig::readerDefaults() {
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& url) {
    // maximumFileBytes is passed to the reader as the size limit for the file.
    return fromJSONText(platform::FileIO::readRegularFile(url, maximumFileBytes));
}

NemotronStreamingConfig NemotronStreamingConfig::fromJSONText(std::string_view text) {
    const nlohmann::json document = platform::JSON::parse(text);
    // A top-level array or scalar is refused, because members are then looked up by key.
    if (!document.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");

    NemotronStreamingConfig config = readerDefaults();
    // A member that is missing or does not convert leaves the reader default.
    auto read = [&](const char* key, auto& field, auto convert) {
        const auto member = document.find(key);
        if (member == document.end()) return;
        // A converter returning no value keeps the default instead of failing, so a wrong type for
        // a key is silently ignored.
        if (auto value = convert(*member)) field = std::move(*value);
    };
    auto readInteger = [&](const char* key, std::int64_t& field) { read(key, field, exactInteger); };
    auto readShape = [&](const char* key, std::vector<std::int64_t>& field) { read(key, field, exactIntegers); };
    // Each key is read independently. All checks that combine fields wait for validate, so a read
    // value may be checked against a default there.
    readInteger("sample_rate", config.sampleRate);
    readInteger("mel_features", config.melFeatures);
    readInteger("chunk_mel_frames", config.chunkMelFrames);
    readInteger("chunk_ms", config.chunkMs);
    readInteger("pre_encode_cache", config.preEncodeCache);
    readInteger("total_mel_frames", config.totalMelFrames);
    readInteger("vocab_size", config.vocabSize);
    readInteger("blank_idx", config.blankIdx);
    readInteger("encoder_dim", config.encoderDim);
    readInteger("decoder_hidden", config.decoderHidden);
    readInteger("decoder_layers", config.decoderLayers);
    readShape("cache_channel_shape", config.cacheChannelShape);
    readShape("cache_time_shape", config.cacheTimeShape);
    // Validation runs once after every key is read, so the checks see the final mix of read and
    // default values.
    config.validate();
    return config;
}

void NemotronStreamingConfig::validate() const {
    requireRange("chunk_mel_frames", chunkMelFrames, 1, maximumChunkMelFrames);
    requireRange("mel_features", melFeatures, 1, maximumMelFeatures);
    // Only non-negativity is enforced, since the upper bound is the largest int64.
    requireRange("pre_encode_cache", preEncodeCache, 0, std::numeric_limits<std::int64_t>::max());
    // The total must hold the pre-encode cache: a cache of 9 with a total of 121 passes, while a
    // cache of 130 fails.
    if (totalMelFrames < 1 || totalMelFrames < preEncodeCache)
        refuse("total_mel_frames", std::to_string(totalMelFrames),
               "must be at least 1 and at least pre_encode_cache " + std::to_string(preEncodeCache));
    // The encoder's mel input (bands x total frames) and the chunk's own mel (bands x frames + 1).
    requireShape("total_mel_frames", {melFeatures, totalMelFrames});
    // chunkMelFrames is already limited to 1..maximumChunkMelFrames here, so the + 1 is applied to
    // a bounded value.
    requireShape("chunk_mel_frames", {melFeatures, chunkMelFrames + 1});
    // blank_idx must fit a signed 32-bit integer, so negative values pass this check.
    requireRange("blank_idx", blankIdx, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
    requireRange("decoder_hidden", decoderHidden, 1, maximumTensorElements);
    requireRange("decoder_layers", decoderLayers, 1, maximumTensorElements);
    // The separate range checks cap each factor alone. This shape check caps their product layers
    // x 1 x hidden.
    requireShape("decoder_hidden", {decoderLayers, 1, decoderHidden});
    // Both cache shapes must be non-empty, with every dimension at least 1 and the product within
    // the element cap.
    requireShape("cache_channel_shape", cacheChannelShape);
    requireShape("cache_time_shape", cacheTimeShape);
}

}  // namespace sonaric
