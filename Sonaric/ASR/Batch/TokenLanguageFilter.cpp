/*
 * Applies the two language-hint filters to the token the decoder picked. Each looks the token up
 * in the vocabulary and strips word markers from its piece. When the piece is wrong for the hint,
 * it swaps in another id from the joint's top-K list and takes that candidate's confidence. The
 * script filter leaves the choice to pickTokenForScript; the French filter picks the highest-logit
 * acceptable id itself and computes a softmax over the top-K logits.
 */
#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"

#include <cmath>
#include <limits>

#include "Sonaric/ASRShared/ASRConstants.hpp"

namespace sonaric {

namespace {

// The piece with every word marker removed.
std::string tokenText(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    // Every marker occurrence is removed, not only a leading one; near the end, fewer bytes than
    // the marker never compare equal.
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
        } else {
            text += piece[i];
            ++i;
        }
    }
    return text;
}

}  // namespace

const std::unordered_set<std::int64_t>& frenchFilteredTokenIds() {
    // Built once on first use; initialising a function-local static is thread-safe.
    static const std::unordered_set<std::int64_t> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                                      5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                                      4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                                      547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

bool textMatches(std::string_view text, Script script) {
    return !textHasScalarOutside(text, script);
}

void applyScriptFilter(std::int64_t& token, float& confidence, const std::optional<std::vector<std::int64_t>>& topKIds,
                       const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
                       const TokenVocabulary* vocabulary, std::int64_t blankId) {
    // Any missing input leaves the token and its confidence as they were.
    if (token == blankId || !language || vocabulary == nullptr || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto entry = vocabulary->find(token);
    if (entry == vocabulary->end()) return;
    const std::string text = tokenText(entry->second);
    const Script target = script(*language);
    // Pieces left empty once the markers go, or already in the target script, are kept.
    if (text.empty() || textMatches(text, target)) return;
    const auto candidate = pickTokenForScript(*topKIds, *topKLogits, *vocabulary, target);
    // Without an acceptable candidate the original token stands.
    if (!candidate) return;
    token = candidate->tokenId;
    const float p = candidate->probability;
    confidence = std::isfinite(p) ? std::fmin(std::fmax(p, 0.0f), 1.0f) : 0.0f;
}

void applyFrenchTokenFilter(std::int64_t& token, float& confidence, const std::vector<std::int64_t>& topKIds,
                            const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                            std::int64_t blankId) {
    const auto& listed = frenchFilteredTokenIds();
    // Only a listed, non-blank id is ever replaced.
    if (token == blankId || !listed.contains(token)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;
    std::optional<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        // Candidates exclude the blank and every listed id; a candidate whose text is empty counts
        // as Latin.
        if (id == blankId || listed.contains(id) || vocabulary.empty()) continue;
        const auto entry = vocabulary.find(id);
        if (entry == vocabulary.end()) continue;
        const std::string text = tokenText(entry->second);
        if (!text.empty() && !textMatches(text, Script::latin)) continue;
        // The highest logit wins; on a tie the earlier entry stays.
        if (!kept || topKLogits[i] > topKLogits[*kept]) kept = i;
    }
    if (!kept) return;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) maximum = std::fmax(maximum, topKLogits[i]);
    float sum = 0;
    // A softmax over all n logits, shifted by their maximum so no exponent is above 0: logits 2,
    // 1, 0 with the middle one kept give about 0.368 / 1.503 ≈ 0.245.
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maximum);
    token = topKIds[*kept];
    confidence = sum > 0 ? std::exp(topKLogits[*kept] - maximum) / sum : 0.0f;
}

}  // namespace sonaric
