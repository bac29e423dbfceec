// The boosting session: building (tokenising terms, the size tier, the tokenizer of the default models
// folder), rescoring with scripted CTC models that hear chosen words on chosen frames (replacements,
// detected terms, no result, spotter failures), the stored configuration, and one session over tiny
// real CTC bundles that turns a misrecognised word into the vocabulary term.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/RescorerTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

// 15 s of audio: the scripted encoder's 188 frames of 15 s / 188 each.
constexpr std::size_t windowSamples = 240000;
// 240000 samples at 16000 Hz is 15 s, and 15 s over 188 frames is about 0.0798 s per frame, so
// frame 50 starts near 3.99 s.
constexpr double frameSeconds = 240000.0 / 188.0 / 16000.0;

// Each test gets a data home inside its own folder, the letter tokenizer at the default models
// folder, and a sink that captures what sessions log.
class BoostingSessionTest : public vocabtest::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        AppLogger::setMirrorsToConsole(false);
        // Pointing XDG_DATA_HOME into the test folder makes modelFolder the place where a session
        // finds tokenizer.json when it has to tokenise terms that have no ids.
        data.emplace("XDG_DATA_HOME", (directory / "data").string());
        modelFolder = directory / "data" / "Sonaric" / "Models" / "parakeet-ctc-110m-coreml";
        writeFile(modelFolder / "tokenizer.json", vocabtest::letterTokenizerJson());
        tokenizer = CtcTokenizer::load(modelFolder);
        // The captured records are what messages() and allMessages() filter.
        log = std::make_unique<platform::logging::CaptureSink>();
    }
    void TearDown() override {
        // Releases these in the reverse order of SetUp, so the environment variable is restored
        // before the folder is removed.
        log.reset();
        data.reset();
        FolderTest::TearDown();
    }

    // The scripted models hear each (text, first frame) pair, silence elsewhere.
    CtcModels models(std::vector<std::pair<std::string, std::int64_t>> heard) {
        // Each call replaces the previous scripted models, so scripted (and its seenAudio) always
        // belongs to the models of the most recent call.
        scripted = std::make_unique<vocabtest::ScriptedCtcModels>();
        return vocabtest::hearingModels(*scripted, *tokenizer, heard);
    }
    // With withIds false the term carries no CTC ids, which leaves the session to tokenise it when
    // it is built.
    CustomVocabularyTerm term(const std::string& text, bool withIds = true) const {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt,
                                    withIds ? std::optional<Ids>(tokenizer->encode(text)) : std::nullopt);
    }
    static CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
        // Only the terms and the minimum similarity vary between tests; every other argument is
        // the same in each vocabulary built here.
        return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, minSimilarity, 0.54f, 3);
    }
    // Token timings of words, each starting at a frame and one frame per character.
    static std::vector<TokenTiming> timings(const std::vector<std::pair<std::string, std::int64_t>>& words) {
        // Example: {"dayta", 50} gives "▁d" from frame 50 to 51, then "a", "y", "t", "a" one frame
        // each, so the word ends at frame 55.
        std::vector<TokenTiming> tokens;
        for (const auto& [text, first] : words) {
            for (std::size_t k = 0; k < text.size(); ++k) {
                const double start = static_cast<double>(first + static_cast<std::int64_t>(k)) * frameSeconds;
                tokens.push_back(
                    TokenTiming{(k == 0 ? "\u2581" : "") + text.substr(k, 1), 0, start, start + frameSeconds, 1.0f});
            }
        }
        return tokens;
    }
    // Keeps only records of the "VocabBoosting" category with the given type, in the order they
    // were logged.
    Strings messages(platform::logging::LogType type) const {
        Strings result;
        for (const auto& r : log->records())
            if (r.category == "VocabBoosting" && r.type == type) result.push_back(r.message);
        return result;
    }
    Strings allMessages() const {
        Strings result;
        for (const auto& r : log->records())
            if (r.category == "VocabBoosting") result.push_back(r.message);
        return result;
    }

    std::optional<ScopedEnvironment> data;
    fs::path modelFolder;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    std::unique_ptr<vocabtest::ScriptedCtcModels> scripted;
    std::unique_ptr<platform::logging::CaptureSink> log;
    const std::vector<float> silence = std::vector<float>(windowSamples, 0.0f);
};

// ----- Building -----

TEST_F(BoostingSessionTest, TermsWithIdsAreUsedAsGiven) {
    // Both terms already have ids, so building tokenises nothing and logs nothing.
    const auto vocabulary = vocabularyOf({term("data"), term("quasar")});
    const VocabularyBoostingSession session(vocabulary, models({}));
    EXPECT_EQ(session.vocabulary(), vocabulary);
    EXPECT_TRUE(allMessages().empty());
    EXPECT_EQ(session.logger().category(), "VocabBoosting");
    EXPECT_EQ(session.spotter().blankId(), vocabtest::letterBlank);  // the CTC vocabulary's size
    EXPECT_EQ(session.rescorer().config(), VocabularyRescorer::Config::defaultConfig());
    EXPECT_FALSE(session.rescorer().useBKTree());
    EXPECT_NE(session.rescorer().ctcTokenizer(), nullptr);
    // Two terms pick the size tier for a vocabulary of two.
    EXPECT_EQ(session.vocabSizeConfig(), ContextBiasingConstants::rescorerConfig(2));
}

TEST_F(BoostingSessionTest, TermsWithoutIdsAreTokenisedFromTheDefaultFolder) {
    // The third argument becomes the rescorer's configuration, as the check below shows.
    const VocabularyBoostingSession session(vocabularyOf({term("data"), term("quasar", false)}), models({}),
                                            VocabularyBoostingSession::itnDefaultConfig());
    ASSERT_EQ(session.vocabulary().terms.size(), 2u);
    EXPECT_EQ(session.vocabulary().terms[1].ctcTokenIds, tokenizer->encode("quasar"));
    // Only "quasar" lacked ids, so the count is 1; "data" keeps the ids it was given.
    EXPECT_EQ(allMessages(), Strings{"Tokenized 1 vocabulary term(s) with the CTC tokenizer"});
    EXPECT_EQ(session.rescorer().config(), VocabularyBoostingSession::itnDefaultConfig());

    // No terms: a warning, and a session all the same.
    log->clear();
    // An empty vocabulary still builds; the message about it is logged with the error type.
    const VocabularyBoostingSession empty(vocabularyOf({}), models({}));
    EXPECT_TRUE(empty.vocabulary().terms.empty());
    EXPECT_EQ(messages(platform::logging::LogType::error),
              Strings{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"});
}

// Even a term that already has ids cannot be built once tokenizer.json is missing, and the error
// names the folder that was searched.
TEST_F(BoostingSessionTest, AMissingTokenizerFailsTheBuilding) {
    fs::remove(modelFolder / "tokenizer.json");
    try {
        VocabularyBoostingSession session(vocabularyOf({term("data")}), models({}));
        FAIL() << "built without a tokenizer";
    } catch (const CtcTokenizerError& e) {
        EXPECT_EQ(e.errorCase(), CtcTokenizerError::Case::tokenizerNotFound);
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + modelFolder.string());
    }
}

// Both environment variables are set to other values, yet the stored configuration keeps 0.3 and
// 0.5.
TEST(BoostingSessionConfig, StoredConfigurationTakesTheRescueFloorsFromNoVariable) {
    ScopedEnvironment floor("VEXA_SPOTTER_MIN_SIM", "0.4");
    ScopedEnvironment multi("VEXA_SPOTTER_MIN_SIM_MULTI", "0.9");
    const auto& config = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_EQ(config.spotterRescueMinSimilarity(), 0.3f);
    EXPECT_EQ(config.spotterRescueMultiWordMinSimilarity(), 0.5f);
    EXPECT_TRUE(config.useAdaptiveThresholds());
    EXPECT_EQ(config.referenceTokenCount(), 3);
    const auto& defaults = VocabularyRescorer::Config::defaultConfig();
    EXPECT_EQ(config.shortTermCbwTaperPivot(), defaults.shortTermCbwTaperPivot());
    EXPECT_EQ(config.shortTermCbwTaperExponent(), defaults.shortTermCbwTaperExponent());
    EXPECT_EQ(config.spotterRescueEnabled(), defaults.spotterRescueEnabled());
    // Repeated calls return the same object, not a fresh copy.
    EXPECT_EQ(&VocabularyBoostingSession::itnDefaultConfig(), &config);
}

// ----- Rescoring -----

TEST_F(BoostingSessionTest, ReplacesAMisrecognisedWordAndReportsTheHeardTerm) {
    // The models hear "data" from frame 50, the frame where "dayta" begins, so the CTC evidence
    // overlaps the written word.
    const VocabularyBoostingSession session(vocabularyOf({term("data")}), models({{"data", 50}}));
    const auto output = session.rescore("the dayta", timings({{"the", 40}, {"dayta", 50}}), silence);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text(), "the data");
    EXPECT_TRUE(output->wasModified());
    ASSERT_EQ(output->replacements().size(), 1u);
    EXPECT_EQ(output->replacements()[0].originalWord, "dayta");
    EXPECT_EQ(output->detectedTerms, Strings{"data"});
    // One replacement gives one info message and one debug line per replaced word.
    EXPECT_EQ(messages(platform::logging::LogType::info), Strings{"Vocabulary rescoring applied 1 replacement(s)"});
    EXPECT_EQ(messages(platform::logging::LogType::debug), Strings{"  'dayta' \u2192 'data'"});
    // The session changes nothing: the same input gives the same output.
    EXPECT_EQ(session.rescore("the dayta", timings({{"the", 40}, {"dayta", 50}}), silence)->text(), "the data");
}

// "kwasar" at frame 10 is heard before either "quasar" at 60 or 120, so the term with those ids,
// spelled "quasar", is the one reported, and it is reported only once.
TEST_F(BoostingSessionTest, DetectedTermsKeepTheirEarliestSpelling) {
    // "quasar" (with the ids of "kwasar") is heard first, "Quasar" twice later; the word is far away.
    auto quasar = term("quasar");
    quasar.ctcTokenIds = tokenizer->encode("kwasar");
    const VocabularyBoostingSession session(vocabularyOf({term("Quasar"), quasar}),
                                            models({{"quasar", 60}, {"kwasar", 10}, {"quasar", 120}}));
    // The only word starts at frame 170, after every heard span, so nothing is replaced; a result
    // still comes back because terms were detected, unlike the first case of the next test.
    const auto output = session.rescore("Hello!", timings({{"hello", 170}}), silence);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text(), "Hello!");  // unchanged, not re-joined
    EXPECT_FALSE(output->wasModified());
    EXPECT_EQ(output->detectedTerms, Strings{"quasar"});
}

TEST_F(BoostingSessionTest, NoResultWhenNothingHappenedOrNothingCouldRun) {
    // These models hear nothing: the model runs, nothing is detected and nothing is replaced, so
    // there is no result.
    const VocabularyBoostingSession session(vocabularyOf({term("data")}), models({}));
    EXPECT_EQ(session.rescore("hello", timings({{"hello", 100}}), silence), std::nullopt);
    EXPECT_NE(scripted->seenAudio, nullptr);  // the CTC model did run

    scripted->seenAudio.reset();
    // Empty timings and empty samples both return before the model is run.
    EXPECT_EQ(session.rescore("hello", {}, silence), std::nullopt);
    EXPECT_EQ(session.rescore("hello", timings({{"hello", 100}}), {}), std::nullopt);
    EXPECT_EQ(scripted->seenAudio, nullptr);  // no timings or no samples: no model run
    EXPECT_TRUE(allMessages().empty());

    // A spotter that fails: a warning and no result.
    const VocabularyBoostingSession broken(vocabularyOf({term("data")}), CtcModels{});
    EXPECT_EQ(broken.rescore("hello", timings({{"hello", 100}}), silence), std::nullopt);
    EXPECT_EQ(messages(platform::logging::LogType::error),
              Strings{"Vocabulary rescoring failed: ASR processing failed: CTC models are not loaded"});
}

TEST_F(BoostingSessionTest, TheSizeTierRaisesTheSimilarityThreshold) {
    // "datum" is 0.6 like "data": above the tier's 0.55, below a vocabulary threshold of 0.7.
    std::vector<CustomVocabularyTerm> terms{term("data")};
    // Ten fillers plus "data" make eleven terms, enough for a tier whose minimum similarity is
    // 0.55 and whose cbw is 4.5.
    for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjjj"})
        terms.push_back(term(filler));
    const auto words = timings({{"datum", 50}});
    // With a vocabulary threshold of 0.52, the tier's higher 0.55 applies, and "datum" at 0.6
    // passes it.
    const VocabularyBoostingSession tier(vocabularyOf(terms, 0.52f), models({{"data", 50}}));
    EXPECT_EQ(tier.vocabSizeConfig().minSimilarity(), 0.55f);
    EXPECT_EQ(tier.vocabSizeConfig().cbw(), 4.5f);
    const auto replaced = tier.rescore("datum", words, silence);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->text(), "data");
    // Here the vocabulary's 0.7 is above the tier's 0.55, so it applies and 0.6 falls short.
    const VocabularyBoostingSession strict(vocabularyOf(terms, 0.7f), models({{"data", 50}}));
    const auto kept = strict.rescore("datum", words, silence);
    ASSERT_TRUE(kept);  // the term was heard
    EXPECT_EQ(kept->text(), "datum");
    EXPECT_FALSE(kept->wasModified());
}

// ----- Real bundles -----

TEST_F(BoostingSessionTest, RewritesAWordThroughRealBundles) {
    // Pieces "▁k", "o", "n" sound at the energies 0.04, 0.16 and 0.36; the blank (id 7, after the
    // seven pieces) at silence; the other pieces at energies no audio reaches.
    vocabtest::writeMelBundle(modelFolder / "MelSpectrogram.mlmodelc");
    // Eight energies, one per id: pieces 0 to 6 and then the blank (id 7) at 0.0, which is where
    // silence lands.
    vocabtest::writeEncoderBundle(modelFolder / "AudioEncoder.mlmodelc", {0.04, 0.16, 0.36, 4.0, 5.0, 6.0, 7.0, 0.0});
    // vocab.json and tokenizer.json give the same id for each piece, so the ids the tokenizer
    // produces match the encoder's columns.
    writeFile(modelFolder / "vocab.json", R"({"0":"▁k","1":"o","2":"n","3":"▁","4":"k","5":"▁n","6":"a"})");
    writeFile(modelFolder / "tokenizer.json",
              R"({"model":{"type":"BPE","vocab":{"▁k":0,"o":1,"n":2,"▁":3,"k":4,"▁n":5,"a":6},)"
              R"("merges":["▁ k","▁ n"]}})");
    const CtcModels loaded = CtcModels::loadDirect(modelFolder);

    // The term has no ids, so the session tokenises it with the tokenizer.json written above.
    CustomVocabularyContext vocabulary({CustomVocabularyTerm("kon")}, 0.5f, -12.0f, 0.52f, 0.54f, 3);
    const VocabularyBoostingSession session(vocabulary, loaded);
    // The merges "▁ k" and "▁ n" turn "kon" into "▁k", "o", "n", which is ids 0, 1 and 2.
    EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds, (Ids{0, 1, 2}));

    // "kon" is said at 5.0 to 5.9 s; the transducer wrote "nook kan".
    std::vector<float> audio(windowSamples, 0.0f);
    vocabtest::speakTerm(audio, 50);
    std::vector<TokenTiming> tokens;
    const auto add = [&](const char* piece, double start) {
        tokens.push_back(TokenTiming{piece, 0, start, start + 0.3, 1.0f});
    };
    // "nook" spans 1.0 to 2.2 s, away from the spoken term, while "kan" spans 5.0 to 5.9 s on top
    // of it; so only "kan" can be replaced.
    add("\u2581n", 1.0), add("o", 1.3), add("o", 1.6), add("k", 1.9);
    add("\u2581k", 5.0), add("a", 5.3), add("n", 5.6);
    const auto output = session.rescore("nook kan", tokens, audio);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text(), "nook kon");
    EXPECT_EQ(output->detectedTerms, Strings{"kon"});
    ASSERT_FALSE(output->replacements().empty());
    EXPECT_EQ(output->replacements()[0].originalWord, "kan");
}

}  // namespace
}  // namespace sonaric
