#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/ASR/Batch/ASRError.hpp"

namespace sonaric {

namespace {

// A JSON number with an integral value that a signed 64-bit integer holds (112 and 112.0 count;
// 112.5, 1e30, "112", true and null do not).
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    // The unsigned test comes first: the parser files non-negative integers as unsigned, and
    // is_number_integer() holds for both kinds.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double above the range; -2^63 is inside it.
        if (!std::isfinite(number) || number != std::trunc(number) || number < -0x1p63 || number >= 0x1p63)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> integerList(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        auto number = integerValue(element);
        if (!number) return std::nullopt;
        list.push_back(*number);
    }
    return list;
}

[[noreturn]] void refuse(std::string_view key, const std::string& value, const std::string& rule) {
    throw ASRError::processingFailed("Unusable Nemotron configuration: " + std::string(key) + " = " + value + " (" +
                                     rule + ")");
}

void requireRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high)
        refuse(key, std::to_string(value), "must be between " + std::to_string(low) + " and " + std::to_string(high));
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

void requireShape(std::string_view key, const std::vector<std::int64_t>& shape) {
    if (shape.empty()) refuse(key, "[]", "a shape needs at least one dimension");
    std::int64_t elements = 1;
    for (auto dimension : shape) {
        if (dimension < 1) refuse(key, shapeText(shape), "every dimension must be at least 1");
        // Checked before multiplying, so the product never overflows.
        if (dimension > NemotronStreamingConfig::maximumTensorElements / elements)
            refuse(key, shapeText(shape),
                   "more than " + std::to_string(NemotronStreamingConfig::maximumTensorElements) + " elements");
        elements *= dimension;
    }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::readerDefaults() {
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& url) {
    return fromJSONText(platform::FileIO::readRegularFile(url, maximumFileBytes));
}

NemotronStreamingConfig NemotronStreamingConfig::fromJSONText(std::string_view text) {
    const nlohmann::json document = platform::JSON::parse(text);
    if (!document.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");

    NemotronStreamingConfig config = readerDefaults();
    // A member that is missing or does not convert leaves the reader default.
    auto read = [&](const char* key, auto& field, auto convert) {
        const auto member = document.find(key);
        if (member == document.end()) return;
        if (auto value = convert(*member)) field = std::move(*value);
    };
    auto readInteger = [&](const char* key, std::int64_t& field) { read(key, field, integerValue); };
    auto readShape = [&](const char* key, std::vector<std::int64_t>& field) { read(key, field, integerList); };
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
    config.validate();
    return config;
}

void NemotronStreamingConfig::validate() const {
    requireRange("chunk_mel_frames", chunkMelFrames, 1, maximumChunkMelFrames);
    requireRange("mel_features", melFeatures, 1, maximumMelFeatures);
    requireRange("pre_encode_cache", preEncodeCache, 0, std::numeric_limits<std::int64_t>::max());
    if (totalMelFrames < 1 || totalMelFrames < preEncodeCache)
        refuse("total_mel_frames", std::to_string(totalMelFrames),
               "must be at least 1 and at least pre_encode_cache " + std::to_string(preEncodeCache));
    // The encoder's mel input (bands x total frames) and the chunk's own mel (bands x frames + 1).
    requireShape("total_mel_frames", {melFeatures, totalMelFrames});
    requireShape("chunk_mel_frames", {melFeatures, chunkMelFrames + 1});
    requireRange("blank_idx", blankIdx, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
    requireRange("decoder_hidden", decoderHidden, 1, maximumTensorElements);
    requireRange("decoder_layers", decoderLayers, 1, maximumTensorElements);
    requireShape("decoder_hidden", {decoderLayers, 1, decoderHidden});
    requireShape("cache_channel_shape", cacheChannelShape);
    requireShape("cache_time_shape", cacheTimeShape);
}

}  // namespace sonaric
