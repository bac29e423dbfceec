/*
 * Splits a long phoneme string into trimmed pieces no longer than maxLength units, where a unit is
 * either a Unicode scalar or a grapheme cluster. chunkPhonemes repairs invalid UTF-8, cuts the
 * text into unit views, and walks windows of maxLength units. Each window is cut after its last
 * whitespace or break character, found through BreakSet, or hard at its end when it has none.
 * Pieces are copied out of views into the text, so the repaired copy must outlive the loop.
 */
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// The units of the text as views into it: one per scalar, or one per character.
std::vector<std::string_view> unitsOf(std::string_view text, bool scalars) {
    std::vector<std::string_view> units;
    if (!scalars) return platform::Unicode::characters(text);
    units.reserve(text.size());
    // decode advances i past one scalar each time, so each view covers exactly that scalar's
    // bytes.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        platform::utf8::decode(text, i);
        units.push_back(text.substr(start, i - start));
    }
    return units;
}

// Membership by canonical equivalence, without normalising the common case: a unit that is
// already in NFC (every ASCII one) is looked up as it is.
class BreakSet {
public:
    // Members are stored in NFC once, so a break character given in any canonical form still
    // matches.
    explicit BreakSet(const std::vector<std::string>& characters) {
        for (const auto& character : characters) members_.push_back(platform::Unicode::nfc(character));
    }
    bool contains(std::string_view unit) const {
        // Only units not already in NFC pay for normalisation; ASCII is always NFC.
        if (platform::utf8::isASCII(unit) || platform::Unicode::isNFC(unit))
            return std::find(members_.begin(), members_.end(), unit) != members_.end();
        const std::string normalized = platform::Unicode::nfc(unit);
        return std::find(members_.begin(), members_.end(), normalized) != members_.end();
    }

private:
    std::vector<std::string> members_;
};

std::string_view trimmed(std::string_view text) {
    return platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines());
}

}  // namespace

const std::vector<std::string>& phonemeChunkBreakCharacters() {
    static const std::vector<std::string> characters{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return characters;
}

std::vector<std::string> chunkPhonemes(std::string_view input, std::int64_t maxLength,
                                       const std::vector<std::string>& breakCharacters, bool countUnicodeScalars) {
    if (maxLength < 1)
        throw std::invalid_argument("chunkPhonemes: maxLength must be at least 1 (got " + std::to_string(maxLength) +
                                    ")");
    // Text on the platform is always well-formed; cut our copy the same way.
    const std::string repaired =
        platform::Unicode::isValidUTF8(input) ? std::string() : platform::Unicode::repairingUTF8(input);
    // An empty repaired string means the input was valid and is used as it stands.
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);

    std::vector<std::string> pieces;
    const std::vector<std::string_view> units = unitsOf(text, countUnicodeScalars);
    const std::size_t n = units.size();
    if (n == 0) return pieces;
    const auto limitLength = static_cast<std::uint64_t>(maxLength);
    // A text that already fits becomes one piece, only trimmed: with maxLength 5, "  ab " (5
    // units) gives "ab".
    if (n <= limitLength) {
        const std::string_view whole = trimmed(text);
        if (!whole.empty()) pieces.emplace_back(whole);
        return pieces;
    }

    const BreakSet breaks(breakCharacters);
    auto isWhitespace = [&](std::size_t k) { return platform::Unicode::isWhitespace(units[k]); };
    auto emit = [&](std::size_t from, std::size_t to) {
        // Byte offsets come from the views' positions inside text, so a piece spans from the first
        // byte of units[from] to the last byte of units[to - 1].
        const std::size_t begin = static_cast<std::size_t>(units[from].data() - text.data());
        const std::size_t end = static_cast<std::size_t>(units[to - 1].data() + units[to - 1].size() - text.data());
        const std::string_view piece = trimmed(text.substr(begin, end - begin));
        if (!piece.empty()) pieces.emplace_back(piece);
    };

    std::size_t start = 0;
    while (start < n && isWhitespace(start)) ++start;
    // With maxLength 4 on "ab, cdef": j=3 is the space, so cut is 4, giving "ab,"; the remaining
    // "cdef" fits and is emitted after the loop.
    while (n - start > limitLength) {
        const std::size_t limit = start + static_cast<std::size_t>(limitLength);
        // Hard cut at exactly maxLength units, kept when the window holds no break.
        std::size_t cut = limit;
        // The unit at `start` itself is never a cut point, so no piece is a lone break character.
        for (std::size_t j = limit - 1; j > start; --j) {
            if (isWhitespace(j) || breaks.contains(units[j])) {
                cut = j + 1;
                break;
            }
        }
        emit(start, cut);
        start = cut;
        while (start < n && isWhitespace(start)) ++start;
    }
    // The remainder fits in one piece.
    if (start < n) emit(start, n);
    return pieces;
}

}  // namespace sonaric
