#pragma once
// The decoder's language filter: a token written in another script than the hinted language's is
// replaced by the best acceptable candidate of the joint's top-K outputs, and under a French hint
// 44 listed ids are replaced by their best Latin alternative. Works on Unicode scalars.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonaric/Core/Language.hpp"
#include "Sonaric/Core/ScriptFilter.hpp"

namespace sonaric {

using TokenVocabulary = std::unordered_map<std::int64_t, std::string>;

// The 44 ids the French filter replaces.
const std::unordered_set<std::int64_t>& frenchFilteredTokenIds();

// No scalar of `text` lies outside the script's set (the empty text matches every script).
bool textMatches(std::string_view text, Script script);

void applyScriptFilter(std::int64_t& token, float& confidence, const std::optional<std::vector<std::int64_t>>& topKIds,
                       const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
                       const TokenVocabulary* vocabulary, std::int64_t blankId);

void applyFrenchTokenFilter(std::int64_t& token, float& confidence, const std::vector<std::int64_t>& topKIds,
                            const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                            std::int64_t blankId);

}  // namespace sonaric
