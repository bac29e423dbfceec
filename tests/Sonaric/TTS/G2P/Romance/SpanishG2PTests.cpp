/*
 * Tests whole-text Spanish phonemization. The cases cover function-word stress that depends on
 * what follows, allophones chosen across word boundaries, acronym spelling, punctuation mapping
 * and spacing, texts with nothing to pronounce, Unicode composition and lexicon overrides. Lower
 * stages (tokenize, isAcronym, joinPieces, applyAllophones and the fast character splitter) are
 * also checked directly, the splitter against the platform's own segmentation. The last test feeds
 * verbalised numbers into phonemize.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2PDetail.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace sonaric {
namespace {

struct TextCase {
    const char* text;
    const char* phonemes;
};

// By default the cases use the shared empty lexicon, so only the rules decide the output.
void expectTexts(const std::vector<TextCase>& cases, const KokoroAneLexicon& lexicon = KokoroAneLexicon::empty()) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SpanishG2P::phonemize(c.text, lexicon), c.phonemes);
    }
}

TEST(SpanishG2P, FunctionWordStress) {
    // A function word stays unstressed before another word but takes ˈ before punctuation or at
    // the end, while para before a word gets ˌ. y and o stay unmarked even where de and la would
    // be stressed.
    expectTexts({{"El perro de la casa", "el pˈero ðe la kˈasa"},
                 {"para.", "pˈaɾa."},
                 {"para ti", "pˌaɾa tˈi"},
                 {"dame la", "dˈame lˈa"},
                 {"Ana y Luis.", "ˈana i lwˈis."},
                 {"O sea", "o sˈea"},
                 {"A", "ˈa"},
                 {"y", "i"},
                 {"de, la", "dˈe, lˈa"}});
}

TEST(SpanishG2P, AllophonesAcrossWords) {
    // The last phone of one word shapes the first phone of the next: n becomes m before b and ŋ
    // before ɡ, and b after the vowel of la becomes β. In "tengo 3 gatos" the digit is dropped, so
    // gatos follows the o of tengo.
    expectTexts({{"un beso", "ˈum bˈeso"},
                 {"en bici", "em bˈiθi"},
                 {"un gato", "ˈuŋ ɡˈato"},
                 {"con ganas", "koŋ ɡˈanas"},
                 {"usted es", "ustˈeð ˈes"},
                 {"el dedo", "el ðˈeðo"},
                 {"algo", "ˈalɣo"},
                 {"hablar", "aβlˈaɾ"},
                 {"en Madrid", "en maðɾˈid"},
                 {"el obtener", "el ˌobtenˈeɾ"},
                 {"apto", "ˈapːto"},
                 {"la vaca", "la βˈaka"},
                 {"tengo 3 gatos", "tˈɛŋɡo ɣˈatos"},
                 // A pause mark protects the next word's first phone and stops the assimilation.
                 {"un, beso", "ˈun, bˈeso"},
                 {"Dígame—¿dónde?", "dˈiɣame — ¿dˈonde?"}});
}

TEST(SpanishG2P, AcronymsAndPunctuation) {
    // BBC and X are spelled out, while EEUU and ONU are read as words. The guillemets come out as
    // curly quotes, the slash gets spaces, and an apostrophe or underscore splits words.
    expectTexts({{"la BBC", "la βˌeβˌeθˈe"},
                 {"EEUU", "eˈeʊu"},
                 {"la ONU", "la ˈonu"},
                 {"X", "ˈekis"},
                 {"Hola, ¿qué tal?", "ˈola, ¿kˈe tˈal?"},
                 {"«Hola»", "“ˈola”"},
                 {"¡Ya! (sí)", "¡ʝˈa! (sˈi)"},
                 {"l'amor", "l amˈoɾ"},
                 {"dos/tres", "dˈos / tɾˈes"},
                 {"mi_casa", "mi kˈasa"}});
}

TEST(SpanishG2P, TextsWithoutPhones) {
    // Digits, including Arabic-Indic ones, vanish without verbalisation, while a lone punctuation
    // mark is kept.
    expectTexts({{"", ""}, {"3 4", ""}, {"  12  ", ""}, {"?", "?"}, {"\u0661\u0662", ""}});
    // A word whose letters all fall outside the alphabet leaves an empty piece, and the context.
    expectTexts({{"la 中文 vaca", "la  βˈaka"}});
}

TEST(SpanishG2P, DecomposedInputGivesTheComposedResult) {
    // Called without a lexicon.
    const std::string composed = SpanishG2P::phonemize("¿Dónde está el niño? ¡Mañana!");
    EXPECT_EQ(composed, "¿dˈonde estˈa el nˈiɲo? ¡maɲˈana!");
    EXPECT_EQ(SpanishG2P::phonemize("¿Do\u0301nde esta\u0301 el nin\u0303o? ¡Man\u0303ana!"), composed);
}

TEST(SpanishG2P, LexiconEntries) {
    KokoroAneLexicon lexicon;
    // The upper-case DE makes it plain that a lexicon value is copied as written.
    lexicon.lower = {{"vaso", "bˈaso"}, {"de", "DE"}, {"pizza", "pˈitsa"}, {"vacío", ""}};
    expectTexts(
        {// The first phone still follows the allophone rules, the rest is verbatim.
         {"la vaso", "la βˈaso"},
         {"el pizza", "el pˈitsa"},
         // As a function word before another word, "de" ignores the lexicon; at the end it is primary.
         {"de casa", "de kˈasa"},
         {"casa de", "kˈasa DE"},
         // An empty entry is a hit: an empty piece that leaves the context as it was.
         {"la vacío vaso", "la  βˈaso"}},
        lexicon);
}

TEST(SpanishG2P, TokensItemsAndJoining) {
    // The digit and the underscore produce no tokens; punctuation tokens carry a false word flag.
    const std::vector<SpanishG2P::Token> tokens = SpanishG2P::tokenize("Hola, 3 mundo_¿sí?");
    const std::vector<std::pair<std::string, bool>> expected{{"Hola", true}, {",", false}, {"mundo", true},
                                                             {"¿", false},   {"sí", true}, {"?", false}};
    ASSERT_EQ(tokens.size(), expected.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].text, expected[i].first);
        EXPECT_EQ(tokens[i].isWord, expected[i].second);
    }
    // Up to five consonant letters pass, Ñ among them; vowels, mixed case, digits and six letters
    // are refused.
    for (const char* acronym : {"BBC", "PSC", "X", "ÑB", "BCDFG"})
        EXPECT_TRUE(SpanishG2P::isAcronym(acronym)) << acronym;
    for (const char* word : {"ONU", "OTAN", "EEUU", "A", "Y", "BCDFGH", "Bbc", "bbc", "B1", "ÉB", ""})
        EXPECT_FALSE(SpanishG2P::isAcronym(word)) << word;

    // Opening marks attach to the next piece and closing marks to the previous one, while the dash
    // gets a space on each side. An empty word still gets its separators, hence the two spaces.
    EXPECT_EQ(SpanishG2P::joinPieces({{false, "¿"}, {true, "a"}, {false, "—"}, {true, "b"}, {false, "?"}}), "¿a — b?");
    EXPECT_EQ(SpanishG2P::joinPieces({{true, "a"}, {true, ""}, {true, "b"}}), "a  b");
    // With no previous phone, the initial d stays a stop, and the stress mark is stepped over.
    // After a vowel the initial d or b becomes a fricative, as both cases with U'a' show.
    EXPECT_EQ(SpanishG2P::applyAllophones("ˈdedo", std::nullopt, false), "ˈdeðo");
    EXPECT_EQ(SpanishG2P::applyAllophones("dedo", U'a', true), "ðedo");
    EXPECT_EQ(SpanishG2P::applyAllophones("bn", U'a', false), "βn");
}

TEST(SpanishG2P, CharactersMatchThePlatformsSegmentation) {
    // The quick path for scalars below U+0300 must cut exactly where the platform does, also next
    // to combining marks, CR LF, a prepended mark, emoji sequences, flags and ill-formed bytes.
    const char* texts[] = {"",
                           "a",
                           "cafe\u0301 y ni\u00F1o",
                           "e\u0301\u0301x",
                           "a\r\nb\r\r\n\n",
                           "\u0600ab \u0600 c",
                           "x\U0001F469\u200D\U0001F4BB y",
                           "\U0001F1EA\U0001F1F8\U0001F1F2\u00E9",
                           "\u00A9\u200D\u00AE",
                           "ab\xFF\xC3" "c\xCC",
                           "\u0301start",
                           "\u00BFqu\u00E9\u2014s\u00ED\u2026"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Both splitters return views into text; they are copied to strings so that only the cut
        // points are compared.
        const std::vector<std::string_view> quick = SpanishG2P::detail::characters(text);
        const std::vector<std::string_view> platform = platform::Unicode::characters(text);
        EXPECT_EQ(std::vector<std::string>(quick.begin(), quick.end()),
                  std::vector<std::string>(platform.begin(), platform.end()));
    }
}

TEST(SpanishG2P, VerbalisedTextThroughTheFrontEnd) {
    // Numbers must be verbalised before phonemize, since it drops digits.
    const std::string verbalized = verbalizeRomanceNumbers("Tengo 21 gatos y 1.000 perros.", false);
    EXPECT_EQ(verbalized, "Tengo veintiún gatos y mil perros.");
    EXPECT_EQ(SpanishG2P::phonemize(verbalized), "tˈɛŋɡo βAntjˈuŋ ɡˈatos i mˈil pˈeros.");
}

}  // namespace
}  // namespace sonaric
