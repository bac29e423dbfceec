#pragma once
// What a transcription returns: the text, one confidence, the duration, the processing time and the
// per-token timings, from which `buildWordTimings` derives words. All three types have a JSON form
// whose keys are the field names (optional fields written only when present).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonaric/Core/ASRPerformanceMetrics.hpp"

namespace sonaric {

struct TokenTiming {
    std::string token;  // a word-initial piece starts with "▁" or a space
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds
    double endTime = 0;    // seconds
    float confidence = 0;

    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;

    nlohmann::ordered_json toJson() const;
    // Every key is required. Throws PlatformError (Cocoa domain): coderValueNotFound for a missing
    // key, coderReadCorrupt for a value of the wrong type or one that does not fit its field.
    static TokenTiming fromJson(const nlohmann::ordered_json& json);
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const WordTiming&, const WordTiming&) = default;

    nlohmann::ordered_json toJson() const;
    static WordTiming fromJson(const nlohmann::ordered_json& json);
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio transcribed
    double processingTime = 0;  // wall-clock seconds the transcription took
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;  // the batch recogniser leaves it absent
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    friend bool operator==(const ASRResult&, const ASRResult&) = default;

    // duration / processingTime, both in single precision (no special case for 0).
    float rtfx() const noexcept { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with a new text and the rescoring terms (an absent argument makes the field absent).
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    nlohmann::ordered_json toJson() const;
    // The encoder's compact text, keys in field order, Float fields with Float's shortest text.
    std::string encoded() const;
    // "text", "confidence", "duration" and "processingTime" are required; errors as TokenTiming's.
    static ASRResult fromJson(const nlohmann::ordered_json& json);
};

// Groups the tokens into words: a piece starting with "▁" or a space opens a word (the marker
// dropped), other pieces extend the current one; "", "<blank>" and "<pad>" are skipped. Words are
// trimmed of space separators (Zs) and tabs at both ends and dropped when nothing remains.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

}  // namespace sonaric
