/*
 * Tests the French phonology helpers as tables of inputs and expected outputs. It covers splitting
 * text into word and punctuation tokens with a space-before flag, splitting compounds, and placing
 * stress marks. It also covers reading phonemes past stress marks, classifying phoneme sets,
 * joining output entries with the right spacing, and recognising and spelling acronyms. Each
 * helper is called on its own, with no shared state, and each table runs under SCOPED_TRACE so
 * that a failing case names its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/TTS/G2P/Romance/FrenchPhonology.hpp"

namespace sonaric {
namespace {

using FrenchPhonology::OutputEntry;
using FrenchPhonology::StressLevel;
using FrenchPhonology::Token;

// Braces fill Token in member order: text, the word flag, then whether whitespace came before it
// ("qu' il" yields il with true).
Token word(const char* text, bool spaceBefore) {
    return {text, true, spaceBefore};
}
// Same layout with the word flag cleared, for punctuation tokens.
Token punct(const char* text, bool spaceBefore) {
    return {text, false, spaceBefore};
}

TEST(FrenchTokens, WordsPunctuationAndSpaces) {
    struct Case {
        const char* text;
        std::vector<Token> tokens;
    };
    // Digits and underscores produce no token, yet the space after them still counts ("3 chats"
    // gives chats with true). An apostrophe stays inside or at the end of a word, a trailing
    // hyphen becomes punctuation, and of a doubled apostrophe only the first joins the word.
    const std::vector<Case> cases = {
        {"", {}},
        {"12_3 __", {}},
        {"l'homme aujourd'hui", {word("l'homme", false), word("aujourd'hui", true)}},
        {"a-t-il c'est-à-dire", {word("a-t-il", false), word("c'est-à-dire", true)}},
        {"qu' il", {word("qu'", false), word("il", true)}},
        {"l' homme", {word("l'", false), word("homme", true)}},
        {"bien-", {word("bien", false), punct("-", false)}},
        {"3 chats", {word("chats", true)}},
        {"l''a", {word("l'", false), punct("'", false), word("a", false)}},
        {"Oui, non ?!",
         {word("Oui", false), punct(",", false), word("non", true), punct("?", true), punct("!", false)}},
        {"  «Bonjour»", {punct("«", true), word("Bonjour", false), punct("»", false)}},
        // A nasal vowel written with a combining tilde stays one letter of the word.
        {"bo\u0303n", {word("bo\u0303n", false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The whole token vector is compared, so both the order and every flag must match.
        EXPECT_EQ(FrenchPhonology::tokenize(c.text), c.tokens);
    }
}

TEST(FrenchTokens, SplitOnHyphensAndApostrophes) {
    using V = std::vector<std::string>;
    // Leading, trailing and doubled separators produce no empty pieces, so a string of separators
    // alone gives an empty vector.
    EXPECT_EQ(FrenchPhonology::splitOnHyphensAndApostrophes("-a--b'"), (V{"a", "b"}));
    EXPECT_EQ(FrenchPhonology::splitOnHyphensAndApostrophes("c'est-à-dire"), (V{"c", "est", "à", "dire"}));
    EXPECT_EQ(FrenchPhonology::splitOnHyphensAndApostrophes("'-'"), V{});
    EXPECT_EQ(FrenchPhonology::splitOnHyphensAndApostrophes("mot"), V{"mot"});
}

TEST(FrenchStress, StressedVowelAndMarks) {
    struct Case {
        const char* phonemes;
        StressLevel level;
        const char* stressed;
    };
    // The cases pin the chosen vowel: aʁbʁə marks a and not the final ə, while pə, whose only
    // vowel is ə, marks it. Without a vowel the input comes back unchanged.
    const std::vector<Case> cases = {
        {"pəti", StressLevel::primary, "pətˈi"},
        {"pə", StressLevel::primary, "pˈə"},
        {"aʁbʁə", StressLevel::primary, "ˈaʁbʁə"},
        {"pst", StressLevel::primary, "pst"},
        {"", StressLevel::primary, ""},
        {"pəti", StressLevel::secondary, "pətˌi"},
        {"pəti", StressLevel::none, "pəti"},
        // The nasal vowel is stressed through its base vowel; the tilde is no vowel.
        {"bɔ̃", StressLevel::primary, "bˈɔ̃"},
        // Marks already there stay.
        {"ˈpəti", StressLevel::primary, "ˈpətˈi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phonemes);
        EXPECT_EQ(FrenchPhonology::applyStress(c.phonemes, c.level), c.stressed);
    }
    // The index counts code points of the u32string, so ʁə gives 1 for ə.
    EXPECT_EQ(FrenchPhonology::stressedVowelIndex(U"ʁə"), 1u);
    EXPECT_EQ(FrenchPhonology::stressedVowelIndex(U"kt"), std::nullopt);
}

TEST(FrenchStress, ProbesSkipOnlyStressMarks) {
    // Both the primary mark ˈ and the secondary mark ˌ are removed, and nothing else is.
    EXPECT_EQ(FrenchPhonology::stripStressMarks("ˌɛsˈɛf"), "ɛsɛf");
    EXPECT_EQ(FrenchPhonology::firstPhoneme("ˈˌami"), U'a');
    EXPECT_EQ(FrenchPhonology::firstPhoneme("ˈˌ"), std::nullopt);
    EXPECT_EQ(FrenchPhonology::firstPhoneme(""), std::nullopt);

    // The tilde follows ɔ in the string and the trailing ˈ is skipped, so the last phoneme
    // position lands on the tilde and not on the vowel.
    const std::string nasal = "bɔ̃ˈ";
    const auto last = FrenchPhonology::lastPhonemePosition(nasal);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(FrenchPhonology::phoneme(*last, nasal), U'\u0303');  // the tilde counts
    // The length mark ː likewise counts as a phoneme; only ˈ and ˌ are skipped.
    const std::string length = "aːˌ";
    ASSERT_TRUE(FrenchPhonology::lastPhonemePosition(length).has_value());
    EXPECT_EQ(FrenchPhonology::phoneme(*FrenchPhonology::lastPhonemePosition(length), length), U'ː');
    EXPECT_EQ(FrenchPhonology::phoneme(*FrenchPhonology::lastPhonemePosition("ʁ"), "ʁ"), U'ʁ');
    EXPECT_EQ(FrenchPhonology::lastPhonemePosition("ˈˌ"), std::nullopt);
    EXPECT_EQ(FrenchPhonology::lastPhonemePosition(""), std::nullopt);
}

TEST(FrenchStress, PhonemeSets) {
    // The vowel set includes ə and ɜ, but not the combining tilde, so nasal vowels are found
    // through their base letter.
    for (char32_t v : std::u32string(U"aeiouyøœɛɔɑəɜ")) EXPECT_TRUE(FrenchPhonology::isFrenchVowel(v));
    for (char32_t c : std::u32string(U"bdfɡklmnpstvzʃʒʁjwɲŋ")) EXPECT_TRUE(FrenchPhonology::isFrenchConsonant(c));
    EXPECT_FALSE(FrenchPhonology::isFrenchVowel(U'\u0303'));
    // ASCII g and IPA ɡ are different code points.
    EXPECT_FALSE(FrenchPhonology::isFrenchConsonant(U'g'));  // only the IPA g counts
    // The set holds j but not w, although both are glides.
    EXPECT_TRUE(FrenchPhonology::isFrenchLiquidOrGlide(U'j'));
    EXPECT_FALSE(FrenchPhonology::isFrenchLiquidOrGlide(U'w'));
}

TEST(FrenchJoin, Spacing) {
    struct Case {
        const char* name;
        std::vector<OutputEntry> entries;
        const char* joined;
    };
    // OutputEntry braces are the word flag, the text, then the space-before flag. Two words always
    // get a space between them, punctuation keeps its space only when the flag asks for it, and
    // the first output never starts with a space.
    const std::vector<Case> cases = {
        {"punctuation sticks", {{true, "bɔ̃ʒuʁ", false}, {false, ",", false}, {true, "a", true}}, "bɔ̃ʒuʁ, a"},
        {"words always spaced", {{true, "a", false}, {true, "b", false}}, "a b"},
        {"space before punctuation kept", {{true, "a", false}, {false, "?", true}}, "a ?"},
        {"word after punctuation without space", {{false, "«", false}, {true, "a", false}}, "«a"},
        {"no leading space", {{true, "a", true}}, "a"},
        {"skipped entry carries its space", {{false, "(", false}, {true, "", true}, {true, "a", false}}, "( a"},
        {"skipped entry leaves the word flag", {{true, "a", false}, {true, "", false}, {false, ".", false}}, "a."},
        {"nothing", {{true, "", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrenchPhonology::joinEntries(c.entries), c.joined);
    }
}

TEST(FrenchAcronyms, Decisions) {
    struct Case {
        const char* token;
        bool acronym;
    };
    // Every accepted case is upper-case consonant letters, with at most a trailing apostrophe.
    // Mixed case, accented capitals, ß and six letters are all refused.
    const std::vector<Case> cases = {
        {"SNCF", true}, {"TGV", true},      {"PDG", true},    {"L", true},       {"L'", true},      {"A", false},
        {"Y", false},   {"ONU", false},     {"PARIS", false}, {"ABCDEF", false}, {"BCDFGH", false}, {"Sncf", false},
        {"É", false},   {"É\u0301", false}, {"XÉ", false},    {"'", false},      {"", false},       {"ß", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(FrenchPhonology::isAcronym(c.token), c.acronym);
    }
}

TEST(FrenchAcronyms, Spelling) {
    // Letter names are concatenated; every letter but the last gets ˌ and the last gets ˈ, so a
    // single letter carries only ˈ.
    EXPECT_EQ(FrenchPhonology::spellAcronym("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(FrenchPhonology::spellAcronym("tgv"), "tˌeʒˌevˈe");
    EXPECT_EQ(FrenchPhonology::spellAcronym("pdg"), "pˌedˌeʒˈe");
    EXPECT_EQ(FrenchPhonology::spellAcronym("l"), "ˈɛl");
    EXPECT_EQ(FrenchPhonology::spellAcronym("w"), "dubləvˈe");
    // The digit, é and the apostrophe are dropped, leaving only x; with nothing left, the result
    // is empty.
    EXPECT_EQ(FrenchPhonology::spellAcronym("x1é'"), "ˈiks");
    EXPECT_EQ(FrenchPhonology::spellAcronym("é'"), "");
}

}  // namespace
}  // namespace sonaric
