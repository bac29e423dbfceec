/*
 * Tests for the platform's Unicode layer, which works on UTF-8 bytes but segments, compares and
 * maps them as scalars or as grapheme clusters. The tests check cluster counting and slicing as
 * views into the input, canonical equivalence, the four normalization forms, and context-free case
 * mapping. They also cover diacritic folding, character-wise and literal splitting, and UTF-8
 * decoding with U+FFFD repair. CharacterSet is tested for predefined membership, set algebra,
 * trimming and splitting, alongside per-scalar property lookups. Across most of these APIs,
 * ill-formed bytes are expected to read as one U+FFFD per maximal ill-formed subpart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

using namespace platform;

using namespace std::string_literals;

namespace {
using Views = std::vector<std::string_view>;
}  // namespace

// Counts follow extended grapheme clusters. CR LF is one cluster but LF CR is two, and marks join
// their base. Hangul L V T jamo form one syllable, and ZWJ sequences and emoji modifiers stay
// whole. Regional indicators pair from the left, so three of them give a flag plus a lone
// indicator. A ZWJ between two letters does not join them.
TEST(Unicode, CharacterCounts) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb", 3},
        {"\n\r", 2},
        {"e\u0301", 1},        // combining acute
        {"e\u0301\u0323", 1},  // two combining marks
        {"a\u0308\u0301bc", 3},
        {"\u1100\u1161\u11A8", 1},                                          // Hangul L V T jamo
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},  // ZWJ family
        {"\U0001F3F3\uFE0F\u200D\U0001F308", 1},                            // rainbow flag
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},                    // two flags
        {"\U0001F1EB\U0001F1F7\U0001F1E9", 2},                              // a flag and a lone indicator
        {"\U0001F44D\U0001F3FD", 1},                                        // thumbs up, skin tone
        {"\U0001F44D\U0001F3FD\U0001F44D", 2},
        {"a\u200Db", 2},
        {"\xFF", 1},  // an ill-formed byte counts as one U+FFFD
    };
    // characterCount and characters are checked on every case so the count and the number of views
    // cannot drift apart.
    for (const auto& c : cases) {
        EXPECT_EQ(Unicode::characterCount(c.text), c.count) << c.text;
        EXPECT_EQ(Unicode::characters(c.text).size(), c.count) << c.text;
    }
}

TEST(Unicode, CharactersAreViewsOfTheirBytes) {
    EXPECT_EQ(Unicode::characters("Cafe\u0301!"), (Views{"C", "a", "f", "e\u0301", "!"}));
    EXPECT_EQ(Unicode::characters("\U0001F1EB\U0001F1F7x\r\n"), (Views{"\U0001F1EB\U0001F1F7", "x", "\r\n"}));
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(Unicode::characters(family + "!"), (Views{family, "!"}));
    EXPECT_EQ(Unicode::characterBoundaries("ae\u0301"), (std::vector<std::size_t>{0, 1, 4}));
    EXPECT_EQ(Unicode::characterBoundaries(""), (std::vector<std::size_t>{0}));
}

// prefix takes the first count clusters by whole cluster, and a count past the end yields the
// whole text. Ill-formed bytes count one cluster per replacement, but the returned bytes are the
// original ones, not U+FFFD.
TEST(Unicode, PrefixCountsCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"abc", 3, "abc"},
        {"abc", 99, "abc"},
        {"", 5, ""},
        {"a\r\nb", 2, "a\r\n"},  // CR LF is one character
        {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
        {family + family + "x", 1, family},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "\U0001F1EB\U0001F1F7"},
        {"a\xFF\xFE"
         "b",
         2, "a\xFF"},  // ill-formed bytes are characters of U+FFFD, kept as they are
    };
    for (const auto& c : cases) {
        const std::string_view result = Unicode::prefix(c.text, c.count);
        EXPECT_EQ(result, c.prefix) << c.text << " " << c.count;
        // Equal data pointers show that prefix returns a view into its argument and not a copy.
        // c.text lives in the cases array, so the view stays valid here.
        EXPECT_EQ(result.data(), c.text.data()) << c.text;
    }
}

// Cases cover singleton decomposition (the angstrom sign), reordering of marks with different
// combining classes, and algorithmic Hangul composition. Two cases are expected to be unequal: a
// compatibility-only mapping (the fi ligature), and a doubled acute set against a single
// precomposed é.
TEST(Unicode, CanonicalEquivalence) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"\u00E9", "e\u0301", true},
        {"\u212B", "\u00C5", true},  // angstrom sign and A with ring
        {"\u212B", "A\u030A", true},
        {"e\u0301\u0323", "e\u0323\u0301", true},  // marks of different classes reorder
        {"\u1EB9\u0301", "e\u0323\u0301", true},
        {"\u1100\u1161", "\uAC00", true},  // Hangul composition
        {"\uFB01", "fi", false},           // compatibility only
        {"\u00E9", "e", false},
        {"a", "A", false},
        {"e\u0301\u0301", "\u00E9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Unicode::canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        // Each pair is also checked in reverse, so canonicallyEqual must be symmetric.
        EXPECT_EQ(Unicode::canonicallyEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

// Mappings are full, so one scalar may become several: ß uppercases to SS, İ lowercases to i plus
// U+0307, and the ligature expands. They are also context-free, so a sigma at the end of a word
// lowercases to σ and not to final ς. Decomposed marks are left as they are.
TEST(Unicode, CaseMapping) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
        {"\u00DF", "\u00DF", "SS"},  // sharp s uppercases to two letters
        {"Stra\u00DFe", "stra\u00DFe", "STRASSE"},
        {"\u1E9E", "\u00DF", "\u1E9E"},   // capital sharp s
        {"\u0130", "i\u0307", "\u0130"},  // dotted capital I: i + combining dot
        {"\u0131", "\u0131", "I"},        // dotless i
        {"\uFB01", "\uFB01", "FI"},       // ligature expands
        {"\u0149", "\u0149", "\u02BCN"},
        {"\u0390", "\u0390", "\u0399\u0308\u0301"},
        {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6", "\u01C4\u01C4\u01C4"},
        // Each scalar maps on its own: no final-sigma form at the end of a word.
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", "\u039F\u0394\u039F\u03A3"},
        {"\u03A3\u0391\u03A3 x", "\u03C3\u03B1\u03C3 x", "\u03A3\u0391\u03A3 X"},
        {"\u00C0\u00C9\u00CE e\u0301", "\u00E0\u00E9\u00EE e\u0301", "\u00C0\u00C9\u00CE E\u0301"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Unicode::lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(Unicode::uppercased(c.text), c.upper) << c.text;
    }
    // Lowercased İ is two scalars but one cluster, because U+0307 combines with i. Uppercased ß is
    // "SS", which is two clusters.
    EXPECT_EQ(Unicode::characterCount(Unicode::lowercased("\u0130")), 1u);
    EXPECT_EQ(Unicode::characterCount(Unicode::uppercased("\u00DF")), 2u);
}

// NFC composes and NFD decomposes, including Hangul U+AC01 into three jamo. NFC leaves
// compatibility characters alone, while NFKC maps the ligature, full-width letters and non-ASCII
// spaces to plain forms. NFKC also composes half-width ka with its sound mark into one kana.
TEST(Unicode, Normalisation) {
    EXPECT_EQ(Unicode::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(Unicode::nfc("\u212B"), "\u00C5");
    EXPECT_EQ(Unicode::nfd("\u00E9"), "e\u0301");
    EXPECT_EQ(Unicode::nfd("\uAC01"), "\u1100\u1161\u11A8");
    EXPECT_EQ(Unicode::nfc("\uFB01"), "\uFB01");
    EXPECT_EQ(Unicode::nfkc("\uFB01"), "fi");
    EXPECT_EQ(Unicode::nfkc("\uFF26\uFF55\uFF4C\uFF4C"), "Full");
    EXPECT_EQ(Unicode::nfkc("a\u00A0b\u3000c"), "a b c");
    EXPECT_EQ(Unicode::nfkc("\uFF76\uFF9E"), "\u30AC");  // half-width ka + sound mark join
    EXPECT_EQ(Unicode::nfkd("\u00BD"), "1\u20442");
    EXPECT_EQ(Unicode::nfkd("\u00E9"), "e\u0301");
    EXPECT_EQ(Unicode::nfc("plain ascii"), "plain ascii");
    // The isNFC and isNFD checks must agree with the results above: precomposed é is NFC but not
    // NFD, and pure ASCII is in every form.
    EXPECT_TRUE(Unicode::isNFC("\u00E9"));
    EXPECT_FALSE(Unicode::isNFC("e\u0301"));
    EXPECT_TRUE(Unicode::isNFD("e\u0301"));
    EXPECT_FALSE(Unicode::isNFD("\u00E9"));
    EXPECT_TRUE(Unicode::isNFD("plain"));
    // Ill-formed input is read as U+FFFD, never passed through.
    EXPECT_EQ(Unicode::nfc("a\xFF"
                           "e\u0301"),
              "a\uFFFD\u00E9");
}

// Folding decomposes and then drops the marks, so ë, Å, ö, ï and e plus U+0301 lose their accents.
// ß and Ł have no canonical decomposition, so they stay.
TEST(Unicode, DiacriticFolding) {
    EXPECT_EQ(Unicode::foldingDiacritics("Zo\u00EB"), "Zoe");
    EXPECT_EQ(Unicode::foldingDiacritics("\u00C5ngstr\u00F6m"), "Angstrom");
    EXPECT_EQ(Unicode::foldingDiacritics("na\u00EFve cafe\u0301"), "naive cafe");
    EXPECT_EQ(Unicode::foldingDiacritics("\u00DF \u0141"), "\u00DF \u0141");  // no decomposition to fold
    EXPECT_EQ(Unicode::foldingDiacritics("Kubernetes"), "Kubernetes");
}

// By default empty pieces are dropped, and passing false keeps them. The fourth argument limits
// the number of splits, so ",a,b,c" with a limit of 1 yields "a" and the untouched rest "b,c".
// Empty text gives no pieces by default, or one empty piece when empties are kept.
TEST(Unicode, SplittingByCharacter) {
    EXPECT_EQ(Unicode::split("a,b,,c", ","), (Views{"a", "b", "c"}));
    EXPECT_EQ(Unicode::split("a,b,,c,", ",", false), (Views{"a", "b", "", "c", ""}));
    EXPECT_EQ(Unicode::split(",a,b,c", ",", true, 1), (Views{"a", "b,c"}));
    EXPECT_EQ(Unicode::split("", ","), Views{});
    EXPECT_EQ(Unicode::split("", ",", false), (Views{""}));
    // A comma carrying a combining mark is another character.
    EXPECT_EQ(Unicode::split("a,\u0301b", ","), (Views{"a,\u0301b"}));
    // Characters compare by canonical equivalence.
    EXPECT_EQ(Unicode::split("xe\u0301y", "\u00E9"), (Views{"x", "y"}));
}

// components splits on the literal byte sequence and always keeps empties. "----" holds two
// separators in a row, so it gives one empty piece. An empty separator returns the whole text
// unsplit.
TEST(Unicode, ComponentsByLiteralSeparator) {
    EXPECT_EQ(Unicode::components("a--b----c", "--"), (Views{"a", "b", "", "c"}));
    EXPECT_EQ(Unicode::components(",a,", ","), (Views{"", "a", ""}));
    EXPECT_EQ(Unicode::components("", ","), (Views{""}));
    EXPECT_EQ(Unicode::components("abc", ""), (Views{"abc"}));
}

TEST(Unicode, ScalarsAndRepair) {
    EXPECT_EQ(Unicode::scalars("a\u00E9\U0001F600"), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
    // One U+FFFD per maximal ill-formed subpart.
    EXPECT_EQ(Unicode::scalars("a\xFF\xE2\x82"), (std::u32string{U'a', 0xFFFD, 0xFFFD}));
    EXPECT_EQ(Unicode::repairingUTF8("\xF0\x9F\x98"), "\uFFFD");
    // C0 can never start a valid sequence, so C0 and the following AF are two separate subparts,
    // giving two replacements.
    EXPECT_EQ(Unicode::repairingUTF8("\xC0\xAF"), "\uFFFD\uFFFD");
    // A0 is not a valid second byte after ED, so each of the three bytes is replaced on its own.
    EXPECT_EQ(Unicode::repairingUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
    EXPECT_TRUE(Unicode::isValidUTF8("\uFFFD ok \U0001F600"));
    EXPECT_FALSE(Unicode::isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
    // 'a' counts 1, U+1F600 needs a surrogate pair (2), and é counts 1, for a total of 4.
    EXPECT_EQ(Unicode::utf16Count("a\U0001F600\u00E9"), 4u);
    std::string out;
    // A lone surrogate is not a scalar value, so appendUTF8 is expected to write U+FFFD for it;
    // U+10FFFF, the highest scalar, is written as is.
    Unicode::appendUTF8(out, 0xD800);
    Unicode::appendUTF8(out, U'\U0010FFFF');
    EXPECT_EQ(out, "\uFFFD\U0010FFFF");
    EXPECT_EQ(Unicode::utf8(U"x\u00E9"), "x\u00E9");
}

// Each case binds a reference to a predefined set. whitespaces leaves out line breaks and U+200B,
// while newlines takes in VT, FF, NEL and the two separators. ASCII is split between punctuation
// and symbols, with $+<=>^`|~ counted as symbols. letters includes marks, and alphanumerics takes
// in ½, ², Ⅳ and U+0663. controlCharacters includes format characters, and uppercaseLetters
// includes titlecase U+01C5.
TEST(CharacterSet, PredefinedMembership) {
    struct Case {
        const CharacterSet& set;
        const char* name;
        std::u32string members;
        std::u32string others;
    };
    const Case cases[] = {
        {CharacterSet::whitespaces(), "whitespaces", U" \t\u00A0\u2009\u3000\u1680"s,
         U"\n\r\u000B\u0085\u2028x\u200B"s},
        {CharacterSet::whitespacesAndNewlines(), "whitespacesAndNewlines",
         U" \t\n\r\u000B\u000C\u0085\u2028\u2029\u00A0\u3000"s, U"x\u200B\u0000"s},
        {CharacterSet::newlines(), "newlines", U"\n\r\u000B\u000C\u0085\u2028\u2029"s, U" \t\u00A0"s},
        {CharacterSet::punctuationCharacters(), "punctuationCharacters",
         U".,!?-_'\"()[]{}\u00AB\u00BB\u00BF\u3001\u2014\u2026@#%&*/\\"s, U"$+<=>^`|~\u20AC a1"s},
        {CharacterSet::symbols(), "symbols", U"$+<=>^`|~\u20AC\u00A9\u00B0\U0001F600"s, U".,-_ a1"s},
        {CharacterSet::letters(), "letters", U"aZ\u00E9\u00DF\u4E2D\u05D0\u0301\u0903"s, U"1_ \u00BD\u0663"s},
        {CharacterSet::decimalDigits(), "decimalDigits", U"0789\u0663\u0967\uFF11"s, U"a\u00BD\u2163\u00B2"s},
        {CharacterSet::alphanumerics(), "alphanumerics", U"a9\u00E9\u0301\u00BD\u2163\u00B2\u0663"s, U" _-.$\u3000"s},
        {CharacterSet::controlCharacters(), "controlCharacters", U"\u0000\u001F\u007F\u0085\u200B\u00AD\uFEFF"s,
         U" a\u00A0"s},
        {CharacterSet::lowercaseLetters(), "lowercaseLetters", U"a\u00DF\u03C3"s, U"A\u01C5 1"s},
        {CharacterSet::uppercaseLetters(), "uppercaseLetters", U"A\u01C5\u03A3"s, U"a\u00DF 1"s},
        {CharacterSet::nonBaseCharacters(), "nonBaseCharacters", U"\u0301\u0903\u20DD"s, U"a "s},
        {CharacterSet::mathSymbols(), "mathSymbols", U"+<=\u2211\u00D7"s, U"$\u20AC!a"s},
        {CharacterSet::currencySymbols(), "currencySymbols", U"$\u20AC\u00A3"s, U"+!a"s},
    };
    for (const auto& c : cases) {
        // std::hex only affects the failure message, which prints the scalar in U+ hex form.
        for (char32_t s : c.members) EXPECT_TRUE(c.set.contains(s)) << c.name << " U+" << std::hex << unsigned(s);
        for (char32_t s : c.others) EXPECT_FALSE(c.set.contains(s)) << c.name << " U+" << std::hex << unsigned(s);
    }
    // 0x110000 is past the last code point, so it must be outside even a broad set.
    EXPECT_FALSE(CharacterSet::letters().contains(0x110000));
}

TEST(CharacterSet, CustomSetsAndAlgebra) {
    // characters builds a set from the scalars of a UTF-8 string, so U+2019 counts as one member
    // and not as three bytes.
    const CharacterSet quotes = CharacterSet::characters("'-\u2019");
    EXPECT_TRUE(quotes.contains(U'\''));
    EXPECT_TRUE(quotes.contains(U'\u2019'));
    EXPECT_FALSE(quotes.contains(U'"'));
    const CharacterSet word = CharacterSet::alphanumerics().united(quotes);
    EXPECT_TRUE(word.contains(U'x'));
    EXPECT_TRUE(word.contains(U'-'));
    EXPECT_FALSE(word.contains(U' '));
    const CharacterSet notDigits = CharacterSet::decimalDigits().inverted();
    EXPECT_FALSE(notDigits.contains(U'5'));
    EXPECT_TRUE(notDigits.contains(U'a'));
    EXPECT_TRUE(CharacterSet::range(U'a', U'f').contains(U'c'));
    EXPECT_FALSE(CharacterSet::range(U'a', U'f').contains(U'g'));
    // Removing lowercase letters from letters must leave no 'q'.
    EXPECT_FALSE(CharacterSet::letters().subtracting(CharacterSet::lowercaseLetters()).contains(U'q'));
    // Intersecting with the ASCII range keeps Q but drops é.
    EXPECT_TRUE(CharacterSet::letters().intersection(CharacterSet::range(0, 0x7F)).contains(U'Q'));
    EXPECT_FALSE(CharacterSet::letters().intersection(CharacterSet::range(0, 0x7F)).contains(U'\u00E9'));
    // The predefined sets are unchanged by the algebra done on copies.
    EXPECT_TRUE(CharacterSet::decimalDigits().contains(U'5'));
}

// Trimming decodes only the ends of a long text: the result is where a forward scan of every
// scalar puts the ends, ill-formed bytes (taken one replacement at a time) and members beyond ASCII
// at the end included.
TEST(CharacterSet, TrimmingEndsWhereAScanOfEveryScalarEnds) {
    // The reference trim decodes every scalar from the front. begin becomes the start of the first
    // non-member, or the text size if all scalars are members. end marks where the current
    // trailing run of members starts: a non-member resets it to size, and the next member sets it
    // to its own start. For " hello world " with whitespaces, begin is 1 and end is 12, giving
    // "hello world".
    const auto scanned = [](std::string_view text, const CharacterSet& set) {
        std::size_t begin = text.size();
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            // utf8::decode moves i past the scalar, or past a single ill-formed subpart, so the
            // loop always makes progress.
            if (!set.contains(utf8::decode(text, i))) {
                begin = start;
                break;
            }
        }
        std::size_t end = text.size();
        for (std::size_t i = begin; i < text.size();) {
            const std::size_t start = i;
            if (!set.contains(utf8::decode(text, i)))
                end = text.size();
            else if (end == text.size())
                end = start;
        }
        return text.substr(begin, end - begin);
    };
    // The texts put truncated sequences, stray continuation bytes, and non-ASCII members such as
    // U+00A0, U+2003 and U+3000 at either end. The 5000-byte text ends in a non-ASCII member, so a
    // trim that decodes only the ends must still find the right end.
    const std::string texts[] = {
        " hello world ",
        "a\xE2 \xC2\xA0",
        "x\xE2\x80 \t",
        "\xF0\x9F y\u00A0\u3000",
        "abc\xE0\xA0",
        "a\xC2\xC2\xA0",
        "\xC2\xA0\xC2",
        "\xE2\x80\x83 a \xE2\x80\x83",
        "a b\xE2\x80\x83\xE2",
        "\x80\x80 \xBF",
        "z\u3000\u3000\u3000",
        "\u3000\u3000",
        "a",
        "  ",
        "aaa",
        "...a...",
        std::string(5000, 'w') + " \u00A0",
        std::string(3, '\xE2') + "  ",
    };
    const CharacterSet sets[] = {CharacterSet::whitespaces(), CharacterSet::whitespacesAndNewlines(),
                                 CharacterSet::punctuationCharacters(), CharacterSet::characters("a"),
                                 CharacterSet::characters("\u00A0\u2003")};
    // Every set is tried with every text, so each ill-formed edge is checked against sets with and
    // without non-ASCII members.
    for (const CharacterSet& set : sets)
        for (const std::string& text : texts) EXPECT_EQ(trimming(text, set), scanned(text, set)) << text;
}

TEST(CharacterSet, TrimmingAndComponentsWorkOnScalars) {
    // whitespaces leaves out '\n', so the trailing newline and the space before it remain; only
    // the set with newlines trims them.
    EXPECT_EQ(trimming("  \t hi there \n", CharacterSet::whitespaces()), "hi there \n");
    EXPECT_EQ(trimming("  \t hi there \n", CharacterSet::whitespacesAndNewlines()), "hi there");
    EXPECT_EQ(trimming("\u3000x\u00A0", CharacterSet::whitespaces()), "x");
    EXPECT_EQ(trimming("...", CharacterSet::punctuationCharacters()), "");
    EXPECT_EQ(trimming("", CharacterSet::whitespaces()), "");
    EXPECT_EQ(trimming("\u2581word\u2581", CharacterSet::characters("\u2581")), "word");
    // A scalar-based trim takes the combining mark off its base letter.
    EXPECT_EQ(trimming("e\u0301", CharacterSet::nonBaseCharacters()), "e");

    EXPECT_EQ(components("a b\tc", CharacterSet::whitespaces()), (Views{"a", "b", "c"}));
    // Adjacent separators give an empty piece, and empty text gives one empty piece rather than
    // none.
    EXPECT_EQ(components("a  b", CharacterSet::whitespaces()), (Views{"a", "", "b"}));
    EXPECT_EQ(components("", CharacterSet::whitespaces()), (Views{""}));
    EXPECT_EQ(components("x\u2028y", CharacterSet::newlines()), (Views{"x", "y"}));

    EXPECT_TRUE(containsScalar("...a", CharacterSet::alphanumerics()));
    EXPECT_FALSE(containsScalar("...!", CharacterSet::alphanumerics()));
    // On empty text, containsScalar is false and allScalars is true, since no scalar fails the
    // test.
    EXPECT_FALSE(containsScalar("", CharacterSet::alphanumerics()));
    EXPECT_TRUE(allScalars("?!.", CharacterSet::punctuationCharacters()));
    EXPECT_FALSE(allScalars("?!x", CharacterSet::punctuationCharacters()));
    EXPECT_TRUE(allScalars("", CharacterSet::punctuationCharacters()));
}

// Each scalar is checked for several properties. U+4E00 is alphabetic with a numeric type. '7',
// '#' and '*' have the Emoji property without Emoji_Presentation, as do ☺ and ©. U+0345 is an
// alphabetic mark, while U+0301 is not alphabetic.
TEST(UnicodeProperties, ScalarProperties) {
    using NT = Unicode::NumericType;
    struct Case {
        char32_t scalar;
        bool alphabetic;
        NT numeric;
        bool whiteSpace;
        bool emoji;
        bool emojiPresentation;
    };
    const Case cases[] = {
        {U'a', true, NT::none, false, false, false},
        {U'Z', true, NT::none, false, false, false},
        {U'\u00E9', true, NT::none, false, false, false},
        {U'\u0301', false, NT::none, false, false, false},  // combining acute: a mark, not alphabetic
        {U'\u0345', true, NT::none, false, false, false},   // ypogegrammeni: an alphabetic mark
        {U'\u4E00', true, NT::numeric, false, false, false},
        {U'7', false, NT::decimal, false, true, false},
        {U'#', false, NT::none, false, true, false},
        {U'*', false, NT::none, false, true, false},
        {U'\u0667', false, NT::decimal, false, false, false},  // Arabic-Indic seven
        {U'\u00B2', false, NT::digit, false, false, false},    // superscript two
        {U'\u00BD', false, NT::numeric, false, false, false},  // one half
        {U'\u2167', true, NT::numeric, false, false, false},   // roman numeral eight
        {U' ', false, NT::none, true, false, false},
        {U'\t', false, NT::none, true, false, false},
        {U'\n', false, NT::none, true, false, false},
        {U'\u0085', false, NT::none, true, false, false},
        {U'\u00A0', false, NT::none, true, false, false},
        {U'\u2028', false, NT::none, true, false, false},
        {U'\u200B', false, NT::none, false, false, false},  // zero width space is no White_Space
        {U'\U0001F600', false, NT::none, false, true, true},
        {U'\u263A', false, NT::none, false, true, false},  // text-style smiley
        {U'\u00A9', false, NT::none, false, true, false},
        {U'\uFFFD', false, NT::none, false, false, false},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags every failure in this loop iteration with the scalar's code.
        SCOPED_TRACE(static_cast<unsigned>(c.scalar));
        EXPECT_EQ(Unicode::isAlphabetic(c.scalar), c.alphabetic);
        EXPECT_EQ(Unicode::numericType(c.scalar), c.numeric);
        // isNumeric must be true exactly when numericType is something other than none.
        EXPECT_EQ(Unicode::isNumeric(c.scalar), c.numeric != NT::none);
        EXPECT_EQ(Unicode::isWhiteSpace(c.scalar), c.whiteSpace);
        EXPECT_EQ(Unicode::isEmoji(c.scalar), c.emoji);
        EXPECT_EQ(Unicode::isEmojiPresentation(c.scalar), c.emojiPresentation);
    }
}

// Only decimal digits have a value, and it is taken from their own script. Superscript and circled
// digits, the CJK five, ½, and the ASCII neighbours '/' and ':' must all give nullopt.
TEST(UnicodeProperties, DecimalDigitValueOnlyForDecimalDigits) {
    const std::pair<char32_t, std::optional<int>> cases[] = {
        {U'0', 0},
        {U'9', 9},
        {U'\u0667', 7},  // Arabic-Indic seven
        {U'\uFF15', 5},
        {U'\U0001D7D8', 0},  // full-width five, mathematical double-struck zero
        {U'\u00B2', std::nullopt},
        {U'\u2460', std::nullopt},  // superscript two, circled one
        {U'\u4E94', std::nullopt},
        {U'\u00BD', std::nullopt},
        {U'a', std::nullopt},
        {U'/', std::nullopt},
        {U':', std::nullopt},
    };
    for (const auto& [scalar, value] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        EXPECT_EQ(Unicode::decimalDigitValue(scalar), value);
    }
}

TEST(UnicodeProperties, CharacterTestsLookAtTheFirstScalar) {
    struct Case {
        const char* character;
        bool letter;
        bool number;
        bool whitespace;
    };
    const Case cases[] = {
        {"", false, false, false},       {"e\u0301", true, false, false},
        {"\u0301", false, false, false}, {"1\u20E3", false, true, false},  // keycap one
        {"\u00BD", false, true, false},  {"\r\n", false, false, true},
        {"\u3000", false, false, true},  {"\U0001F44D\U0001F3FD", false, false, false},
        {"\xFF", false, false, false},  // an ill-formed byte reads as U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.character);
        EXPECT_EQ(Unicode::isLetter(c.character), c.letter);
        EXPECT_EQ(Unicode::isNumber(c.character), c.number);
        EXPECT_EQ(Unicode::isWhitespace(c.character), c.whitespace);
    }
    EXPECT_EQ(Unicode::firstScalar("\u00E9x"), U'\u00E9');
    // Empty text has no first scalar, so the result is nullopt, not U+0000.
    EXPECT_EQ(Unicode::firstScalar(""), std::nullopt);
}

// containsNumber looks for a numeric first scalar in any character. Spelled-out numbers do not
// count, but Arabic-Indic digits, ½ and keycaps do.
TEST(UnicodeProperties, ContainsNumberLooksAtCharacters) {
    EXPECT_FALSE(Unicode::containsNumber(""));
    EXPECT_FALSE(Unicode::containsNumber("twenty one"));
    EXPECT_TRUE(Unicode::containsNumber("route 66"));
    EXPECT_TRUE(Unicode::containsNumber("caf\u00E9 \u0667"));
    EXPECT_TRUE(Unicode::containsNumber("\u00BD cup"));
    EXPECT_FALSE(Unicode::containsNumber("caf\u00E9"));
    EXPECT_TRUE(Unicode::containsNumber("\u00E9 1\u20E3"));  // a keycap starts with its digit
}

TEST(UnicodeProperties, DiacriticMarksSpacingAndCombining) {
    // Spacing modifier symbols such as ^, `, ¨, ´ and ˈ count as diacritics alongside combining
    // marks.
    for (char32_t scalar : {U'^', U'`', U'\u00A8', U'\u00B4', U'\u02C8', U'\u0301', U'\u0303', U'\u0308', U'\u0327'}) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        EXPECT_TRUE(Unicode::isDiacritic(scalar));
    }
    // Letters that carry a mark are letters, not marks; nor are the ASCII apostrophe and hyphen.
    for (char32_t scalar : {U'a', U'\u00E1', U'\u00F1', U'\u00E7', U'\'', U'-', U'1', U'\u0000', U'\U0010FFFF'}) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        EXPECT_FALSE(Unicode::isDiacritic(scalar));
    }
}
