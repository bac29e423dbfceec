/*
 * Grapheme-level edit distance built on the header's generic template, plus byte-level text
 * builders and replacers. levenshteinDistance splits both strings into characters and canonically
 * decomposes each one. It then hands the two string vectors to the template, which compares them
 * with plain equality.
 */
#include "Sonaric/Core/StringUtils.hpp"

#include <string>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::StringUtils {

namespace {

// Each character in its canonical decomposition, so that plain string equality is canonical
// equivalence and the table compares strings instead of asking ICU m x n times.
std::vector<std::string> canonicalCharacters(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view character : platform::Unicode::characters(text))
        out.push_back(platform::Unicode::nfd(character));
    return out;
}

}  // namespace

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

std::string replacingWordMarkers(std::string_view text) {
    // The marker's three UTF-8 bytes, which are matched byte for byte.
    constexpr std::string_view marker = "\xE2\x96\x81";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // compare clamps the length at the end of text, so a partial marker in the last bytes
        // never matches and is copied as is.
        if (text.compare(i, marker.size(), marker) == 0) {
            out += ' ';
            i += marker.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string integerListText(std::span<const std::int64_t> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        // Each value is formatted through std::to_string, so negatives keep their minus sign: {-1,
        // 2} gives "[-1, 2]".
        text += std::to_string(values[i]);
    }
    return text + "]";
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    // With no match, the input comes back unchanged and no second string is built.
    std::size_t at = text.find(from);
    if (at == std::string::npos) return text;
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    // Each search resumes after the matched text, so matches never overlap: replacingAll("aaa",
    // "aa", "b") gives "ba".
    for (; at != std::string::npos; at = text.find(from, start)) {
        result.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

}  // namespace sonaric::StringUtils
