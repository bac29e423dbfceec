/*
 * Tests chunkPhonemes, which splits a phoneme string into non-empty pieces of at most maxLength
 * units. Units are either Unicode scalars or whole characters, chosen by a flag. A piece is
 * preferably cut just after a break character or at whitespace, and whitespace is trimmed from
 * piece ends and dropped between pieces. The chunk helper passes the default break set and counts
 * scalars unless told otherwise. Further tests check canonical matching of caller break
 * characters, refusal of a limit below one, and replacement of ill-formed bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"

using sonaric::chunkPhonemes;
using sonaric::phonemeChunkBreakCharacters;

using Strings = std::vector<std::string>;

namespace {

// Counting scalars is the default, matching how the phoneme strings are measured.
Strings chunk(const std::string& text, std::int64_t maxLength, bool scalars = true) {
    return chunkPhonemes(text, maxLength, phonemeChunkBreakCharacters(), scalars);
}

}  // namespace

TEST(PhonemeChunker, BreakCharacters) {
    EXPECT_EQ(phonemeChunkBreakCharacters(), (Strings{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"}));
}

TEST(PhonemeChunker, CutsInBothUnitKinds) {
    struct Case {
        std::string text;
        std::int64_t maxLength;
        Strings pieces;
    };
    // A comma at the first position gives a hard cut at five units. After leading blanks are
    // skipped, "ab cd" fills the first window and is cut at its space. A long whitespace run
    // between pieces is dropped entirely.
    const std::vector<Case> cases{
        {"", 5, {}},
        {"     ", 5, {}},
        {" \n\t \u3000 \n  \t  ", 3, {}},
        {"abcde", 5, {"abcde"}},
        {"  abc  ", 7, {"abc"}},
        {"abcdefghij", 5, {"abcde", "fghij"}},
        {"ab,cdefg", 5, {"ab,", "cdefg"}},
        {"ab cdefg", 5, {"ab", "cdefg"}},
        {",bcdefgh", 5, {",bcde", "fgh"}},
        {"ab cd ef gh", 5, {"ab", "cd", "ef gh"}},  // the unit at the limit is never looked at
        {"   ab cdefgh", 5, {"ab", "cdefg", "h"}},
        {"abc\u2026defgh", 5, {"abc\u2026", "defgh"}},
        {"abc\u2014de", 5, {"abc\u2014", "de"}},
        {"a!b?c;d:e", 2, {"a!", "b?", "c;", "d:", "e"}},
        {"abcdefg     hij", 5, {"abcde", "fg", "hij"}},
        {"abcd\n\nefgh", 5, {"abcd", "efgh"}},
        {"abcdefghijk", 1, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
    };
    // Every case is ASCII or single-scalar characters, so both unit kinds must give identical
    // pieces.
    for (bool scalars : {true, false})
        for (const auto& c : cases)
            EXPECT_EQ(chunk(c.text, c.maxLength, scalars), c.pieces)
                << "«" << c.text << "» " << c.maxLength << (scalars ? " scalars" : " characters");
}

TEST(PhonemeChunker, ScalarsMaySplitACharacterAndCharactersNever) {
    const std::string text = "abe\u0301cdef";  // "é" as e + combining acute: one character, two scalars
    // Counting scalars, "abe" uses up three units, so the combining accent starts the next piece
    // on its own.
    EXPECT_EQ(chunk(text, 3, true), (Strings{"abe", "\u0301cd", "ef"}));
    EXPECT_EQ(chunk(text, 3, false), (Strings{"abe\u0301", "cde", "f"}));
    // Kokoro phoneme strings count scalars; every piece stays within the limit.
    const std::string ipa =
        "h\u0259\u02C8lo\u028A w\u02C8\u025C\u02D0ld, \u00F0\u026As \u026Az \u0259 t\u02C8\u025Bst.";
    for (const auto& piece : chunk(ipa, 6, true)) {
        EXPECT_LE(platform::Unicode::scalars(piece).size(), 6u) << piece;
        EXPECT_FALSE(piece.empty());
    }
}

TEST(PhonemeChunker, NoPieceStartsOrEndsWithWhitespace) {
    std::string text;
    // The text mixes runs of spaces, newlines and no-break spaces (U+00A0) around letters and
    // commas, repeated 40 times.
    for (int k = 0; k < 40; ++k) text += (k % 3 == 0 ? "  ab\u00A0" : "cd,\n ");
    for (std::int64_t maxLength : {1, 2, 3, 7, 50}) {
        std::string rejoined;
        for (const auto& piece : chunk(text, maxLength)) {
            ASSERT_FALSE(piece.empty());
            // Whitespace is judged per whole character with the library's own test, which also
            // covers the no-break space.
            EXPECT_FALSE(platform::Unicode::isWhitespace(platform::Unicode::characters(piece).front())) << piece;
            EXPECT_FALSE(platform::Unicode::isWhitespace(platform::Unicode::characters(piece).back())) << piece;
            EXPECT_LE(platform::Unicode::scalars(piece).size(), static_cast<std::size_t>(maxLength));
            rejoined += piece;
        }
        // Only whitespace is ever dropped.
        std::string letters;
        // Only ASCII letters and commas are compared; bytes of the no-break space are skipped, so
        // the check ignores whether it survives.
        for (char c : text)
            if (c != ' ' && c != '\n' && static_cast<unsigned char>(c) < 0x80) letters.push_back(c);
        std::string kept;
        for (char c : rejoined)
            if (c != ' ' && c != '\n' && static_cast<unsigned char>(c) < 0x80) kept.push_back(c);
        EXPECT_EQ(kept, letters);
    }
}

TEST(PhonemeChunker, CallerBreakCharactersCompareByCanonicalEquivalence) {
    // A decomposed "é" in the set matches the precomposed unit of the text.
    EXPECT_EQ(chunkPhonemes("ab\u00E9cdef", 4, {"e\u0301"}, false), (Strings{"ab\u00E9", "cdef"}));
    EXPECT_EQ(chunkPhonemes("ab,cdef", 4, {}, false), (Strings{"ab,c", "def"}));
}

TEST(PhonemeChunker, MaxLengthBelowOneIsRefusedBeforeAnyWork) {
    EXPECT_THROW(chunk("abc", 0), std::invalid_argument);
    // The limit is checked even when there is no text to split.
    EXPECT_THROW(chunk("", -5), std::invalid_argument);
}

TEST(PhonemeChunker, IllFormedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(chunk("ab\xFF"
                    "cd",
                    3),
              (Strings{"ab\uFFFD", "cd"}));
}
