#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/TTS/G2P/Romance/FrenchPhonology.hpp"

namespace sonaric {
namespace {

struct RuleCase {
    const char* word;
    const char* phonemes;
    const char* result;
};

void expectNormalized(const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " / " + c.phonemes);
        EXPECT_EQ(FrenchPhonology::normalizePhonemes(c.phonemes, c.word), c.result);
    }
}

TEST(FrenchNormalize, SymbolFormsAndDevoicing) {
    expectNormalized({
        {"", "gɥiʼ‿a", "ɡyia"},
        {"", "", ""},
        {"absent", "apsɑ̃", "absɑ̃"},
        {"obscur", "ɔpskyʁ", "ɔbskyʁ"},  // the first p before a voiceless consonant only
        {"apte", "apt", "apt"},          // no written b
    });
}

TEST(FrenchNormalize, RestoredSchwa) {
    expectNormalized({
        {"petit", "pti", "pəti"},
        {"presse", "pʁɛs", "pʁɛs"},  // c[1] is r
        {"venir", "vniʁ", "vəniʁ"},
        {"premier", "pʁmje", "pʁmje"},  // c[1] is r
        {"selle", "sl", "sl"},          // doubled letter after the e
        {"de", "dt", "dt"},             // two letters only
        {"ses", "sz", "sz"},            // c[2] is s
        {"le", "l", "l"},
        {"demain", "dlm", "dlm"},  // ʁ, l or j in second place blocks
        {"retard", "ʁtaʁ", "ʁətaʁ"},
    });
}

TEST(FrenchNormalize, OpenEBeforeDoubledConsonant) {
    expectNormalized({
        {"belle", "bel", "bɛl"},
        {"terre", "teʁ", "tɛʁ"},
        {"gentille", "ʒɑ̃til", "ʒɑ̃til"},
        {"messe", "mes", "mɛs"},
    });
}

TEST(FrenchNormalize, MidVowels) {
    expectNormalized({
        {"", "œʁœ", "øʁœ"},          // before the stressed vowel
        {"", "bœf", "bœf"},          // stressed, f follows
        {"neutre", "nœtʁ", "nøtʁ"},  // stressed, t follows, no œ written
        {"œuvre", "œvʁ", "œvʁ"},     // the word has œ
        {"", "œ̃ba", "œ̃ba"},          // nasal
        {"", "mɔtɛl", "motɛl"},      // open syllable before the stress
        {"", "pɔstal", "pɔstal"},    // closed syllable
        {"", "pɔʁta", "pɔʁta"},      // ʁt: closed
        {"", "pɔtʁa", "potʁa"},      // t then ʁ is an onset
        {"comme", "kɔmɛ", "kɔmɛ"},   // written doubled consonant after o
        {"", "bɔ̃ʒuʁ", "bɔ̃ʒuʁ"},      // nasal ɔ stays
        {"", "bɔ", "bɔ"},            // the stressed vowel itself
    });
}

TEST(FrenchNormalize, SchwaDeletionAndPalatals) {
    expectNormalized({
        {"samedi", "samədi", "samdi"},
        {"", "ləve", "ləve"},  // needs a vowel two back
        {"", "aməə", "aməə"},  // too short
        {"", "aɲo", "anjo"},
        {"", "aɲ", "anj"},
        {"", "iɲ", "iɲ"},  // a final ɲ after i stays
        {"", "ɲaɲ", "njanj"},
        {"", "tʁija", "tʁia"},
        {"", "plijɔ", "pliɔ"},
        {"", "ʁija", "ʁija"},  // no obstruent before the liquid
    });
}

TEST(FrenchNormalize, LongVowel) {
    expectNormalized({
        {"côte", "kot", "koːt"},
        {"sûr", "syʁ", "syːʁ"},
        {"tôt", "to", "toː"},
        {"hôtel", "otɛl", "otɛl"},  // a vowel letter follows
        {"fûtes", "fyt", "fyːt"},
        {"", "kot", "kot"},
    });
}

TEST(FrenchLiaison, Rules) {
    const std::vector<RuleCase> cases = {
        {"les", "le", "lez"},
        {"six", "sis", "siz"},
        {"dix", "dˈis", "dˈiz"},
        {"neuf", "nœf", "nœv"},
        {"avis", "avi", "avi"},
        {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},
        {"bon", "bɔ̃", "bɔ̃n"},
        {"bon", "bˈɔ̃", "bˈɔ̃n"},
        {"trop", "tʁo", "tʁop"},
        {"beaucoup", "boku", "bokup"},
        {"parlent", "paʁl", "paʁlt"},
        {"nous", "nu", "nuz"},
        {"gros", "ɡʁo", "ɡʁoz"},
        {"plus", "plys", "plys"},   // a sounded s stays
        {"choses", "ʃoz", "ʃozz"},  // a sounded final and a written "es"
        {"rues", "ʁyˈ", "ʁyˈz"},    // marks are skipped
        {"aux", "o", "oz"},
        {"vus", "vy", "vy"},
        {"donne", "dɔn", "dɔn"},
        {"avion", "avjɔ̃", "avjɔ̃"},  // not a liaison word
        {"sept", "sɛt", "sɛt"},
        {"était", "etɛ", "etɛt"},
        {"savait", "savɛ", "savɛt"},
        {"chaud", "ʃo", "ʃo"},
        {"l'", "l", "l"},
        {"''", "ab", "ab"},
        {"les", "", ""},
        {"les", "ˈ", "ˈ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " / " + c.phonemes);
        EXPECT_EQ(FrenchPhonology::applyLiaison(c.word, c.phonemes), c.result);
    }
}

TEST(FrenchRules, CaptureGroups) {
    using V = std::vector<std::string>;
    EXPECT_EQ(FrenchPhonology::captureGroups("e(ll|ss|tt)", "belle tesse"), (V{"ll", "ss"}));
    EXPECT_EQ(FrenchPhonology::captureGroups("a(b)?", "a ab"), (V{"b"}));
    EXPECT_EQ(FrenchPhonology::captureGroups("(unclosed", "unclosed"), V{});
}

}  // namespace
}  // namespace sonaric
