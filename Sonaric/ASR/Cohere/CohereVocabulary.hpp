#pragma once
// The plain logic around the Cohere decoder: reading its vocabulary, the two rules that adjust one
// step's scores before the best token is chosen, and the assembly of generated ids into text.
// Nothing here touches a model; the score rules and the assembly cannot fail.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

namespace sonaric {
class AppLogger;
}

namespace sonaric::cohere {

// The family's one logger, category "CoherePipeline".
const AppLogger& logger();

// Reads "<folder>/vocab.json": one JSON object of decimal id keys (an optional sign, then digits only;
// overflowing or other keys are skipped) and string pieces. File and JSON errors pass through (only a
// regular file of at most 256 MiB is read); any other top level, or a value that is not a string,
// throws CohereAsrError.modelNotFound("Invalid vocab.json format"). When two keys name one id, the
// later one in the file wins. Logs "Loaded vocabulary with N tokens".
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);

// Every distinct id of the history inside the scores, once however often it occurs: a score ≥ 0 is
// divided by the penalty, a negative one multiplied by it. A penalty of 1 or an empty history changes
// nothing.
void applyRepetitionPenalty(std::span<float> scores, std::span<const std::int64_t> history, float penalty);

// The ids that would complete an n-gram already in the history get −1e9: with n = 1 every id of the
// history, with n ≥ 2 every id that followed an earlier occurrence of the history's last n − 1 ids.
// n < 1, or a history shorter than n − 1, changes nothing.
void applyNoRepeatNgram(std::span<float> scores, std::span<const std::int64_t> history, std::int64_t ngramSize);

// Pieces joined in order: ids up to 4, unknown ids, empty pieces and "<|" control pieces skipped;
// "<0xHH>" byte pieces gathered and decoded as UTF-8 (one U+FFFD per maximal invalid subsequence)
// before the next ordinary piece and at the end; every "▁" then a space, and Unicode space separators
// and tabs (never line breaks) trimmed from both ends.
std::string detokenize(std::span<const std::int64_t> ids, const TokenVocabulary& vocabulary);

}  // namespace sonaric::cohere
