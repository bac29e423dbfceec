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

VoiceGate readGate() {
    const auto threshold = platform::ProcessInfo::environmentValue("SONARIC_VAD_RMS_THRESHOLD");
    const auto hangover = platform::ProcessInfo::environmentValue("SONARIC_VAD_HANGOVER_CHUNKS");
    return {parseRmsThreshold(threshold ? std::optional<std::string_view>(*threshold) : std::nullopt),
            parseHangoverChunks(hangover ? std::optional<std::string_view>(*hangover) : std::nullopt)};
}

bool present(const char* name) {
    return platform::ProcessInfo::environmentValue(name).has_value();
}

}  // namespace

float parseRmsThreshold(std::optional<std::string_view> value) {
    if (!value || value->empty()) return 0;
    // from_chars reads the C locale's notation and stops at the first foreign character; the whole
    // value must be the number (no blanks, no suffix).
    std::string_view text = *value;
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    float parsed = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc() || next != end) return 0;
    return parsed > 0.0f && parsed < 1.0f ? parsed : 0.0f;
}

std::int64_t parseHangoverChunks(std::optional<std::string_view> value) {
    if (!value || value->empty()) return 2;
    std::string_view digits = *value;
    bool negative = false;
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
    const auto value = platform::ProcessInfo::environmentValue("SONARIC_ENABLE_SMART_SPECULATIVE");
    if (!value) return true;
    std::string lowered = *value;
    for (auto& character : lowered) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered != "0" && lowered != "false" && lowered != "no";
}

bool tokenPreallocationDisabled() {
    return present("SONARIC_DISABLE_TOKEN_PREALLOC");
}

bool tripleStageDisabled() {
    return present("SONARIC_DISABLE_TRIPLE_STAGE");
}

}  // namespace sonaric::MultilingualEnvironment
