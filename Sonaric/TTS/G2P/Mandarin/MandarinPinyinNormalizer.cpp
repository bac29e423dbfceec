#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <array>

#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::MandarinPinyinNormalizer {

namespace {

struct ToneMark {
    char32_t scalar;
    char letter;
    int tone;  // 0: ü, which changes no tone
};

// Every entry is a single precomposed scalar, the NFC form of its letter and mark.
constexpr std::array<ToneMark, 29> kToneMarks{{
    {U'\u0101', 'a', 1}, {U'\u00E1', 'a', 2}, {U'\u01CE', 'a', 3}, {U'\u00E0', 'a', 4}, {U'\u0113', 'e', 1},
    {U'\u00E9', 'e', 2}, {U'\u011B', 'e', 3}, {U'\u00E8', 'e', 4}, {U'\u012B', 'i', 1}, {U'\u00ED', 'i', 2},
    {U'\u01D0', 'i', 3}, {U'\u00EC', 'i', 4}, {U'\u014D', 'o', 1}, {U'\u00F3', 'o', 2}, {U'\u01D2', 'o', 3},
    {U'\u00F2', 'o', 4}, {U'\u016B', 'u', 1}, {U'\u00FA', 'u', 2}, {U'\u01D4', 'u', 3}, {U'\u00F9', 'u', 4},
    {U'\u01D6', 'v', 1}, {U'\u01D8', 'v', 2}, {U'\u01DA', 'v', 3}, {U'\u01DC', 'v', 4}, {U'\u0144', 'n', 2},
    {U'\u0148', 'n', 3}, {U'\u01F9', 'n', 4}, {U'\u1E3F', 'm', 2}, {U'\u00FC', 'v', 0},
}};

const ToneMark* toneMark(char32_t scalar) noexcept {
    for (const ToneMark& mark : kToneMarks)
        if (mark.scalar == scalar) return &mark;
    return nullptr;
}

// Below U+0300 no scalar combines with its neighbour into one character or changes under NFC, so
// such text can be read scalar by scalar; U+1E3F is the one table entry above it.
bool readsScalarByScalar(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::utf8::decode(text, i);
        if (scalar >= 0x300 && scalar != U'\u1E3F') return false;
    }
    return true;
}

}  // namespace

Syllable normalize(std::string_view text) {
    Syllable syllable;
    std::int64_t tone = 5;
    auto read = [&](std::string_view character) {
        std::size_t i = 0;
        const char32_t scalar = platform::utf8::decode(character, i);
        const ToneMark* mark = i == character.size() ? toneMark(scalar) : nullptr;
        if (!mark) {
            syllable.base.append(character);
            return;
        }
        syllable.base.push_back(mark->letter);
        if (mark->tone != 0) tone = mark->tone;
    };
    if (readsScalarByScalar(text)) {
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            platform::utf8::decode(text, i);
            read(text.substr(start, i - start));
        }
    } else {
        // A vowel followed by a combining tone mark is the precomposed letter under canonical
        // equivalence: composing first lets the table hold precomposed scalars only.
        const std::string composed = platform::Unicode::nfc(text);
        for (std::string_view character : platform::Unicode::characters(composed)) read(character);
    }
    syllable.tone = tone;
    return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::vector<std::size_t> bounds = platform::Unicode::characterBoundaries(text);
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = text.substr(lastStart);
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const std::string body = platform::Unicode::lowercased(platform::Unicode::nfc(text.substr(0, lastStart)));
    if (body.empty()) return std::nullopt;
    Syllable syllable;
    for (std::string_view character : platform::Unicode::characters(body)) {
        if (character == "\u00FC") {
            syllable.base.push_back('v');
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base.push_back(character[0]);
        } else {
            return std::nullopt;
        }
    }
    syllable.tone = last[0] - '0';
    return syllable;
}

}  // namespace sonaric::MandarinPinyinNormalizer
