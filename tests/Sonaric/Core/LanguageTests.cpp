#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/Language.hpp"
#include "Sonaric/Core/ScriptFilter.hpp"

using sonaric::Language;
using sonaric::Script;

TEST(Language, CodesAndScriptsInDeclarationOrder) {
    const char* codes[] = {"en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
                           "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"};
    ASSERT_EQ(sonaric::languageAllCases.size(), 28u);
    for (std::size_t i = 0; i < 28; ++i) {
        const Language language = sonaric::languageAllCases[i];
        EXPECT_EQ(sonaric::rawValue(language), codes[i]);
        EXPECT_EQ(sonaric::languageFromRawValue(codes[i]), language);
        const Script expected = i < 22 ? Script::latin : i < 27 ? Script::cyrillic : Script::greek;
        EXPECT_EQ(sonaric::script(language), expected) << codes[i];
    }
    EXPECT_EQ(sonaric::languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(sonaric::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(sonaric::languageFromRawValue("el"), Language::greek);
}

TEST(Language, OnlyTheExactCodeNamesALanguage) {
    for (const char* raw : {"EN", "En", "en-US", "en_US", "eng", "", " en", "gr"})
        EXPECT_FALSE(sonaric::languageFromRawValue(raw).has_value()) << raw;
}

TEST(ScriptTests, ScalarSetsOfTheThreeScripts) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;  // whether the text fits each script
    };
    const Case cases[] = {
        {"", true, true, true},
        {"caf\u00e9", true, false, false},
        {"\u03a9", false, false, true},  // Ω
        {"ABC", true, false, false},
        {"abc", true, false, false},
        {"123!", true, true, true},
        {" @[`{~\x7f", true, true, true},  // edges of the shared ASCII ranges
        {"\u00a0\u024f", true, false, false},
        {"\u0301", true, false, true},  // combining acute: Latin and Greek sets
        {"\u0370", false, false, true},
        {"\u1e00\u1eff", true, false, false},
        {"\u1f00\u1fff", false, false, true},
        {"\u041f\u0440\u0438\u0432\u0435\u0442", false, true, false},  // Привет
        {"\u0400\u04ff", false, true, false},
        {"\u0500", false, false, false},
        {"\u1e00\u1f00", false, false, false},
        {"\t", false, false, false},  // control characters fit no script
        {"\u0085", false, false, false},
        {"a\u0080", false, false, false},
        {"\u4e2d", false, false, false},
        {"\xff", false, false, false},  // ill-formed byte reads as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!sonaric::textHasNonLatinScalar(c.text), c.latin) << c.text;
        EXPECT_EQ(!sonaric::textHasNonCyrillicScalar(c.text), c.cyrillic) << c.text;
        EXPECT_EQ(!sonaric::textHasNonGreekScalar(c.text), c.greek) << c.text;
        EXPECT_EQ(sonaric::textHasScalarOutside(c.text, Script::latin), !c.latin);
        EXPECT_EQ(sonaric::textHasScalarOutside(c.text, Script::cyrillic), !c.cyrillic);
        EXPECT_EQ(sonaric::textHasScalarOutside(c.text, Script::greek), !c.greek);
    }
}

TEST(ScriptTests, WordStartMarkersAreIgnored) {
    EXPECT_TRUE(sonaric::pieceFitsScript("\u2581", Script::cyrillic));
    EXPECT_TRUE(sonaric::pieceFitsScript("\u2581\u2581", Script::greek));
    EXPECT_TRUE(sonaric::pieceFitsScript("\u2581\u041f\u0440\u0438", Script::cyrillic));
    EXPECT_FALSE(sonaric::pieceFitsScript("\u2581\u041f\u0440\u0438", Script::latin));
    EXPECT_TRUE(sonaric::pieceFitsScript("a\u2581b", Script::latin));
    // The marker itself is no Latin scalar: without removal it would not fit.
    EXPECT_TRUE(sonaric::textHasNonLatinScalar("\u2581"));
}

namespace {

using Vocabulary = std::unordered_map<std::int64_t, std::string>;

std::optional<sonaric::ScriptCandidate> pick(std::vector<std::int64_t> ids, std::vector<float> logits,
                                             const Vocabulary& vocabulary, Script script) {
    return sonaric::pickTokenForScript(ids, logits, vocabulary, script);
}

}  // namespace

TEST(PickTokenForScript, BestFittingCandidateWithItsSoftmaxOverAllLogits) {
    const Vocabulary vocabulary = {{10, "\u2581the"}, {11, "\u2581of"}, {12, "\u2581\u0438"}};
    const auto picked = pick({10, 11, 12}, {2, 1, 0}, vocabulary, Script::cyrillic);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->tokenId, 12);
    const float expected = std::exp(-2.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f));
    EXPECT_FLOAT_EQ(picked->probability, expected);
    EXPECT_NEAR(picked->probability, 0.090, 0.0005);

    const auto latin = pick({12, 10, 11}, {3, 1, 2}, vocabulary, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->tokenId, 11);
}

TEST(PickTokenForScript, CandidatesThatDoNotQualify) {
    const Vocabulary latinOnly = {{1, "\u2581hello"}, {2, "world"}};
    EXPECT_FALSE(pick({1, 2}, {1, 2}, latinOnly, Script::cyrillic));
    // A piece that is empty after marker removal, or only digits and punctuation, fits Cyrillic.
    const Vocabulary mixed = {{1, "\u2581hello"}, {2, "\u2581"}, {3, "42,"}};
    EXPECT_EQ(pick({1, 2, 3}, {5, 1, 2}, mixed, Script::cyrillic)->tokenId, 3);
    // Ids missing from the vocabulary are never picked, whatever their logit.
    EXPECT_EQ(pick({99, 1}, {10, 0}, latinOnly, Script::latin)->tokenId, 1);
    EXPECT_FALSE(pick({99}, {10}, latinOnly, Script::latin));
    EXPECT_FALSE(pick({1, 2}, {1, 2}, Vocabulary{}, Script::latin));
    EXPECT_FALSE(pick({}, {}, latinOnly, Script::latin));
    EXPECT_FALSE(pick({1, 2}, {}, latinOnly, Script::latin));
}

TEST(PickTokenForScript, TiesAndLengthMismatch) {
    const Vocabulary vocabulary = {{1, "a"}, {2, "b"}, {3, "c"}};
    EXPECT_EQ(pick({1, 2, 3}, {4, 4, 1}, vocabulary, Script::latin)->tokenId, 1);
    // Only the first n = number of logits candidates count; the third id has no logit.
    const auto picked = pick({1, 2, 3}, {0, 1}, vocabulary, Script::latin);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->tokenId, 2);
    EXPECT_FLOAT_EQ(picked->probability, 1.0f / (std::exp(-1.0f) + 1.0f));
    // More logits than ids: the extra logits take no part in the softmax either.
    EXPECT_FLOAT_EQ(pick({1}, {0, 100}, vocabulary, Script::latin)->probability, 1.0f);
}

TEST(PickTokenForScript, NonFiniteLogits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Vocabulary vocabulary = {{1, "a"}, {2, "b"}, {3, "c"}};
    // A NaN logit never replaces the kept candidate...
    auto picked = pick({1, 2}, {0, nan}, vocabulary, Script::latin);
    EXPECT_EQ(picked->tokenId, 1);
    EXPECT_EQ(picked->probability, 0.0f);  // the sum is NaN
    // ...and a first kept NaN is never replaced; the maximum is NaN, so the probability is 0.
    picked = pick({1, 2}, {nan, 5}, vocabulary, Script::latin);
    EXPECT_EQ(picked->tokenId, 1);
    EXPECT_EQ(picked->probability, 0.0f);
    // An infinite maximum gives probability 0.
    picked = pick({1, 2}, {inf, 1}, vocabulary, Script::latin);
    EXPECT_EQ(picked->tokenId, 1);
    EXPECT_EQ(picked->probability, 0.0f);
    // A -inf logit takes part with weight 0.
    picked = pick({1, 2}, {-inf, 0}, vocabulary, Script::latin);
    EXPECT_EQ(picked->tokenId, 2);
    EXPECT_EQ(picked->probability, 1.0f);
    picked = pick({1, 2}, {-inf, -inf}, vocabulary, Script::latin);
    EXPECT_EQ(picked->tokenId, 1);
    EXPECT_EQ(picked->probability, 0.0f);
}
