/*
 * Turns a model folder's metadata JSON into a NemotronMultilingualStreamingConfig, and maps
 * language codes to prompt ids. read loads the file under the size cap and passes the text to
 * parse. parse reads each key through exactInteger or exactIntegers; a key that is absent or
 * rejected takes its built-in fallback, which for chunk_ms and total_mel_frames is derived from
 * the chunk length. parse then runs validate over the finished config. promptId reads only
 * promptDictionary and defaultPromptId, as parse left them.
 */
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Streaming/MetadataJson.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

using Json = nlohmann::json;

using MetadataJson::exactInteger;

// Nothing when the key is absent; otherwise whatever exactInteger makes of the value, so a present
// value it rejects also yields nothing and the caller's value_or fallback applies.
std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return exactInteger(*found);
}

// The list counterpart: the whole list is taken or falls back as one, depending only on what
// exactIntegers returns for it.
std::optional<std::vector<std::int64_t>> integersAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return MetadataJson::exactIntegers(*found);
}

// Every refusal in parse ends here, with the key quoted in the message; being noreturn, its
// callers need no else branch.
[[noreturn]] void refuse(const std::string& key, const std::string& why) {
    throw ASRError::processingFailed("Invalid multilingual metadata.json: \"" + key + "\" " + why);
}

void requireNonNegative(std::int64_t value, const char* key) {
    if (value < 0) refuse(key, "is negative (" + std::to_string(value) + ")");
}

void requireInt32(std::int64_t value, const std::string& key) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        refuse(key, "does not fit in 32 bits (" + std::to_string(value) + ")");
    }
}

// Every dimension at least 0 and the 32-bit float tensor's byte count representable.
void requireShape(const std::vector<std::int64_t>& shape, const char* key) {
    // count is the element product so far. Before each multiplication it is compared with max / 4
    // / dimension, so count × dimension × 4 bytes never overflows the signed 64-bit range. A zero
    // dimension skips the division and leaves count at 0, after which no later dimension can trip
    // the check. The default {1, 24, 56, 1024} ends at 1,376,256 elements.
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0) refuse(key, "has a negative dimension (" + std::to_string(dimension) + ")");
        if (dimension != 0 && count > std::numeric_limits<std::int64_t>::max() / 4 / dimension) {
            refuse(key, "describes more elements than can be allocated");
        }
        count *= dimension;
    }
}

// Values the recogniser cannot stream with; the reader itself makes no consistency check.
// A zero chunk would make the streaming loop endless; chunkSamples must stay far inside Int (a larger
// chunk could never be buffered anyway).
void validateChunk(std::int64_t chunkMelFrames) {
    // The upper bound is 2147483647 / 160 = 13,421,772 frames (integer division), the largest
    // chunk whose chunkSamples, 2,147,483,520, still fits a signed 32-bit value.
    if (chunkMelFrames < 1) refuse("chunk_mel_frames", "must be at least 1 (" + std::to_string(chunkMelFrames) + ")");
    if (chunkMelFrames >
        std::numeric_limits<std::int32_t>::max() / NemotronMultilingualStreamingConfig::samplesPerMelFrame) {
        refuse("chunk_mel_frames", "is too large (" + std::to_string(chunkMelFrames) + ")");
    }
}

// The checks run in this order and the first failure throws, so only the first offending key is
// reported; fallback values go through the same checks.
void validate(const NemotronMultilingualStreamingConfig& config) {
    validateChunk(config.chunkMelFrames);
    requireNonNegative(config.sampleRate, "sample_rate");
    requireNonNegative(config.melFeatures, "mel_features");
    requireNonNegative(config.chunkMs, "chunk_ms");
    requireNonNegative(config.preEncodeCache, "pre_encode_cache");
    requireNonNegative(config.totalMelFrames, "total_mel_frames");
    requireNonNegative(config.vocabSize, "vocab_size");
    requireNonNegative(config.encoderDim, "encoder_dim");
    requireNonNegative(config.decoderHidden, "decoder_hidden");
    requireNonNegative(config.decoderLayers, "decoder_layers");
    requireNonNegative(config.numPrompts, "num_prompts");
    requireShape(config.cacheChannelShape, "cache_channel_shape");
    requireShape(config.cacheTimeShape, "cache_time_shape");
    // These two pairs get the same element-count overflow check as the cache shapes, reported
    // under the key given here.
    requireShape({config.melFeatures, config.totalMelFrames}, "total_mel_frames");
    requireShape({config.decoderLayers, config.decoderHidden}, "decoder_hidden");
    requireInt32(config.blankIdx, "blank_idx");
    requireInt32(config.defaultPromptId, "default_prompt_id");
    // A failure names prompt_dictionary, not the language whose id is out of range.
    for (const auto& [language, id] : config.promptDictionary) requireInt32(id, "prompt_dictionary");
    for (const auto id : config.langTagTokenIds) requireInt32(id, "lang_tag_token_ids");
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::read(
    const std::filesystem::path& metadataFile) {
    return parse(platform::FileIO::readRegularFile(metadataFile, maximumMetadataBytes));
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::parse(std::string_view text) {
    const Json json = platform::JSON::parse(text);
    if (!json.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");

    NemotronMultilingualStreamingConfig config;
    config.sampleRate = integerAt(json, "sample_rate").value_or(16000);
    config.melFeatures = integerAt(json, "mel_features").value_or(128);
    config.chunkMelFrames = integerAt(json, "chunk_mel_frames").value_or(112);
    validateChunk(config.chunkMelFrames);  // before the fallbacks below multiply or add to it
    // 10 ms per mel frame, fixed rather than derived from sampleRate: 112 frames fall back to 1120
    // ms.
    config.chunkMs = integerAt(json, "chunk_ms").value_or(config.chunkMelFrames * 10);
    config.preEncodeCache = integerAt(json, "pre_encode_cache").value_or(9);
    // A fixed 9, not the pre-encode cache just read: the files written so far rely on it.
    config.totalMelFrames = integerAt(json, "total_mel_frames").value_or(config.chunkMelFrames + 9);
    const auto vocabSize = integerAt(json, "vocab_size");
    config.vocabSize = vocabSize.value_or(13087);
    // The blank falls back to vocab_size as read, so a file giving vocab_size 5000 and no
    // blank_idx gets blank 5000.
    config.blankIdx = integerAt(json, "blank_idx").value_or(vocabSize.value_or(13087));
    config.encoderDim = integerAt(json, "encoder_dim").value_or(1024);
    config.decoderHidden = integerAt(json, "decoder_hidden").value_or(640);
    config.decoderLayers = integerAt(json, "decoder_layers").value_or(2);
    config.cacheChannelShape =
        integersAt(json, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
    config.cacheTimeShape = integersAt(json, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    config.numPrompts = integerAt(json, "num_prompts").value_or(128);
    config.defaultPromptId = integerAt(json, "default_prompt_id").value_or(101);

    // The dictionary is replaced only when the key holds an object whose every value exactInteger
    // accepts. A single rejected value, or a non-object, keeps the built-in {"auto": 101} whole,
    // not a partial map. An empty object does replace it, so promptId then returns defaultPromptId
    // for every code.
    if (const auto found = json.find("prompt_dictionary"); found != json.end() && found->is_object()) {
        std::map<std::string, std::int64_t> prompts;
        bool complete = true;
        for (const auto& [language, value] : found->items()) {
            const auto id = exactInteger(value);
            if (!id) {
                complete = false;
                break;
            }
            prompts.emplace(language, *id);
        }
        if (complete) config.promptDictionary = std::move(prompts);
    }
    if (const auto ids = integersAt(json, "lang_tag_token_ids")) {
        config.langTagTokenIds = std::unordered_set<std::int64_t>(ids->begin(), ids->end());
    }
    validate(config);
    return config;
}

// Tries looser and looser spellings and stops at the first dictionary hit. For "EN_us" the lookups
// are "EN_us", "EN-us", "en-US" and then "en"; if none is present the result is defaultPromptId.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty() || promptDictionary.empty()) return defaultPromptId;
    const auto lookup = [this](const std::string& code) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    if (const auto id = lookup(*language)) return *id;

    std::string code = *language;
    for (auto& character : code) {
        if (character == '_') character = '-';
    }
    if (const auto id = lookup(code)) return *id;

    // At the first "-", into at most two parts, empty parts dropped.
    std::vector<std::string> parts;
    // Only the first dash splits. "zh-Hant-TW" gives "zh" and "Hant-TW", tried as "zh-HANT-TW" and
    // then "zh". A leading dash leaves one part, so "-US" is tried only as the language "us".
    const auto dash = code.find('-');
    const std::string first = code.substr(0, dash);
    const std::string second = dash == std::string::npos ? std::string() : code.substr(dash + 1);
    if (!first.empty()) parts.push_back(first);
    if (!second.empty()) parts.push_back(second);

    const auto lower = [](const std::string& text) { return platform::Unicode::lowercased(text); };
    const auto upper = [](const std::string& text) { return platform::Unicode::uppercased(text); };
    if (parts.size() == 2) {
        if (const auto id = lookup(lower(parts[0]) + "-" + upper(parts[1]))) return *id;
    }
    if (!parts.empty()) {
        if (const auto id = lookup(lower(parts[0]))) return *id;
    }
    return defaultPromptId;
}

}  // namespace sonaric
