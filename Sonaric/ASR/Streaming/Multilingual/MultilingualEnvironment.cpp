/*
 * Reads the multilingual recogniser's switches from the process environment. The voice gate, blank
 * rescue and bias-log settings are cached in optionals under one mutex; each is filled at its
 * first use and refreshed by its reread function. The other switches are read again at every call,
 * with no cache. The parse functions take a value already read, with nullopt meaning unset, so
 * their rules work without the environment.
 */
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <string>

#include "Platform/Foundation/ProcessInfo.hpp"

namespace sonaric::MultilingualEnvironment {

namespace {

std::mutex gateMutex;
std::optional<VoiceGate> gate;
std::optional<BlankRescue> rescue;
std::optional<bool> biasLog;

std::optional<std::string_view> view(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// Each view points into the temporary string that environmentValue returns. That string lives to
// the end of the full expression, so each parse finishes before it is destroyed.
BlankRescue readRescue() {
    return {parseBlankRescueEnabled(view(platform::ProcessInfo::environmentValue("SONARIC_DISABLE_BLANK_RESCUE"))),
            parseRescueRmsThreshold(view(platform::ProcessInfo::environmentValue("SONARIC_RESCUE_RMS_THRESHOLD")))};
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& character : result) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return result;
}

// A whole C-locale float (an optional "+" first), or nothing.
std::optional<float> wholeFloat(std::string_view text) {
    // std::from_chars refuses a leading '+', so a single one is stripped first; '+-1', '++1' and a
    // lone '+' keep it and fail. A partial parse such as '0.5x' is refused by the end check below.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    float parsed = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc() || next != end) return std::nullopt;
    return parsed;
}

VoiceGate readGate() {
    return {parseRmsThreshold(view(platform::ProcessInfo::environmentValue("SONARIC_VAD_RMS_THRESHOLD"))),
            parseHangoverChunks(view(platform::ProcessInfo::environmentValue("SONARIC_VAD_HANGOVER_CHUNKS")))};
}

bool present(const char* name) {
    return platform::ProcessInfo::environmentValue(name).has_value();
}

}  // namespace

float parseRmsThreshold(std::optional<std::string_view> value) {
    if (!value) return 0;
    const auto parsed = wholeFloat(*value);
    // NaN fails both comparisons and falls to 0. For example, '0.01' gives 0.01, while '1', '-0.2'
    // and 'abc' give 0, which turns the gate off.
    return parsed && *parsed > 0.0f && *parsed < 1.0f ? *parsed : 0.0f;
}

bool parseBlankRescueEnabled(std::optional<std::string_view> value) {
    if (!value) return true;
    const auto text = lowered(*value);
    // Once the variable is present, only these three spellings keep the rescue on: '1' or 'yes'
    // turns it off, while 'FALSE' leaves it on.
    return text == "0" || text == "false" || text == "no";
}

float parseRescueRmsThreshold(std::optional<std::string_view> value) {
    if (!value) return 0.0025f;
    // Any parsed float is kept as it is, negative or infinite included; only a value that does not
    // parse falls back to 0.0025.
    return wholeFloat(*value).value_or(0.0025f);
}

BlankRescue blankRescue() {
    std::lock_guard lock(gateMutex);
    if (!rescue) rescue = readRescue();
    return *rescue;
}

void rereadBlankRescue() {
    std::lock_guard lock(gateMutex);
    rescue = readRescue();
}

std::int64_t parseHangoverChunks(std::optional<std::string_view> value) {
    if (!value || value->empty()) return 2;
    std::string_view digits = *value;
    bool negative = false;
    // The sign is handled here because integer from_chars refuses '+': '+4' gives 4, while '-3',
    // '0', a lone '+' and a value beyond int64 range all give 2.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 2;
    std::int64_t parsed = 0;
    const auto* end = digits.data() + digits.size();
    const auto [next, error] = std::from_chars(digits.data(), end, parsed);
    if (error != std::errc() || next != end) return 2;
    if (negative) return 2;  // any negative value is below 1
    return parsed >= 1 ? parsed : 2;
}

VoiceGate voiceGate() {
    std::lock_guard lock(gateMutex);
    if (!gate) gate = readGate();
    return *gate;
}

void rereadVoiceGate() {
    std::lock_guard lock(gateMutex);
    gate = readGate();
}

bool smartSpeculativeEnabled() {
    // Read on every call, with no mutex and no cache, so a change takes effect at the next chunk;
    // an empty value counts as on.
    const auto value = platform::ProcessInfo::environmentValue("SONARIC_ENABLE_SMART_SPECULATIVE");
    if (!value) return true;
    const auto text = lowered(*value);
    return text != "0" && text != "false" && text != "no";
}

bool tokenPreallocationDisabled() {
    return present("SONARIC_DISABLE_TOKEN_PREALLOC");
}

bool tripleStageDisabled() {
    return present("SONARIC_DISABLE_TRIPLE_STAGE");
}

bool parseBiasLogEnabled(std::optional<std::string_view> value) {
    // '0' is compared exactly and 'false' in any case, so values such as 'no' or 'off' turn the
    // log on.
    return value && !value->empty() && *value != "0" && lowered(*value) != "false";
}

bool biasLogEnabled() {
    std::lock_guard lock(gateMutex);
    if (!biasLog) biasLog = parseBiasLogEnabled(view(platform::ProcessInfo::environmentValue("SONARIC_BIAS_LOG")));
    return *biasLog;
}

void rereadBiasLog() {
    std::lock_guard lock(gateMutex);
    // Unlike the other rereads, this only clears the cache; the variable is read again at the next
    // biasLogEnabled call.
    biasLog.reset();
}

}  // namespace sonaric::MultilingualEnvironment
