/*
 * Tests SpanishG2P::phonemizeWord on single words at a chosen stress level, and the word helpers
 * around it. These are normalization and diacritic stripping, acronym spelling, letter
 * segmentation, syllabification, choice of stressed syllable and base vowels. The cases cover
 * diphthong symbols, hiatus, letter-to-phone rules, stress placement including the mente suffix,
 * and words without vowels or letters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"

namespace sonaric {
namespace {

using SpanishG2P::Stress;

struct WordCase {
    const char* word;
    const char* phonemes;
};

// Most cases use primary stress; the few other levels are checked one by one.
void expectWords(const std::vector<WordCase>& cases, Stress stress = Stress::primary) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(SpanishG2P::phonemizeWord(c.word, stress), c.phonemes);
    }
}

TEST(SpanishWordPhonemizer, GlidesAndDiphthongSymbols) {
    // The table fixes which falling diphthongs come out as one capital symbol (hay, rey, causa)
    // and which as a vowel plus a glide or ɪ, ʊ.
    expectWords({{"muy", "mˈuj"},
                 {"hay", "ˈI"},
                 {"rey", "rˈA"},
                 {"hoy", "ˈoɪ"},
                 {"estoy", "estˈoɪ"},
                 {"ley", "lˈA"},
                 {"causa", "kˈWsa"},
                 {"deuda", "dˈeʊda"},
                 {"limpiáis", "limpjˈIs"},
                 {"ciudad", "θjudˈad"},
                 {"fui", "fwˈi"},
                 {"bueno", "bwˈeno"},
                 {"yo", "ʝˈo"}});
}

TEST(SpanishWordPhonemizer, HiatusAfterLiquidsAndSilentH) {
    // After l or r an i before a vowel stays a syllable (cliente, riel), but not in varios. A
    // silent h leaves a hiatus, and a word-initial hi becomes j.
    expectWords({{"cliente", "kliˈɛnte"},
                 {"riel", "riˈel"},
                 {"varios", "bˈaɾjos"},
                 {"arriero", "ˌariˈeɾo"},
                 {"ahora", "aˈoɾa"},
                 {"prohibir", "pɾˌoibˈiɾ"},
                 {"hielo", "jˈelo"},
                 {"leer", "leˈeɾ"}});
}

TEST(SpanishWordPhonemizer, LetterRules) {
    expectWords({{"guerra", "ɡˈera"},
                 {"pingüino", "pinɡwˈino"},
                 {"queso", "kˈeso"},
                 {"chico", "ʧˈiko"},
                 {"llamar", "ʎamˈaɾ"},
                 {"camping", "kampˈiŋ"},
                 {"México", "mˈeksiko"},
                 {"gente", "xˈɛnte"},
                 {"jamón", "xamˈon"},
                 {"niño", "nˈiɲo"},
                 {"honra", "ˈonra"},
                 {"zapato", "θapˈato"},
                 {"vaca", "bˈaka"}});
}

TEST(SpanishWordPhonemizer, StressPlacementAndTheOpenE) {
    // Before the suffix, the stem keeps its own primary mark, so rápidamente and demente each
    // carry two ˈ. A ˌ goes on syllables before the stress, as in ciudadano.
    expectWords({{"cuento", "kwˈɛnto"},
                 {"mente", "mˈɛnte"},
                 {"tiempo", "tjˈempo"},
                 {"también", "tambjˈen"},
                 {"rápidamente", "rˈapidamˈente"},
                 {"demente", "dˈemˈente"},
                 {"murciélago", "muɾθjˈelaɡo"},
                 {"hablar", "ablˈaɾ"},
                 {"ciudadano", "θjˌudadˈano"}});
    // Only a primary word gets the suffix rule and the secondary marks before the stress.
    EXPECT_EQ(SpanishG2P::phonemizeWord("para", Stress::secondary), "pˌaɾa");
    EXPECT_EQ(SpanishG2P::phonemizeWord("para", Stress::none), "paɾa");
    EXPECT_EQ(SpanishG2P::phonemizeWord("claramente", Stress::secondary), "klaɾamˌente");
    EXPECT_EQ(SpanishG2P::phonemizeWord("cuento", Stress::secondary), "kwˌento");
}

TEST(SpanishWordPhonemizer, RepeatedSuffixesOfAHostileWord) {
    // The suffix comes off as long as the word keeps seven characters; a word of twenty thousand of them neither
    // exhausts the stack nor takes long.
    std::string word, expected = "mˈɛnte";
    for (int i = 0; i < 20000; ++i) word += "mente";
    for (int i = 1; i < 20000; ++i) expected += "mˈente";
    EXPECT_EQ(SpanishG2P::phonemizeWord(word, Stress::primary), expected);
    EXPECT_EQ(SpanishG2P::phonemizeWord("mentemente", Stress::primary), "mˈɛntemˈente");
}

TEST(SpanishWordPhonemizer, WordsWithoutVowelsOrLetters) {
    // Without vowels the letters still map to phones; without letters the result is empty.
    expectWords({{"psst", "psst"}, {"123", ""}, {"", ""}, {"-", ""}, {"中文", ""}});
}

TEST(SpanishWordPhonemizer, CaseAndDecomposedInput) {
    // Upper case, decomposed accents and letters outside the alphabet fold to the same result.
    expectWords({{"CANCIÓN", "kanθjˈon"},
                 {"cancio\u0301n", "kanθjˈon"},
                 {"CANCIO\u0301N", "kanθjˈon"},
                 {"nin\u0303o", "nˈiɲo"},
                 {"garçon", "ɡˈaɾkon"},
                 {"crème", "kɾˈeme"},
                 // The stress reads the word as written: "ë" is no final vowel, so the last syllable.
                 {"Zoë", "θoˈe"}});
    // Lower-cases, strips accents but keeps ñ, and drops the hyphen and the digit.
    EXPECT_EQ(SpanishG2P::normalizeWord("à-ç1ñ"), "acñ");
    // Unlike normalizeWord, this helper also removes the tilde of ñ.
    EXPECT_EQ(SpanishG2P::stripDiacritics("n\u0303a\u0301"), "na");
}

TEST(SpanishWordPhonemizer, Acronyms) {
    EXPECT_EQ(SpanishG2P::spellAcronym("X"), "ˈekis");
    EXPECT_EQ(SpanishG2P::spellAcronym("PSC"), "pˌeˌeseθˈe");
    EXPECT_EQ(SpanishG2P::spellAcronym("Ñ"), "ˈeɲe");
    EXPECT_EQ(SpanishG2P::spellAcronym("N\u0303"), "ˈeɲe");
    // The hyphen and the digit leave nothing to spell, even though É is a letter.
    EXPECT_EQ(SpanishG2P::spellAcronym("É-1"), "");
    EXPECT_EQ(SpanishG2P::spellAcronym(""), "");
}

TEST(SpanishWordPhonemizer, SyllablesOfAWord) {
    // There is one segment per letter; the h stays as an empty-phone segment, so the indices keep
    // matching the letters.
    std::vector<SpanishG2P::Segment> segments = SpanishG2P::letterSegments(U"ahora");
    ASSERT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[1].phone, "");  // the medial h stays, empty
    // The onset and coda hold segment indices: syllable 1 is "ho", whose onset is the h at index
    // 1.
    const auto syllables = SpanishG2P::syllabify(segments);
    ASSERT_TRUE(syllables.has_value());
    ASSERT_EQ(syllables->size(), 3u);
    EXPECT_EQ((*syllables)[1].onset, std::vector<std::size_t>{1});
    // a-ho-ra is stressed on the second syllable, index 1.
    EXPECT_EQ(SpanishG2P::stressedSyllableIndex("ahora", segments, *syllables), 1u);

    std::vector<SpanishG2P::Segment> cluster = SpanishG2P::letterSegments(U"obtener");
    const auto split = SpanishG2P::syllabify(cluster);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ((*split)[0].coda, std::vector<std::size_t>{1});  // "bt" is no onset

    std::vector<SpanishG2P::Segment> none = SpanishG2P::letterSegments(U"");
    // A word with no segments has no syllables, so the result is nullopt.
    EXPECT_FALSE(SpanishG2P::syllabify(none).has_value());
    // The diaeresis comes off a vowel, while a non-vowel such as ñ comes back unchanged.
    EXPECT_EQ(SpanishG2P::baseVowel(U'ü'), U'u');
    EXPECT_EQ(SpanishG2P::baseVowel(U'ñ'), U'ñ');
}

}  // namespace
}  // namespace sonaric
