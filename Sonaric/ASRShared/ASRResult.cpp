/*
 * Converts token timings, word timings and whole results to and from JSON. toJson builds an
 * ordered nlohmann tree, while encoded streams the same keys in the same order through the
 * platform writer. Reading goes through small checked accessors that throw a read-corrupt error on
 * a wrong type or an out-of-range number and a value-not-found error on a missing or null key.
 * buildWordTimings joins subword token timings into word timings using the word-start marker.
 */
#include "Sonaric/ASRShared/ASRResult.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

namespace {

using Json = nlohmann::ordered_json;

// A null value counts as absent; a container that is not an object is reported as corrupt under
// the key's name.
const Json& required(const Json& json, const char* key) {
    if (!json.is_object()) throwReadCorrupt(key);
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) throwValueNotFound(key);
    return *it;
}

// A missing key, a null value or a json that is not an object all give nullptr, so absent optional
// fields are skipped.
const Json* optionalValue(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

// Integers and floats are both accepted and read as doubles.
double number(const Json& value, const char* key) {
    if (!value.is_number()) throwReadCorrupt(key);
    return value.get<double>();
}

// Finite values beyond float's range are refused rather than becoming infinity; non-finite values
// pass through as they are.
float singlePrecision(const Json& value, const char* key) {
    const double d = number(value, key);
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        throwReadCorrupt(key);
    return static_cast<float>(d);
}

std::int64_t integer(const Json& value, const char* key) {
    // Unsigned values above INT64_MAX are refused; a float is accepted only when whole and inside
    // the int64 range, so 3.0 reads as 3 while 3.5 and 1e19 are refused.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throwReadCorrupt(key);
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The lower bound -2^63 fits int64 and is included; 2^63 does not fit, hence the strict
        // upper bound.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, arrays, objects and fractional numbers end here.
    throwReadCorrupt(key);
}

std::string text(const Json& value, const char* key) {
    if (!value.is_string()) throwReadCorrupt(key);
    return value.get<std::string>();
}

// Any non-string element makes the whole array corrupt, reported under the array's key.
std::vector<std::string> texts(const Json& value, const char* key) {
    if (!value.is_array()) throwReadCorrupt(key);
    std::vector<std::string> out;
    for (const auto& element : value) out.push_back(text(element, key));
    return out;
}

// Keys are written in the same order as TokenTiming::toJson, so both encodings read alike.
void writeTiming(platform::JSON::Writer& writer, const TokenTiming& timing) {
    writer.beginObject();
    writer.key("token").value(timing.token);
    writer.key("tokenId").value(timing.tokenId);
    writer.key("startTime").value(timing.startTime);
    writer.key("endTime").value(timing.endTime);
    writer.key("confidence").value(timing.confidence);
    writer.endObject();
}

void writeTexts(platform::JSON::Writer& writer, const std::vector<std::string>& values) {
    writer.beginArray();
    for (const auto& value : values) writer.value(value);
    writer.endArray();
}

}  // namespace

Json TokenTiming::toJson() const {
    Json json = Json::object();
    json["token"] = token;
    json["tokenId"] = tokenId;
    json["startTime"] = startTime;
    json["endTime"] = endTime;
    // The float confidence is widened to double for the JSON number.
    json["confidence"] = static_cast<double>(confidence);
    return json;
}

// Every field is required, and confidence must fit a float.
TokenTiming TokenTiming::fromJson(const Json& json) {
    TokenTiming timing;
    timing.token = text(required(json, "token"), "token");
    timing.tokenId = integer(required(json, "tokenId"), "tokenId");
    timing.startTime = number(required(json, "startTime"), "startTime");
    timing.endTime = number(required(json, "endTime"), "endTime");
    timing.confidence = singlePrecision(required(json, "confidence"), "confidence");
    return timing;
}

Json WordTiming::toJson() const {
    Json json = Json::object();
    json["word"] = word;
    json["startTime"] = startTime;
    json["endTime"] = endTime;
    return json;
}

WordTiming WordTiming::fromJson(const Json& json) {
    WordTiming timing;
    timing.word = text(required(json, "word"), "word");
    timing.startTime = number(required(json, "startTime"), "startTime");
    timing.endTime = number(required(json, "endTime"), "endTime");
    return timing;
}

// Copies the result and replaces only the text and the two term lists; timings and metrics stay as
// they were.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

// Optional members are written only when present, so fromJson restores absent ones as empty
// optionals.
Json ASRResult::toJson() const {
    Json json = Json::object();
    json["text"] = text;
    json["confidence"] = static_cast<double>(confidence);
    json["duration"] = duration;
    json["processingTime"] = processingTime;
    if (tokenTimings) {
        Json timings = Json::array();
        for (const auto& timing : *tokenTimings) timings.push_back(timing.toJson());
        json["tokenTimings"] = std::move(timings);
    }
    if (performanceMetrics) json["performanceMetrics"] = performanceMetrics->toJson();
    if (ctcDetectedTerms) json["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) json["ctcAppliedTerms"] = *ctcAppliedTerms;
    return json;
}

std::string ASRResult::encoded() const {
    platform::JSON::Writer writer;
    writer.beginObject();
    writer.key("text").value(text);
    writer.key("confidence").value(confidence);
    writer.key("duration").value(duration);
    writer.key("processingTime").value(processingTime);
    if (tokenTimings) {
        writer.key("tokenTimings").beginArray();
        for (const auto& timing : *tokenTimings) writeTiming(writer, timing);
        writer.endArray();
    }
    if (performanceMetrics)
        writer.key("performanceMetrics").value(platform::JSON::parseOrdered(performanceMetrics->encoded()));
    if (ctcDetectedTerms) writeTexts(writer.key("ctcDetectedTerms"), *ctcDetectedTerms);
    if (ctcAppliedTerms) writeTexts(writer.key("ctcAppliedTerms"), *ctcAppliedTerms);
    writer.endObject();
    return std::move(writer).take();
}

ASRResult ASRResult::fromJson(const Json& json) {
    ASRResult result;
    // Qualified because the member text hides the helper of the same name inside this member
    // function.
    result.text = sonaric::text(required(json, "text"), "text");
    result.confidence = singlePrecision(required(json, "confidence"), "confidence");
    result.duration = number(required(json, "duration"), "duration");
    result.processingTime = number(required(json, "processingTime"), "processingTime");
    // A present value that is not an array is corrupt, and each element must be a complete token
    // timing.
    if (const Json* timings = optionalValue(json, "tokenTimings")) {
        if (!timings->is_array()) throwReadCorrupt("tokenTimings");
        std::vector<TokenTiming> decoded;
        for (const auto& element : *timings) decoded.push_back(TokenTiming::fromJson(element));
        result.tokenTimings = std::move(decoded);
    }
    if (const Json* metrics = optionalValue(json, "performanceMetrics"))
        result.performanceMetrics = ASRPerformanceMetrics::fromJson(*metrics);
    if (const Json* detected = optionalValue(json, "ctcDetectedTerms"))
        result.ctcDetectedTerms = texts(*detected, "ctcDetectedTerms");
    if (const Json* applied = optionalValue(json, "ctcAppliedTerms"))
        result.ctcAppliedTerms = texts(*applied, "ctcAppliedTerms");
    return result;
}

// Each word runs from the start of its opening token to the end of its last token; for example
// "▁he", "llo", "▁world" give "hello" and "world".
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
    static const platform::CharacterSet blanks =
        platform::CharacterSet::whitespaces();  // Zs and the tab; newlines stay
    std::vector<WordTiming> words;
    std::string current;
    double start = 0.0, end = 0.0;
    const auto flush = [&] {
        // A word that trims to nothing is dropped, so a lone marker piece adds no empty word.
        const std::string_view trimmed = platform::trimming(current, blanks);
        if (!trimmed.empty()) words.push_back({std::string(trimmed), start, end});
    };
    for (const auto& token : tokens) {
        const std::string& piece = token.token;
        // These pieces are skipped without ending the word being built.
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
        // A piece without a word mark joins the current word; if no word is open it starts a new
        // one instead.
        if (!ASRConstants::opensWord(piece) && !current.empty()) {
            current += piece;
            end = token.endTime;
            continue;
        }
        if (!current.empty()) flush();
        current = std::string(ASRConstants::withoutWordMark(piece));
        start = token.startTime;
        end = token.endTime;
    }
    // The last word has no opener after it, so it is flushed here.
    flush();
    return words;
}

}  // namespace sonaric
