// The Canary keyword booster under the real CTC keyword spotter, fed by scripted CTC models that
// "hear" chosen words at chosen frames: what counts as detected, duplicates, terms already present,
// replacement of the most similar run of words (punctuation, the similarity bounds), longer terms
// first, insertion by time, the insertion switches, the vocabulary the spotter is given, and audio
// refused for a NaN or infinite sample.
//
// The scripted encoder answers 240 frames for a window of 240,000 samples, so ten seconds of audio
// are 160 frames of 62.5 ms; a word heard at frame f starts at f / 16 s.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include "Sonaric/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;
namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr std::int64_t frames = 240;
constexpr std::int64_t columns = 29;  // "<unk>", "▁", a ... z, blank
constexpr std::int64_t blank = 28;
constexpr std::int64_t tenSeconds = 160000;

// A word the audio holds: its tokens one per frame from `frame` on, each with the logit `strength`
// against 0 for every other column (the blank wins everywhere else with 8).
struct Heard {
    std::string text;
    std::int64_t frame;
    float strength = 8.0f;
};

class CanaryKeywordBoosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        folder = fs::temp_directory_path() / ("sonaric-canary-booster-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        std::string vocab = R"({"<unk>": 0, "▁": 1)";
        for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 2);
        std::ofstream(folder / "tokenizer.json")
            << R"({"model": {"type": "BPE", "vocab": )" << vocab << R"(}, "merges": []}})";
        tokenizer = CtcTokenizer::load(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    CtcModels scriptedModels(std::vector<Heard> heard) const {
        auto logits = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frames, columns},
                                                     MLMultiArrayDataType::Float32);
        auto* values = static_cast<float*>(logits->dataPointer());
        for (std::int64_t t = 0; t < frames; ++t) values[t * columns + blank] = 8.0f;
        for (const auto& word : heard) {
            std::int64_t t = word.frame;
            for (const auto id : tokenizer->encode(word.text)) {
                values[t * columns + blank] = 0.0f;
                values[t * columns + id] = word.strength;
                ++t;
            }
        }
        CtcModels models;
        models.melSpectrogram = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 240000}),
                          ct::arrayFeature("audio_length", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature("melspectrogram_features", MLMultiArrayDataType::Float32, {1, 80, 188})}),
            [runs = melRuns](const ct::ScriptInputs&, coreml::MLState*) {
                ++*runs;
                return ct::ScriptOutputs{
                    {"melspectrogram_features", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 80, 188},
                                                                               MLMultiArrayDataType::Float32)}};
            });
        models.encoder = ct::makeScriptedModel(
            ct::describe(
                {ct::arrayFeature("melspectrogram_features", MLMultiArrayDataType::Float32, {1, 80, 188}),
                 ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                {ct::arrayFeature("ctc_head_raw_output", MLMultiArrayDataType::Float32, {1, frames, columns})}),
            [logits](const ct::ScriptInputs&, coreml::MLState*) {
                return ct::ScriptOutputs{{"ctc_head_raw_output", logits}};
            });
        return models;
    }

    struct Settings {
        float minScore = -3.0f;
        float minSimilarity = 0.7f;
        bool insertOnMiss = true;
        float insertScoreFloor = -1.0f;
    };

    CanaryKeywordBooster booster(std::vector<Heard> heard, Settings s) const {
        return CanaryKeywordBooster(CtcKeywordSpotter(scriptedModels(std::move(heard)), blank), tokenizer, s.minScore,
                                    s.minSimilarity, 0.97f, s.insertOnMiss, s.insertScoreFloor);
    }
    CanaryKeywordBooster booster(std::vector<Heard> heard) const { return booster(std::move(heard), Settings{}); }

    static CustomVocabularyContext vocabulary(std::vector<std::string> texts) {
        std::vector<CustomVocabularyTerm> terms;
        for (auto& text : texts) terms.emplace_back(std::move(text));
        return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    }

    fs::path folder;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    std::shared_ptr<std::atomic<int>> melRuns = std::make_shared<std::atomic<int>>(0);  // of every spotter made here
    const std::vector<float> audio = std::vector<float>(tenSeconds, 0.0f);
};

using Result = CanaryKeywordBooster::Result;

TEST_F(CanaryKeywordBoosterTest, NothingHeardLeavesTheTranscriptByteForByte) {
    const std::string transcript = "  we  use\tcubernetes ";
    EXPECT_EQ(booster({}).boost(transcript, audio, vocabulary({"Kubernetes"})), (Result{transcript, {}, {}}));
    // Heard, but below the minimum score: the same.
    EXPECT_EQ(booster({{"kubernetes", 20, 0.0f}}).boost(transcript, audio, vocabulary({"Kubernetes"})),
              (Result{transcript, {}, {}}));
}

TEST_F(CanaryKeywordBoosterTest, TermsAlreadyThereAreListedAndTheSpacesNormalised) {
    const auto result = booster({{"kubernetes", 20}, {"helm", 60}})
                            .boost("  we  use KUBERNETES and Helm ", audio, vocabulary({"Kubernetes", "helm"}));
    EXPECT_EQ(result, (Result{"we use KUBERNETES and Helm", {"Kubernetes", "helm"}, {}}));
    // An empty transcript gets nothing written in, but what was heard is still listed.
    EXPECT_EQ(booster({{"kubernetes", 20}}).boost("", audio, vocabulary({"Kubernetes"})),
              (Result{"", {"Kubernetes"}, {}}));
}

TEST_F(CanaryKeywordBoosterTest, TheMostSimilarRunOfWordsIsReplaced) {
    // Ten letters, one wrong, a trailing comma: 0.9 after lower-casing and punctuation removal.
    const auto result =
        booster({{"kubernetes", 40}}).boost("we deploy on kubernetis, every day", audio, vocabulary({"Kubernetes"}));
    EXPECT_EQ(result, (Result{"we deploy on Kubernetes every day", {"Kubernetes"}, {"Kubernetes"}}));
    // The earliest of equally similar runs wins.
    EXPECT_EQ(booster({{"kubernetes", 40}}).boost("kubernetis or kubernetus", audio, vocabulary({"Kubernetes"})).text,
              "Kubernetes or kubernetus");
    // Below the minimum similarity nothing is replaced (and, with insertion off, nothing inserted).
    EXPECT_EQ(booster({{"kubernetes", 40}}, {.insertOnMiss = false})
                  .boost("we deploy on cabinets", audio, vocabulary({"Kubernetes"})),
              (Result{"we deploy on cabinets", {"Kubernetes"}, {}}));
    // A run that is already right once its punctuation is gone (similarity 1 ≥ 0.97) is not replaced:
    // the term is inserted at its time instead (frame 40 = 2.5 s of 10 s: a quarter of the 4 words).
    EXPECT_EQ(booster({{"kubernetes", 40}}).boost("we run kuber-netes today", audio, vocabulary({"Kubernetes"})).text,
              "we Kubernetes run kuber-netes today");
}

TEST_F(CanaryKeywordBoosterTest, LongerTermsComeFirstWhateverTheirScores) {
    const auto result = booster({{"kubernetes", 10, 8.0f}, {"new york", 60, 3.0f}})
                            .boost("kubernetis runs in new yerk", audio, vocabulary({"Kubernetes", "New York"}));
    EXPECT_EQ(result.text, "Kubernetes runs in New York");
    EXPECT_EQ(result.applied, (std::vector<std::string>{"New York", "Kubernetes"}));
    EXPECT_EQ(result.detected, (std::vector<std::string>{"Kubernetes", "New York"}));
    // A term with more words than the transcript can only be inserted: at start time 0, first.
    EXPECT_EQ(booster({{"new york city", 0}}).boost("hello", audio, vocabulary({"New York City"})).text,
              "New York City hello");
}

TEST_F(CanaryKeywordBoosterTest, DuplicatesKeepTheBestScoreAndOtherwiseTheFirst) {
    // Heard weakly at 1 s and clearly at 6.25 s: the clear one's time places the insertion (of 8
    // words, 0.625 × 8 = 5).
    const std::string transcript = "one two three four five six seven eight";
    EXPECT_EQ(booster({{"kubernetes", 16, 3.0f}, {"kubernetes", 100, 8.0f}})
                  .boost(transcript, audio, vocabulary({"Kubernetes"}))
                  .text,
              "one two three four five Kubernetes six seven eight");
    EXPECT_EQ(booster({{"kubernetes", 16, 8.0f}, {"kubernetes", 100, 3.0f}})
                  .boost(transcript, audio, vocabulary({"Kubernetes"}))
                  .text,
              "one Kubernetes two three four five six seven eight");
    // Two terms with one lowercased text and equal scores: the first stays, once.
    const auto result =
        booster({{"kubernetes", 16}}).boost(transcript, audio, vocabulary({"Kubernetes", "KUBERNETES"}));
    EXPECT_EQ(result.detected, (std::vector<std::string>{"Kubernetes"}));
    EXPECT_EQ(result.applied, (std::vector<std::string>{"Kubernetes"}));
}

TEST_F(CanaryKeywordBoosterTest, InsertionFollowsTheTimeAndItsSwitches) {
    const std::string tenWords = "a1 b2 c3 d4 e5 f6 g7 h8 i9 j10";
    // 4.5 s of 10 s: before the sixth word (4.5 rounds to 5).
    EXPECT_EQ(booster({{"kubernetes", 72}}).boost(tenWords, audio, vocabulary({"Kubernetes"})).text,
              "a1 b2 c3 d4 e5 Kubernetes f6 g7 h8 i9 j10");
    // Near the end: last (9.3 s of 10 s over four words rounds to 4).
    EXPECT_EQ(booster({{"kubernetes", 149}}).boost("a1 b2 c3 d4", audio, vocabulary({"Kubernetes"})).text,
              "a1 b2 c3 d4 Kubernetes");
    // Off, or below the score floor: listed only.
    EXPECT_EQ(booster({{"kubernetes", 72}}, {.insertOnMiss = false}).boost(tenWords, audio, vocabulary({"Kubernetes"})),
              (Result{tenWords, {"Kubernetes"}, {}}));
    EXPECT_EQ(booster({{"kubernetes", 72, 2.0f}}, {.insertScoreFloor = -1.0f})
                  .boost(tenWords, audio, vocabulary({"Kubernetes"})),
              (Result{tenWords, {"Kubernetes"}, {}}));
}

TEST(CanaryKeywordBoosterPositionTest, RoundsHalvesAwayFromZeroWithinTheWords) {
    const double nan = std::nan("");
    const struct {
        double start, duration;
        std::size_t words, position;
    } cases[] = {
        {0, 10, 10, 0},  {4.5, 10, 10, 5}, {10, 10, 10, 10}, {12, 10, 10, 10}, {-1, 10, 10, 0},  {nan, 10, 10, 0},
        {0.25, 1, 2, 1}, {0.75, 1, 2, 2},  {0.24, 1, 2, 0},  {0.5, 1, 0, 0},   {1, 0.001, 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CanaryKeywordBooster::insertionIndex(c.start, c.duration, c.words), c.position)
            << c.start << " " << c.duration << " " << c.words;
}

TEST_F(CanaryKeywordBoosterTest, TheSpotterGetsTermsWithCtcIds) {
    std::vector<CustomVocabularyTerm> terms{
        CustomVocabularyTerm("Kept", 2.0f, std::vector<std::string>{"kep"}, Ids{9}, Ids{5, 6}, 0.8f),
        CustomVocabularyTerm("Ab C", 1.5f, std::vector<std::string>{"abc"}, Ids{7}, std::nullopt, 0.9f),
        CustomVocabularyTerm("Emptied", std::nullopt, std::nullopt, std::nullopt, Ids{}, 0.6f),
    };
    const CustomVocabularyContext context(terms, 0.25f, -9.0f, 0.4f, 0.45f, 2);
    const auto prepared = booster({}).preparedVocabulary(context);
    ASSERT_EQ(prepared.terms.size(), 3u);
    EXPECT_EQ(prepared.terms[0], terms[0]);
    EXPECT_EQ(prepared.terms[1],
              CustomVocabularyTerm("Ab C", 1.5f, std::vector<std::string>{"abc"}, Ids{7}, Ids{1, 2, 3, 1, 4}));
    EXPECT_EQ(prepared.terms[1].textLowercased, "ab c");
    EXPECT_FALSE(prepared.terms[2].minSimilarity);
    EXPECT_EQ(prepared.terms[2].ctcTokenIds, (Ids{1, 6, 14, 17, 21, 10, 6, 5}));
    EXPECT_EQ(prepared.alpha, 0.25f);
    EXPECT_EQ(prepared.minCtcScore, -9.0f);
    EXPECT_EQ(prepared.minSimilarity, 0.4f);
    EXPECT_EQ(prepared.minCombinedConfidence, 0.45f);
    EXPECT_EQ(prepared.minTermLength, 2);
}

TEST_F(CanaryKeywordBoosterTest, SpotterErrorsReachTheCaller) {
    const CanaryKeywordBooster unloaded(CtcKeywordSpotter(CtcModels{}, blank), tokenizer, -3.0f, 0.7f, 0.97f, true,
                                        -1.0f);
    try {
        unloaded.boost("hello", audio, vocabulary({"Kubernetes"}));
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message(), "CTC models are not loaded");
    }
}

// A NaN or infinite sample, first, in the middle or last, of audio in one spotter window or in two, is
// refused with the spotter's invalidAudioData naming its value and its index in the whole recording,
// before the CTC models run: the log-probabilities it would spoil could write terms in or leave them
// out without any error.
TEST_F(CanaryKeywordBoosterTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeTheSpotterRuns) {
    const auto heard = booster({{"kubernetes", 40}});
    for (const std::size_t length : {std::size_t{tenSeconds}, std::size_t{300000}}) {
        const auto clean = sonaric::testing::sines(length, 16000, {440.0});
        for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
            SCOPED_TRACE(c.name + " of " + std::to_string(length));
            EXPECT_EQ(sonaric::testing::invalidAudioMessage(
                          [&] { heard.boost("we deploy on kubernetis", c.samples, vocabulary({"Kubernetes"})); }),
                      sonaric::testing::nonFiniteText(c.samples));
        }
    }
    EXPECT_EQ(*melRuns, 0);
    EXPECT_EQ(heard.boost("we deploy on kubernetis", audio, vocabulary({"Kubernetes"})).text,
              "we deploy on Kubernetes");
}

}  // namespace
