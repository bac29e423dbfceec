/*
 * Computes the character edit distance between two texts. When both texts are plain ASCII it runs
 * a one-row byte dynamic programme that can fold ASCII case. Every other text goes to the
 * grapheme-aware string utility.
 */
#include "Sonaric/Vocabulary/CharacterDistance.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric::vocabulary {

namespace {

char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

template <bool Fold>
std::int64_t byteDistance(std::string_view a, std::string_view b) {
    // The shorter text becomes b, so the row needs only b.size() + 1 entries. Texts of up to 63
    // bytes keep the row on the stack; longer ones move it to the heap.
    if (a.size() < b.size()) std::swap(a, b);
    std::array<std::int64_t, 64> stackRow{};
    std::vector<std::int64_t> heapRow;
    std::int64_t* row = stackRow.data();
    if (b.size() + 1 > stackRow.size()) {
        heapRow.resize(b.size() + 1);
        row = heapRow.data();
    }
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::int64_t diagonal = row[0];
        row[0] = static_cast<std::int64_t>(i);
        const char ca = Fold ? asciiLower(a[i - 1]) : a[i - 1];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::int64_t above = row[j];
            const char cb = Fold ? asciiLower(b[j - 1]) : b[j - 1];
            // One row serves as both rows. row[j] still holds the previous row's value (the cost
            // of a deletion), while row[j-1] already holds the current one (an insertion).
            // `diagonal` kept the previous row's j-1 before it was overwritten.
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (ca == cb ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

bool isPlainAscii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

std::int64_t characterDistance(std::string_view a, std::string_view b, bool foldAsciiCase) {
    if (isPlainAscii(a) && isPlainAscii(b)) {
        return foldAsciiCase ? byteDistance<true>(a, b) : byteDistance<false>(a, b);
    }
    return StringUtils::levenshteinDistance(a, b);
}

}  // namespace sonaric::vocabulary
