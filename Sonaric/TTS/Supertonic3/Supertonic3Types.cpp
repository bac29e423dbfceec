/*
 * Decodes and encodes the "tts.json" configuration and the voice-style JSON, maps quantizations
 * and voices to and from their raw strings, and loads a voice style from disk. Loading reads a
 * size-bounded regular file, decodes it through the helpers in the anonymous namespace, checks
 * each component's dims against the fixed style shapes, then flattens the values. Read and decode
 * failures both become voiceStyleLoadFailed with the path, and decode failures carry a "decode: "
 * prefix. The raw-string lookups scan the all-cases arrays and compare with rawValue, so a new
 * enumerator needs only a rawValue case.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonaric {

namespace {

// A voice file holds about 13 000 numbers; anything far beyond is not a voice file.
constexpr std::size_t maximumVoiceFileBytes = 16u << 20;

// A missing key throws keyNotFound with the decoder's usual message. A present value that is not
// an object is rejected by requireObject.
const nlohmann::json& decodeObject(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        throw platform::DecodingError(platform::DecodingError::Case::keyNotFound, key,
                                      std::string("No value associated with key \"") + key + "\".");
    platform::KeyedDecoding::requireObject(*found);
    return *found;
}

// Any JSON number, integer or floating, is read as double and then narrowed to float. A string,
// bool or null throws typeMismatch naming the key.
float decodeFloatElement(const nlohmann::json& value, const char* key) {
    if (!value.is_number())
        throw platform::DecodingError(platform::DecodingError::Case::typeMismatch, key,
                                      std::string("Expected to decode Float but found ") +
                                          platform::KeyedDecoding::foundTypeName(value) + " instead.");
    return static_cast<float>(value.get<double>());
}

// Returns its argument so that callers can check the value and iterate it in one for header.
const nlohmann::json& requireArray(const nlohmann::json& value, const char* key) {
    if (!value.is_array())
        throw platform::DecodingError(platform::DecodingError::Case::typeMismatch, key,
                                      std::string("Expected to decode Array but found ") +
                                          platform::KeyedDecoding::foundTypeName(value) + " instead.");
    return value;
}

// "data" must nest three arrays deep with numbers at the bottom. Each level appends before
// descending, so an empty inner array gives an empty row rather than an error. Errors at every
// depth name the key "data".
Supertonic3VoiceStyleData::Component decodeComponent(const nlohmann::json& object, const char* key) {
    const auto& component = decodeObject(object, key);
    Supertonic3VoiceStyleData::Component result;
    for (const auto& outer : platform::KeyedDecoding::decodeArray(component, "data")) {
        auto& rows = result.data.emplace_back();
        for (const auto& middle : requireArray(outer, "data")) {
            auto& row = rows.emplace_back();
            const auto& inner = requireArray(middle, "data");
            row.reserve(inner.size());
            for (const auto& value : inner) row.push_back(decodeFloatElement(value, "data"));
        }
    }
    auto dims = platform::KeyedDecoding::decodeInt64ArrayIfPresent(component, "dims");
    if (!dims) platform::KeyedDecoding::decodeArray(component, "dims");  // the decoder's missing-key error
    // An empty dims can never equal the three-element shapes checked in load, so this fallback
    // ends in voiceStyleShapeMismatch rather than a silent load.
    result.dims = dims.value_or(std::vector<std::int64_t>{});
    result.type = platform::KeyedDecoding::decodeString(component, "type");
    return result;
}

// Writes the same three keys that decodeComponent reads, so encode's output can be decoded again.
nlohmann::json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    return nlohmann::json{{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

// Concatenates rows from the outer level inward. For example, [[[1,2],[3]],[[4]]] gives [1,2,3,4];
// ragged rows are joined as they stand.
std::vector<float> flattened(const std::vector<std::vector<std::vector<float>>>& data) {
    std::vector<float> values;
    for (const auto& rows : data)
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    return values;
}

}  // namespace

// Linear scan over the 32 codes. The match is exact and case-sensitive.
bool Supertonic3Constants::isAvailableLanguage(std::string_view code) noexcept {
    return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

bool Supertonic3Constants::isCJKLanguage(std::string_view code) noexcept {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

// Both sections are fetched before any field is read, so a missing "ttl" is reported ahead of a
// missing "sample_rate".
Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    const auto root = platform::KeyedDecoding::parse(json);
    platform::KeyedDecoding::requireObject(root);
    const auto& ae = decodeObject(root, "ae");
    const auto& ttl = decodeObject(root, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = platform::KeyedDecoding::decodeInt64(ae, "sample_rate");
    config.ae.baseChunkSize = platform::KeyedDecoding::decodeInt64(ae, "base_chunk_size");
    config.ttl.chunkCompressFactor = platform::KeyedDecoding::decodeInt64(ttl, "chunk_compress_factor");
    config.ttl.latentDim = platform::KeyedDecoding::decodeInt64(ttl, "latent_dim");
    return config;
}

std::string Supertonic3Config::encode() const {
    // ordered_json keeps insertion order in the output: "ae" before "ttl", and "sample_rate"
    // before "base_chunk_size".
    nlohmann::ordered_json json;
    json["ae"]["sample_rate"] = ae.sampleRate;
    json["ae"]["base_chunk_size"] = ae.baseChunkSize;
    json["ttl"]["chunk_compress_factor"] = ttl.chunkCompressFactor;
    json["ttl"]["latent_dim"] = ttl.latentDim;
    return platform::JSON::encode(json);
}

bool Supertonic3Config::hasPositiveSizes() const noexcept {
    return ae.sampleRate > 0 && ae.baseChunkSize > 0 && ttl.chunkCompressFactor > 0 && ttl.latentDim > 0;
}

std::string_view rawValue(Supertonic3Quantization q) noexcept {
    switch (q) {
        case Supertonic3Quantization::int8:
            return "int8";
        case Supertonic3Quantization::int6:
            return "int6";
        case Supertonic3Quantization::int4:
            return "int4";
    }
    // Reached only for a value outside the three enumerators, which then reads as "int8".
    return "int8";
}

// "INT8" gives nullopt because the comparison is case-sensitive.
std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view raw) noexcept {
    for (auto q : supertonic3QuantizationAllCases)
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

// For example, dynamic with int6 gives "dyn-int6". fp16Dynamic ignores its quantization, as
// operator== does.
std::optional<std::string> Supertonic3VectorEstimator::veVariant() const {
    switch (kind) {
        case Kind::dynamic:
            return "dyn-" + std::string(rawValue(quantization));
        case Kind::aneBucketed:
            return "ane-" + std::string(rawValue(quantization));
        case Kind::fp16Dynamic:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view rawValue(Supertonic3Voice voice) noexcept {
    // Indexed by the enumerator's position, so this array must keep the enum's order f1…m5.
    static constexpr std::array<std::string_view, 10> raw{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    return raw[static_cast<std::size_t>(voice)];
}

std::optional<Supertonic3Voice> supertonic3Voice(std::string_view raw) noexcept {
    for (auto voice : supertonic3VoiceAllCases)
        if (rawValue(voice) == raw) return voice;
    return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name) {
    std::string upper(name);
    // Only ASCII letters can match a raw value, so ASCII upper-casing decides the same cases.
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // For example, "m3" becomes "M3" and gives m3, while "x1" becomes "X1" and gives nullopt.
    return supertonic3Voice(upper);
}

// For example, M1 gives "voice_styles/M1.json".
std::string fileName(Supertonic3Voice voice) {
    return "voice_styles/" + std::string(rawValue(voice)) + ".json";
}

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view json) {
    const auto root = platform::KeyedDecoding::parse(json);
    platform::KeyedDecoding::requireObject(root);
    // Braced initialisers evaluate left to right, so a file lacking both components reports
    // "style_ttl".
    return {decodeComponent(root, "style_ttl"), decodeComponent(root, "style_dp")};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return nlohmann::json{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    const std::string path = file.string();
    std::string bytes;
    try {
        // Files over 16 MiB (16,777,216 bytes) are refused before any parsing.
        bytes = platform::FileIO::readRegularFile(file, maximumVoiceFileBytes);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, platform::describing(error));
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, "decode: " + platform::describing(error));
    }
    // The expected shapes are [1,50,256] and [1,8,16], that is 12,800 and 128 values.
    const std::vector<std::int64_t> ttlExpected{1, Supertonic3Constants::ttlStyleTokens,
                                                Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dpExpected{1, Supertonic3Constants::dpStyleTokens,
                                               Supertonic3Constants::dpStyleDim};
    if (data.styleTtl.dims != ttlExpected)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlExpected, data.styleTtl.dims);
    if (data.styleDp.dims != dpExpected)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpExpected, data.styleDp.dims);
    // The name is the file's stem, so ".../F1.json" gives "F1". The dims kept here equal the
    // expected shapes after the checks above.
    return {file.stem().string(), flattened(data.styleTtl.data), data.styleTtl.dims, flattened(data.styleDp.data),
            data.styleDp.dims};
}

}  // namespace sonaric
