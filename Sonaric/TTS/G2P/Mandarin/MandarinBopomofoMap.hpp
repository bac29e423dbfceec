#pragma once
// Pinyin syllables to the bopomofo tokens of the Kokoro Mandarin voices: the initial's symbol, the
// final's symbol (compound finals have one-character symbols of their own), an optional "ㄦ" for
// erhua and the tone digit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonaric::MandarinBopomofoMap {

// "zhong", 1 -> "ㄓ中1"; "hua", 1, erhua -> "ㄏ穵ㄦ1"; a tone outside 1...5 writes no digit.
// nullopt for the empty text and for any syllable whose final is not in the table ("ng", "Zhong").
std::optional<std::string> encode(std::string_view syllable, std::int64_t tone, bool erhua);

// The pinyin initial and final tables as (pinyin, symbol) pairs, in a fixed order.
const std::vector<std::pair<std::string_view, std::string_view>>& initialTable();
const std::vector<std::pair<std::string_view, std::string_view>>& finalTable();

// The 15 punctuation characters the front end passes through, the space included.
const std::vector<std::string_view>& allowedPunctuation();
// True when `character` is one of allowedPunctuation() (compared byte for byte: none of them has a
// canonical decomposition or a combining form).
bool isAllowedPunctuation(std::string_view character) noexcept;

}  // namespace sonaric::MandarinBopomofoMap
