/*
 * Decides whether subword pieces belong to a script by testing each Unicode scalar against small
 * tables of inclusive ranges. It then picks the highest-logit candidate whose piece passes.
 * pickTokenForScript strips word-start markers through pieceFitsScript and applies the per-script
 * test. Its softmax probability runs over every candidate logit, not only the fitting ones.
 */
#include "Sonaric/Core/ScriptFilter.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// An inclusive range: both first and last belong to the set.
struct ScalarRange {
    char32_t first;
    char32_t last;
};

constexpr ScalarRange latinSet[] = {{0x20, 0x7F}, {0xA0, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
constexpr ScalarRange cyrillicSet[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr ScalarRange greekSet[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

template <std::size_t N>
bool hasScalarOutside(std::string_view text, const ScalarRange (&set)[N]) {
    // Stops at the first scalar that no range holds, so empty text returns false.
    for (char32_t scalar : platform::Unicode::scalars(text)) {
        const bool inside = std::any_of(std::begin(set), std::end(set), [scalar](const ScalarRange& range) {
            return scalar >= range.first && scalar <= range.last;
        });
        if (!inside) return true;
    }
    return false;
}

constexpr std::string_view wordStartMarker = "\u2581";

// Removes every marker wherever it sits, not only at the start: "▁a▁b" becomes "ab".
std::string withoutWordStartMarkers(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t position = 0;
    while (position < piece.size()) {
        const std::size_t found = piece.find(wordStartMarker, position);
        if (found == std::string_view::npos) {
            out.append(piece.substr(position));
            break;
        }
        out.append(piece.substr(position, found - position));
        // Skips the whole multi-byte marker so the search resumes after it.
        position = found + wordStartMarker.size();
    }
    return out;
}

}  // namespace

bool textHasNonLatinScalar(std::string_view text) {
    return hasScalarOutside(text, latinSet);
}
bool textHasNonCyrillicScalar(std::string_view text) {
    return hasScalarOutside(text, cyrillicSet);
}
bool textHasNonGreekScalar(std::string_view text) {
    return hasScalarOutside(text, greekSet);
}

bool textHasScalarOutside(std::string_view text, Script script) {
    switch (script) {
        case Script::latin:
            return textHasNonLatinScalar(text);
        case Script::cyrillic:
            return textHasNonCyrillicScalar(text);
        case Script::greek:
            return textHasNonGreekScalar(text);
    }
    // Reached only for a Script value outside the three cases, and such text counts as not
    // fitting.
    return true;
}

bool pieceFitsScript(std::string_view piece, Script script) {
    const std::string text = withoutWordStartMarkers(piece);
    // A piece made only of markers fits every script.
    return text.empty() || !textHasScalarOutside(text, script);
}

std::optional<ScriptCandidate> pickTokenForScript(std::span<const std::int64_t> candidateIds,
                                                  std::span<const float> logits,
                                                  const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                  Script script) {
    // Ids or logits beyond the shorter span are ignored.
    const std::size_t n = std::min(candidateIds.size(), logits.size());
    if (n == 0 || vocabulary.empty()) return std::nullopt;

    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const auto piece = vocabulary.find(candidateIds[i]);
        // Ids missing from the vocabulary are skipped, just like pieces that don't fit.
        if (piece == vocabulary.end() || !pieceFitsScript(piece->second, script)) continue;
        // `>` is false for NaN on either side: a NaN logit never replaces the kept candidate, and a
        // kept NaN is never replaced.
        if (!best || logits[i] > logits[*best]) best = i;
    }
    if (!best) return std::nullopt;

    // The maximum as a running "replace when strictly larger" scan from the first logit, so a NaN
    // in first place makes the maximum NaN (and the probability 0), and a later NaN is passed over.
    float maximum = logits[0];
    for (std::size_t i = 1; i < n; ++i)
        if (maximum < logits[i]) maximum = logits[i];

    // Example: logits [2, 1, 0] with the pick at index 1 give maximum 2 and sum = 1 + e^-1 + e^-2
    // ≈ 1.503. The probability is then e^-1 / 1.503 ≈ 0.245.
    float probability = 0;
    // An infinite maximum would make inf - inf = NaN in the exponents, so that case keeps
    // probability 0.
    if (std::isfinite(maximum)) {
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += std::exp(logits[i] - maximum);
        // A NaN logit after the first makes the sum NaN, which fails this test, so the probability
        // stays 0.
        if (sum > 0) {
            probability = std::exp(logits[*best] - maximum) / sum;
            // Clamping keeps rounding inside [0, 1]. A NaN passes through clamp unchanged, hence
            // the check after it.
            probability = std::clamp(probability, 0.0f, 1.0f);
            if (std::isnan(probability)) probability = 0;
        }
    }
    return ScriptCandidate{candidateIds[*best], probability};
}

}  // namespace sonaric
