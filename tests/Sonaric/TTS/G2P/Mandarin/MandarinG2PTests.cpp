// The g2pW polyphone model (scripted networks and a tiny real bundle through the executor) and the
// Mandarin pipeline: folding, longest phrase, the custom lexicon first, polyphone targets and their
// overrides, sandhi stretches, erhua and the Hanzi test.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "tests/Sonaric/TTS/G2P/Mandarin/MandarinTestAssets.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace mandarin_pipeline_tests {

using namespace sonaric;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
using Chars = std::vector<std::string_view>;

// ---- Fixtures

// A g2pW network whose logits are chosen by the caller for each target position; it records the
// positions it was asked about.
struct ScriptedG2pw {
    // Target positions in call order, one for each network run, so a target given twice appears
    // twice.
    std::vector<std::int32_t> positions;
    std::function<std::shared_ptr<coreml::MLMultiArray>(std::int32_t position)> answer;
    // Changing this name leaves the model's expected logits output missing.
    std::string outputName = "logits";

    // Describes a network with three int32 inputs of shape 1 by length, a one-element target
    // position and a six-float output. Each prediction records the target position and returns the
    // caller's answer for it.
    std::shared_ptr<coreml::MLModel> model(std::int64_t length) {
        const auto row = [&](const char* name) {
            return ct::arrayFeature(name, MLMultiArrayDataType::Int32, {1, length});
        };
        return ct::makeScriptedModel(
            ct::describe({row("input_ids"), row("attention_mask"), row("token_type_ids"),
                          ct::arrayFeature("target_position", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature(outputName, MLMultiArrayDataType::Float32, {6})}),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                const auto position = static_cast<std::int32_t>(ct::values(*in.multiArray("target_position"))[0]);
                positions.push_back(position);
                return ct::ScriptOutputs{{outputName, answer(position)}};
            });
    }
};

// The vocabulary has the four special tokens at ids 0 to 3 and four characters at ids 4 to 7; no
// other character is in it.
MandarinBertTokenizer tinyTokenizer() {
    return MandarinBertTokenizer({{"[PAD]", 0},
                                  {"[UNK]", 1},
                                  {"[CLS]", 2},
                                  {"[SEP]", 3},
                                  {"\u884c", 4},
                                  {"\u957f", 5},
                                  {"\u4e2d", 6},
                                  {"\u4e86", 7}});
}

// The model's maximum length, 8 by default, also sizes the scripted network's inputs.
std::shared_ptr<MandarinG2pwModel> scriptedModel(ScriptedG2pw& script, std::int64_t length = 8) {
    return std::make_shared<MandarinG2pwModel>(script.model(length), tinyTokenizer(),
                                               MandarinPolyphoneCatalog(mandarintest::tinyCatalogText()), length);
}

std::shared_ptr<coreml::MLMultiArray> logits(std::vector<float> values) {
    return ct::floatArray({static_cast<std::int64_t>(values.size())}, values);
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Labels of the tiny catalogue: 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ (行's candidates in file order: 2, 3).
const std::string hang2 = "\u310f\u3124\u02ca";
const std::string xing2 = "\u3112\u3127\u3125\u02ca";

// ---- Disambiguation

TEST(MandarinG2pwModel, EmptyTargetsRunNothing) {
    ScriptedG2pw script;
    script.answer = [](std::int32_t) { return logits({0, 0, 0, 0, 0, 0}); };
    // No targets means no network run and an empty map.
    EXPECT_TRUE(scriptedModel(script)->disambiguate({"\u884c"}, {}).empty());
    EXPECT_TRUE(script.positions.empty());
}

TEST(MandarinG2pwModel, PicksTheBestCandidateStrictlyAmongValidLogits) {
    struct Case {
        std::vector<float> scores;
        std::string expected;
    };
    // Logits are indexed by label, and only 行's candidate indices 2 and 3 count. The earlier
    // candidate wins a tie, and NaN or an index past the end of the array is never chosen. When
    // neither candidate qualifies, the first one stands, and -1 beats negative infinity.
    const std::vector<Case> cases{
        {{9, 9, 1, 3, 9, 9}, xing2},      // non-candidates never win
        {{0, 0, 2, 2, 0, 0}, hang2},      // a tie: the earlier candidate
        {{0, 0, nan, 1, 0, 0}, xing2},    // NaN never wins
        {{0, 0, nan, nan, 0, 0}, hang2},  // nothing qualifies: the first candidate stands
        {{0, 0, -5}, hang2},              // candidate 3 lies beyond the logits and is ignored
        {{0, 0}, hang2},                  // no candidate inside the logits
        {{0, 0, -std::numeric_limits<float>::infinity(), -1}, xing2},
    };
    for (const auto& c : cases) {
        ScriptedG2pw script;
        script.answer = [&](std::int32_t) { return logits(c.scores); };
        const auto result = scriptedModel(script)->disambiguate({"\u4e2d", "\u884c"}, {1});
        EXPECT_EQ(result, (std::map<std::int64_t, std::string>{{1, c.expected}}));
        EXPECT_EQ(script.positions, (std::vector<std::int32_t>{2}));  // [CLS] 中 行: token 2
    }
}

TEST(MandarinG2pwModel, TargetsOutOfRangeOrOutsideTheCatalogueGetNoEntryAndNoRun) {
    ScriptedG2pw script;
    script.answer = [](std::int32_t) { return logits({0, 0, 1, 0, 0, 0}); };
    // 600 characters with 行 at 5, 510 and 599: only 5 is encoded; 中 (0) has no catalogue line.
    std::vector<std::string_view> chars(600, "\u4e2d");
    chars[5] = chars[510] = chars[599] = "\u884c";
    const auto model = scriptedModel(script, 512);
    const auto result = model->disambiguate(chars, {-1, 0, 5, 510, 599, 600, 5});
    // Target 5 is token 6 after [CLS]. -1 and 600 lie outside the 600 characters and run nothing.
    // The duplicate 5 lands in the same single map entry.
    EXPECT_EQ(result, (std::map<std::int64_t, std::string>{{5, hang2}}));
    // A target given twice runs twice.
    EXPECT_EQ(script.positions, (std::vector<std::int32_t>{6, 6}));
}

TEST(MandarinG2pwModel, LogitsOfAnyElementTypeAreReadInLogicalOrder) {
    ScriptedG2pw script;
    // Half-precision logits of shape 1 by 1 by 6 are read in order, so index 2 with 0.5 beats 0.25
    // and gives hang2.
    script.answer = [](std::int32_t) { return ct::halfArray({1, 1, 6}, {0, 0, 0.5f, 0.25f, 0, 0}); };
    EXPECT_EQ(scriptedModel(script)->disambiguate({"\u884c"}, {0}).at(0), hang2);
}

TEST(MandarinG2pwModel, AMissingLogitsOutputOrAFailingPredictionEndsTheCall) {
    ScriptedG2pw missing;
    // The network answers under another name, so the call fails with missingOutput and a message
    // naming the expected output.
    missing.outputName = "scores";
    missing.answer = [](std::int32_t) { return logits({0, 0, 0, 0, 0, 0}); };
    try {
        scriptedModel(missing)->disambiguate({"\u884c"}, {0});
        ADD_FAILURE() << "no error";
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.errorCase(), MandarinG2pwModel::InferenceError::Case::missingOutput);
        EXPECT_EQ(error.errorDescription(), "g2pW model output 'logits' is missing");
    }
    ScriptedG2pw failing;
    // The second target, at token 2, throws. The positions show that the first target ran before
    // it and that the error escapes the call.
    failing.answer = [](std::int32_t position) -> std::shared_ptr<coreml::MLMultiArray> {
        if (position == 2) throw std::runtime_error("network fault");
        return logits({0, 0, 0, 1, 0, 0});
    };
    EXPECT_THROW(scriptedModel(failing)->disambiguate({"\u884c", "\u884c"}, {0, 1}), std::exception);
    EXPECT_EQ(failing.positions, (std::vector<std::int32_t>{1, 2}));
}

TEST(MandarinG2pwModel, ATinyRealBundleRunsThroughTheExecutor) {
    sonaric::testing::TemporaryDirectory directory;
    // Writes a compiled model, a vocabulary and a catalogue for a maximum of 16 tokens.
    mandarintest::writeTinyG2pwAssets(directory.path(), 16);
    const auto model = std::make_shared<MandarinG2pwModel>(
        coreml::MLModel::load(directory.path() / "g2pw.mlmodelc"),
        MandarinBertTokenizer::load(directory.path() / "vocab.txt"),
        MandarinPolyphoneCatalog::load(directory.path() / "POLYPHONIC_CHARS.txt"), 16);
    const auto result = model->disambiguate({"\u884c", "\u957f", "\u4e86", "\u4e2d"}, {0, 1, 2, 3});
    // 中 at index 3 gets no entry, because it has no catalogue line.
    EXPECT_EQ(result,
              (std::map<std::int64_t, std::string>{{0, xing2}, {1, "\u3114\u3124\u02ca"}, {2, "\u310c\u311c\u02d9"}}));
}

// ---- Pipeline

std::string enc(const char* base, std::int64_t tone, bool erhua = false) {
    // Encodes a syllable to the bopomofo form the pipeline emits. Tests pass it only syllables
    // that encode.
    return MandarinBopomofoMap::encode(base, tone, erhua).value();
}

MandarinPinyinDict testDict() {
    using mandarintest::phraseRecord;
    using mandarintest::singleRecord;
    // Single-character readings are keyed by code point, and the first reading listed is the
    // default for polyphones such as 行, 长, 了 and 还. One character reads only ng, and another has
    // no reading at all.
    const std::string singles = singleRecord(0x4E2D, {"zh\u014Dng"}) + singleRecord(0x56FD, {"gu\u00F3"}) +
                                singleRecord(0x4EBA, {"r\u00E9n"}) + singleRecord(0x4F60, {"n\u01D0"}) +
                                singleRecord(0x597D, {"h\u01CEo"}) + singleRecord(0x884C, {"x\u00EDng", "h\u00E1ng"}) +
                                singleRecord(0x957F, {"zh\u01CEng", "ch\u00E1ng"}) +
                                singleRecord(0x4E86, {"le", "li\u01CEo"}) + singleRecord(0x5F88, {"h\u011Bn"}) +
                                singleRecord(0x513F, {"\u00E9r"}) + singleRecord(0x70B9, {"di\u01CEn"}) +
                                singleRecord(0x8FD8, {"h\u00E1i", "hu\u00E1n"}) + singleRecord(0x5973, {"n\u01DA"}) +
                                singleRecord(0x7A7A, {"ng"}) + singleRecord(0x7A7B, {});
    // In the phrase readings, 中国 reads zhòng while 中国人 reads zhōng. 好 is a one-character phrase
    // that lookup never uses.
    const std::string phrases = phraseRecord("\u4E2D\u56FD", {"zh\u00F2ng", "gu\u00F3"}) +
                                phraseRecord("\u4E2D\u56FD\u4EBA", {"zh\u014Dng", "gu\u00F3", "r\u00E9n"}) +
                                phraseRecord("\u4F60\u597D", {"n\u01D0", "h\u01CEo"}) +
                                phraseRecord("\u597D", {"h\u00E0o"}) +
                                phraseRecord("\u5973\u513F", {"n\u01DA", "\u00E9r"});
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(phrases), MandarinPinyinDict::parseSingles(singles));
}

std::string failure(const MandarinG2P& g2p, const std::string& text) {
    try {
        g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        // Returns the whole description, not just the first text.
        return error.errorDescription();
    }
    return "(no error)";
}

TEST(MandarinG2P, FoldsPunctuationAndWhitespace) {
    // Runs of whitespace fold to one space and both ends are trimmed. Fullwidth punctuation
    // becomes ASCII, and corner brackets become curly quotes.
    EXPECT_EQ(MandarinG2P::foldPunctuation("  \u4E2D  \u56FD\t\u4EBA\n\u597D  "), "\u4E2D \u56FD \u4EBA \u597D");
    EXPECT_EQ(MandarinG2P::foldPunctuation("\u3002\uFF01\uFF1F\uFF1B\uFF1A\uFF08\uFF09\uFF0F\u3001\uFF0C"),
              ".!?;:()/,,");
    EXPECT_EQ(MandarinG2P::foldPunctuation("\u300C\u300E\u300D\u300F"), "\u201C\u201C\u201D\u201D");
    const MandarinG2P g2p(testDict());
    // Spaces survive into the output between syllables, because each space-separated piece is
    // rendered as its own word.
    EXPECT_EQ(g2p.phonemize("\u4E2D  \u56FD\t\u4EBA\n\u5F88"),
              enc("zhong", 1) + " " + enc("guo", 2) + " " + enc("ren", 2) + " " + enc("hen", 3));
    // Input that folds to nothing fails, and the message says so.
    EXPECT_NE(failure(g2p, " \t\n\u3000").find("(empty input)"), std::string::npos);
}

TEST(MandarinG2P, LatinTextAccentsAndEmojiPassThrough) {
    const MandarinG2P g2p(testDict());
    EXPECT_EQ(g2p.phonemize("hello world"), "hello world");
    EXPECT_EQ(g2p.phonemize("caf\u00E9 \U0001F600"), "caf\u00E9 \U0001F600");
    // A character without a reading is carried through as literal text.
    EXPECT_EQ(g2p.phonemize("\u7A7B\u4EBA"), "\u7A7B" + enc("ren", 2));
}

TEST(MandarinG2P, WordsAreSeparatedOnlyByPunctuationAndSandhiSpansAStretch) {
    const MandarinG2P g2p(testDict());
    // The fullwidth comma folds to a comma and ends the stretch. 中国人 stays zhong1 guo2 ren2, while
    // in 你好 (ni3 hao3) the first third tone becomes second.
    EXPECT_EQ(g2p.phonemize("\u4E2D\u56FD\u4EBA\uFF0C\u4F60\u597D"),
              enc("zhong", 1) + enc("guo", 2) + enc("ren", 2) + "," + enc("ni", 2) + enc("hao", 3));
}

TEST(MandarinG2P, TheLongestPhraseWinsAndASingleCharacterIsNoPhrase) {
    const MandarinG2P g2p(testDict());
    // 中国人 (zhōng) beats 中国 (zhòng); 中国 alone reads zhòng.
    EXPECT_EQ(g2p.phonemize("\u4E2D\u56FD\u4EBA"), enc("zhong", 1) + enc("guo", 2) + enc("ren", 2));
    EXPECT_EQ(g2p.phonemize("\u4E2D\u56FD"), enc("zhong", 4) + enc("guo", 2));
    // The one-character phrase 好 (hào) is never consulted: hǎo with sandhi before hěn.
    EXPECT_EQ(g2p.phonemize("\u597D\u5F88"), enc("hao", 2) + enc("hen", 3));
}

TEST(MandarinG2P, TheCustomLexiconComesFirstAndJoinsTheStretch) {
    MandarinG2P g2p(testDict());
    // The map form parses the entries: pinyin tokens for 中国, and for 人 two bopomofo tokens that
    // are joined in the output.
    g2p.setCustomLexicon(MandarinCustomLexicon(std::map<std::string, std::vector<std::string>>{
        {"\u4E2D\u56FD", {"zhong3", "guo3"}}, {"\u4EBA", {"@\u3116\u3123", "@2"}}}));
    // 你 before the entry is read first; ni3 zhong3 guo3 form one third-tone run; 人 takes the
    // bopomofo entry as literal text.
    EXPECT_EQ(g2p.phonemize("\u4F60\u4E2D\u56FD\u4EBA"), enc("ni", 2) + enc("zhong", 2) + enc("guo", 3) +
                                                             "\u3116\u3123"
                                                             "2");
}

TEST(MandarinG2P, PolyphonesTakeTheModelsReadingOrTheirFirstDictionaryReading) {
    // Captures log records while it is alive, so the warning from the failing model below can be
    // read.
    platform::logging::CaptureSink log;
    const auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& r : log.records())
            if (r.category == "MandarinG2P") out.push_back(r.message);
        return out;
    };
    // 你长好: without a model 长 reads zhǎng and the three third tones form one run.
    EXPECT_EQ(MandarinG2P(testDict()).phonemize("\u4F60\u957F\u597D"), enc("ni", 2) + enc("zhang", 2) + enc("hao", 3));

    ScriptedG2pw script;
    // Index 4 has the highest logit.
    script.answer = [](std::int32_t) { return logits({0, 0, 0, 0, 5, 1}); };  // ㄓㄤˇ
    const MandarinG2P withModel(testDict(), std::nullopt, scriptedModel(script));
    // The override ends the stretch: 你 keeps its third tone, the label is written in digit form.
    EXPECT_EQ(withModel.phonemize("\u4F60\u957F\u597D"), enc("ni", 3) +
                                                             "\u3113\u3124"
                                                             "3" +
                                                             enc("hao", 3));
    // 长 is the only polyphone target, at token 2 after [CLS] and 你.
    EXPECT_EQ(script.positions, (std::vector<std::int32_t>{2}));

    // A polyphone the model has no answer for (no catalogue line) keeps its first reading.
    ScriptedG2pw none;
    none.answer = [](std::int32_t) { return logits({0, 0, 0, 0, 0, 0}); };
    EXPECT_EQ(MandarinG2P(testDict(), std::nullopt, scriptedModel(none)).phonemize("\u8FD8"), enc("hai", 2));
    EXPECT_TRUE(none.positions.empty());

    ScriptedG2pw failing;
    failing.answer = [](std::int32_t) -> std::shared_ptr<coreml::MLMultiArray> {
        throw std::runtime_error("network fault");
    };
    // The failing network's error is caught. The text falls back to the first dictionary reading
    // and the same sandhi as with no model, and exactly one warning is logged.
    EXPECT_EQ(MandarinG2P(testDict(), std::nullopt, scriptedModel(failing)).phonemize("\u4F60\u957F\u597D"),
              enc("ni", 2) + enc("zhang", 2) + enc("hao", 3));
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("g2pW disambiguation failed ("));
    EXPECT_TRUE(logged[0].ends_with(") \u2014 falling back to dict pick"));
}

TEST(MandarinG2P, SegmentedRunsKeepTheirCharacterPositionsForTargets) {
    // An HMM that makes every run one word: begin, then end (or middle) only.
    const double never = -1e10;
    // Zero emission scores for both characters leave the start and transition scores to decide;
    // never marks an impossible step.
    std::unordered_map<std::string, std::vector<double>> emit{{"\u4F60", {0, 0, 0, 0}}, {"\u884C", {0, 0, 0, 0}}};
    MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        std::vector<double>{0, never, never, never},
        std::vector<std::vector<double>>{
            {never, never, 0, never}, {never, 0, 0, never}, {0, never, never, never}, {0, never, never, never}},
        emit));
    ScriptedG2pw script;
    script.answer = [](std::int32_t) { return logits({0, 0, 2, 1, 0, 0}); };
    const MandarinG2P g2p(testDict(), hmm, scriptedModel(script));
    EXPECT_TRUE(g2p.hasJiebaHmm());
    // The ASCII letters pass through. Target positions count characters of the whole text, not of
    // the segmented run, so 行 at character 3 is token 4. Its label at index 2 is written in digit
    // form and ends the stretch, so 你 stays third tone.
    EXPECT_EQ(g2p.phonemize("ab\u4F60\u884C"), "ab" + enc("ni", 3) +
                                                   "\u310F\u3124"
                                                   "2");
    EXPECT_EQ(script.positions, (std::vector<std::int32_t>{4}));  // [CLS] a b 你 行
}

TEST(MandarinG2P, ErhuaMergesASuffixButNotAWordsOwnEr) {
    const MandarinG2P g2p(testDict());
    // 儿 after 点 merges into one erhua syllable, dian3.
    EXPECT_EQ(g2p.phonemize("\u70B9\u513F"), enc("dian", 3, true));
    // 女儿 is a phrase of its own, so its 儿 keeps a separate er2.
    EXPECT_EQ(g2p.phonemize("\u5973\u513F"), enc("nv", 3) + enc("er", 2));
}

TEST(MandarinG2P, NothingRenderedFailsQuotingTheCallersText) {
    platform::logging::CaptureSink log;
    const MandarinG2P g2p(testDict());
    // The character's only reading, ng, cannot be encoded, so nothing is rendered and the error
    // quotes the input.
    EXPECT_EQ(failure(g2p, "\u7A7A"),
              "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '\u7A7A'");
}

TEST(MandarinG2P, LooksLikeHanzi) {
    // The result is true when any character is Hanzi, including 〇, the compatibility block and the
    // supplementary planes. Empty text and kana give false, and so does U+2FA20.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},      {"\u3007", true}, {"\u304B\u306A", false}, {"abc\u4E2D", true}, {"\U00020000", true},
        {"\uF900", true}, {"\u3400", true}, {"\U00030000", true},    {"\u30AB", false},   {"\U0002FA20", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), expected) << text;
}

}  // namespace mandarin_pipeline_tests
