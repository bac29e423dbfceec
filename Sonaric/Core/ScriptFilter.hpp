#pragma once
// Which writing system a vocabulary piece is written in, and the choice of the best candidate token
// of a script when a language hint rules out the decoder's own choice.
//
// The tests work on Unicode scalars (code points), not characters: a piece fits a script when every
// scalar lies in the script's set, so a base letter with a combining accent fits when both scalars do.
// Text that is not valid UTF-8 reads its ill-formed bytes as U+FFFD, which fits no script.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonaric/Core/Language.hpp"

namespace sonaric {

// True when `text` holds a scalar outside U+0020-U+007F, U+00A0-U+024F, U+0300-U+036F, U+1E00-U+1EFF.
bool textHasNonLatinScalar(std::string_view text);
// True when `text` holds a scalar outside U+0020-U+0040, U+005B-U+0060, U+007B-U+007F, U+0400-U+04FF
// (ASCII letters are Latin only).
bool textHasNonCyrillicScalar(std::string_view text);
// True when `text` holds a scalar outside U+0020-U+0040, U+005B-U+0060, U+007B-U+007F,
// U+0300-U+03FF, U+1F00-U+1FFF.
bool textHasNonGreekScalar(std::string_view text);

// The test above that belongs to `script`.
bool textHasScalarOutside(std::string_view text, Script script);

// A vocabulary piece fits a script when, with every word-start marker "▁" (U+2581) removed, it is
// empty or has no scalar outside the script's set.
bool pieceFitsScript(std::string_view piece, Script script);

struct ScriptCandidate {
    std::int64_t tokenId = 0;
    float probability = 0;  // softmax over all considered logits, in [0, 1]
    friend bool operator==(const ScriptCandidate&, const ScriptCandidate&) = default;
};

// The best candidate written in `script`: among the first n = min(ids, logits) candidates that the
// vocabulary knows and whose piece fits, the one with the largest logit (the earlier one on ties; a
// NaN logit never wins over a kept candidate). Its probability is the softmax over all n logits,
// shifted by their maximum; 0 when that maximum is not finite or the sum is not positive. Nothing
// when no candidate fits.
std::optional<ScriptCandidate> pickTokenForScript(std::span<const std::int64_t> candidateIds,
                                                  std::span<const float> logits,
                                                  const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                  Script script);

}  // namespace sonaric
