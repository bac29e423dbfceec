#pragma once
// Tables and text helpers shared by the two halves of the Spanish front end (word and sentence).
// Internal to the front end; programs should not rely on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sonaric::SpanishG2P::detail {

// The letter's Spanish name ("b" -> "be", "ñ" -> "eñe"); nothing for a scalar outside the 27 letters.
std::optional<std::string_view> letterName(char32_t letter) noexcept;
// a e i o u á é í ó ú ü.
bool isVowelLetter(char32_t letter) noexcept;

// Scalars below U+0300 never extend, prepend to or join a neighbour, so between two of them (CR LF
// aside) there is always a character boundary; most Spanish text stays in that range. Each
// stretch around a scalar outside it is cut into characters by the platform, on its own.

// The length of the scalar at `at` when it is below U+0300 (1 or 2 bytes), else 0.
inline std::size_t simpleScalarLength(std::string_view text, std::size_t at) noexcept {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return 1;
    if (byte >= 0xC2 && byte < 0xCC && at + 1 < text.size() &&
        (static_cast<unsigned char>(text[at + 1]) & 0xC0) == 0x80)
        return 2;
    return 0;
}

// The characters of `stretch` by the platform's rules, handed to `visit` one by one.
void visitComplexCharacters(std::string_view stretch, void (*visit)(void*, std::string_view), void* context);

// Calls visit(character) for each character (grapheme cluster) of `text`, in order, as views into
// it, without holding them all at once.
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t length = simpleScalarLength(text, i);
        if (length == 1 && text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') length = 2;
        const std::size_t next = i + length;
        if (length != 0 && (next >= size || simpleScalarLength(text, next) != 0)) {
            visit(text.substr(i, length));
            i = next;
            continue;
        }
        // A stretch from here to the first pair of neighbouring simple scalars.
        std::size_t end = length != 0 ? next : i + 1;
        for (;;) {
            while (end < size && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            if (end >= size) break;
            const std::size_t here = simpleScalarLength(text, end);
            if (here != 0 && end + here < size && simpleScalarLength(text, end + here) != 0 &&
                !(text[end] == '\r' && text[end + here] == '\n'))
                break;
            end += here != 0 ? here : 1;
        }
        if (end < size) end += simpleScalarLength(text, end);
        visitComplexCharacters(
            text.substr(i, end - i),
            [](void* context, std::string_view character) {
                (*static_cast<std::remove_reference_t<Visit>*>(context))(character);
            },
            const_cast<void*>(static_cast<const void*>(&visit)));
        i = end;
    }
}

// The characters of `text`, as views into it.
std::vector<std::string_view> characters(std::string_view text);
// The one scalar of a character that is a single scalar; nothing otherwise.
std::optional<char32_t> singleScalar(std::string_view character) noexcept;
// True when the text's last characters are the ASCII letters of `suffix`, one character each.
bool endsWithCharacters(std::string_view text, std::string_view suffix);

// Lower-cased by full case mapping, as the platform's lowercased().
std::string lowercased(std::string_view text);
// In canonical composition, then lower-cased (the order the word phonemizer reads words in).
std::string composedLowercase(std::string_view text);

}  // namespace sonaric::SpanishG2P::detail
