// The Cohere pipeline on scripted models: the encoder input, every decoder step's inputs (tokens,
// positions, masks, element types, cache hand-over) for both decoder variants, the step bounds, the
// score rules inside the loop, the logits' element types, the errors, and long audio (window plans,
// per-window features, merges and summed timings), and audio refused for a NaN or infinite sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/Cohere/ScriptedCohere.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using namespace coheretest;
using coreml::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;

namespace {

// Runs CoherePipeline on scripted encoder and decoder models that record every input in
// EncoderSeen and DecoderSeen. The decoder returns scores chosen per window and step by a
// DecoderPlan. The fixture's use() rebuilds the models and records, so each run is checked only
// against its own calls. Decoder steps 0–9 feed the ten prompt tokens, and from step 9 each step's
// scores choose the next token. An emitted token other than the end token is fed at the next step.
// Masked mask positions hold −10000 in both element types.
constexpr float masked = -10000.0f;

// Scores that give `tokens[step − 9]` from step 9 on (the end token after them), and the end token
// during the prompt, where it must be ignored.
std::function<std::vector<float>(std::int64_t, std::int64_t)> emitting(std::vector<std::vector<std::int64_t>> windows) {
    return [windows](std::int64_t window, std::int64_t step) {
        // The window index is clamped to the last list, so a single list serves every window. For
        // example, {{20, 21, 22}} gives 20 at step 9, 21 at 10, 22 at 11 and the end token from
        // 12.
        const auto& tokens = windows[static_cast<std::size_t>(std::min<std::int64_t>(window, windows.size() - 1))];
        const std::int64_t index = step - 9;
        if (index < 0 || index >= static_cast<std::int64_t>(tokens.size()))
            return oneHot(CohereAsrConfig::SpecialTokens::eosToken);
        return oneHot(tokens[static_cast<std::size_t>(index)]);
    };
}

DecoderPlan planWith(std::function<std::vector<float>(std::int64_t, std::int64_t)> scores) {
    // Only the scores are set; every other plan field keeps its default, so the variant is v2.
    DecoderPlan plan;
    plan.scores = std::move(scores);
    return plan;
}

// Never the end token: 100 + step.
std::vector<float> endless(std::int64_t, std::int64_t step) {
    // Never yields the end token, so only the step bounds stop decoding; step 9 yields 109.
    return oneHot(100 + step);
}

class CoherePipelineTest : public ::testing::Test {
protected:
    // Each call makes fresh records and models, so assertions never see an earlier run. The
    // encoder record is linked into the decoder's before scripting.
    void use(DecoderPlan decoderPlan, EncoderPlan encoderPlan = {}) {
        encoderSeen = std::make_shared<EncoderSeen>();
        decoderSeen = std::make_shared<DecoderSeen>();
        decoderSeen->encoder = encoderSeen;
        models.encoder = scriptedEncoder(std::make_shared<EncoderPlan>(std::move(encoderPlan)), encoderSeen);
        // The variant is read here because decoderPlan is moved on the next line.
        const bool v1 = decoderPlan.v1;
        models.decoder = scriptedDecoder(std::make_shared<DecoderPlan>(std::move(decoderPlan)), decoderSeen);
        models.decoderVariant = v1 ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2;
        models.vocabulary = {{3, "</s>"}, {20, "\u2581hi"}, {21, "\u2581there"}, {22, "!"}};
    }
    CoherePipeline::TranscriptionResult transcribe(std::size_t samples, std::int64_t maxNewTokens = 96,
                                                   float penalty = 1.0f, std::int64_t ngram = 0) {
        return pipeline.transcribe(speechLike(samples), models, Language::english, maxNewTokens, penalty, ngram);
    }
    // Both the error case and the exact message must match, and returning without a throw is a
    // failure.
    void expectError(const std::function<void()>& run, CohereAsrError::Case errorCase, const std::string& message) {
        try {
            run();
            ADD_FAILURE() << "no error; expected " << message;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.errorCase(), errorCase) << e.what();
            EXPECT_EQ(e.message(), message);
        }
    }

    // The pipeline and the tests share one front end, so expected features can be recomputed with
    // the same settings.
    std::shared_ptr<const CohereMelSpectrogram> mel = std::make_shared<CohereMelSpectrogram>(modelConfig());
    CoherePipeline pipeline{mel};
    CoherePipeline::LoadedModels models;
    std::shared_ptr<EncoderSeen> encoderSeen;
    std::shared_ptr<DecoderSeen> decoderSeen;
};

// The v2 self mask has 108 entries: zeros at 0..step and −10000 after, so step 0 leaves only
// position 0 open.
std::vector<float> staticMask(std::int64_t step) {
    std::vector<float> mask(108, 0.0f);
    for (std::int64_t i = step + 1; i < 108; ++i) mask[static_cast<std::size_t>(i)] = masked;
    return mask;
}

TEST_F(CoherePipelineTest, TheEncoderSeesTheFittedFeaturesAndTheDecoderThePromptThenItsTokens) {
    DecoderPlan plan;
    plan.scores = emitting({{20, 21, 22}});
    EncoderPlan encoderPlan;
    encoderPlan.keepFeatures = true;
    use(plan, encoderPlan);
    const auto audio = speechLike(16000);
    const auto result = pipeline.transcribe(audio, models, Language::english, 96, 1.0f, 0);

    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{20, 21, 22}));
    EXPECT_EQ(result.text, "hi there!");
    EXPECT_GE(result.encoderSeconds, 0.0);
    EXPECT_GE(result.decoderSeconds, 0.0);
    // The total covers the encoder and decoder times and whatever runs between them.
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

    // 1 s: 100 valid frames; bands copied row by row into [1, 128, 3500].
    ASSERT_EQ(encoderSeen->featureLengths, std::vector<std::int32_t>{100});
    // The expected encoder input is the full front end output fitted to 3500 frames and flattened
    // band by band, so band b, frame t is at b × 3500 + t.
    auto expected = mel->compute(audio);
    const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(expected.mel), expected.validFrames, 3500);
    std::vector<float> flat;
    for (const auto& row : fitted.mel) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(encoderSeen->features.at(0), flat);

    const auto prompt = promptSequence(Language::english);
    std::vector<std::int32_t> fed(prompt.begin(), prompt.end());
    fed.insert(fed.end(), {20, 21, 22});
    // The decoder is fed the ten prompt tokens, then 20, 21 and 22. The end token is not fed,
    // giving 13 steps.
    EXPECT_EQ(decoderSeen->inputIds, fed);
    ASSERT_EQ(decoderSeen->positions.size(), 13u);
    for (std::int32_t s = 0; s < 13; ++s) {
        EXPECT_EQ(decoderSeen->positions[static_cast<std::size_t>(s)], s);
        EXPECT_EQ(decoderSeen->selfMasks[static_cast<std::size_t>(s)], staticMask(s)) << s;
    }
    // ⌈100 × 438 / 3500⌉ = 13 of the 438 encoder frames are attended.
    ASSERT_EQ(decoderSeen->crossMasks.size(), 1u);
    const auto& cross = decoderSeen->crossMasks[0];
    ASSERT_EQ(cross.size(), 438u);
    for (std::size_t i = 0; i < 438; ++i) EXPECT_EQ(cross[i], i < 13 ? 0.0f : masked) << i;
    // These flags are the scripted decoder's own checks: caches start fresh, each step's updated
    // caches are passed to the next, and hidden states reach the decoder.
    EXPECT_TRUE(decoderSeen->cachesFresh);
    EXPECT_TRUE(decoderSeen->cachesChained);
    EXPECT_TRUE(decoderSeen->hiddenStatesPassedThrough);
}

// Because the step feeding the last prompt token already yields a token, maxNewTokens n allows 10
// + n steps and up to n + 1 tokens. For example, n = 1 runs steps 0–10 and keeps 109 and 110, and
// n = 0 still keeps the token from step 9. An end token stops decoding earlier.
TEST_F(CoherePipelineTest, StepBoundsFollowMaxNewTokens) {
    const struct {
        std::string label;
        bool v1;
        std::int64_t maxNewTokens;
        std::function<std::vector<float>(std::int64_t, std::int64_t)> scores;
        std::size_t steps;
        std::vector<std::int64_t> tokens;
    } cases[] = {
        {"0, end token at step 9", false, 0, emitting({{}}), 10, {}},
        {"0, a token at step 9", false, 0, emitting({{7}}), 10, {7}},
        {"1", false, 1, endless, 11, {109, 110}},
        {"3, end token first", true, 3, emitting({{20}}), 11, {20}},
    };
    for (const auto& c : cases) {
        DecoderPlan plan;
        plan.v1 = c.v1;
        plan.scores = c.scores;
        use(plan);
        EXPECT_EQ(transcribe(1600, c.maxNewTokens).tokenIds, c.tokens) << c.label;
        EXPECT_EQ(decoderSeen->positions.size(), c.steps) << c.label;
    }
}

// Steps stop at 108, the cache length, and steps 9–107 yield 99 tokens, 109 through 207.
TEST_F(CoherePipelineTest, AtMost108StepsAnd99TokensInBothVariants) {
    for (const bool v1 : {false, true}) {
        DecoderPlan plan;
        plan.v1 = v1;
        plan.scores = endless;
        use(plan);
        const auto result = transcribe(1600, 200);
        ASSERT_EQ(result.tokenIds.size(), 99u) << v1;
        EXPECT_EQ(result.tokenIds.front(), 109);
        EXPECT_EQ(result.tokenIds.back(), 207);
        ASSERT_EQ(decoderSeen->positions.size(), 108u);
        EXPECT_EQ(decoderSeen->positions.back(), 107);
        for (std::int64_t s = 0; s < 108; ++s) {
            const auto& mask = decoderSeen->selfMasks[static_cast<std::size_t>(s)];
            // v1: a growing mask of zeros, length 1 at step 0 and 108 at step 107; v2: always 108.
            EXPECT_EQ(mask, v1 ? std::vector<float>(static_cast<std::size_t>(s + 1), 0.0f) : staticMask(s)) << s;
        }
        EXPECT_TRUE(decoderSeen->cachesChained);
    }
    // An unbounded request stays within the caches too.
    use(planWith(endless));
    EXPECT_EQ(transcribe(1600, std::numeric_limits<std::int64_t>::max()).tokenIds.size(), 99u);
}

// Caches and both masks take the decoder's declared cache type, and Float16 is used when none is
// declared.
TEST_F(CoherePipelineTest, CachesAndMasksTakeTheDecodersDeclaredCacheType) {
    const struct {
        std::optional<MLMultiArrayDataType> declared;
        MLMultiArrayDataType used;
    } cases[] = {{MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float16},
                 {MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float32},
                 {std::nullopt, MLMultiArrayDataType::Float16}};
    for (const bool v1 : {false, true}) {
        for (const auto& c : cases) {
            DecoderPlan plan;
            plan.v1 = v1;
            plan.cacheType = c.declared;
            plan.scores = emitting({{20}});
            use(plan);
            EXPECT_EQ(transcribe(3200).tokenIds, std::vector<std::int64_t>{20});
            for (const auto& types : {decoderSeen->cacheTypes, decoderSeen->selfMaskTypes, decoderSeen->crossMaskTypes})
                for (const auto type : types) EXPECT_EQ(type, c.used);
            // Masked positions hold −10000 in either type.
            EXPECT_EQ(decoderSeen->crossMasks.at(0).back(), masked);
            // The v1 self mask is all zeros, so only v2 has a masked last entry.
            if (!v1) {
                EXPECT_EQ(decoderSeen->selfMasks.at(0).back(), masked);
            }
            EXPECT_TRUE(decoderSeen->cachesChained);
        }
    }
}

TEST_F(CoherePipelineTest, ScoreRulesSeeTheHistoryWithoutTheNewestToken) {
    // No-repeat 2-grams. Fed at steps 10-13: 500, 600, 500, 600. At step 13 the history ends with
    // 500, 600, 500 (the 600 fed now is not in it): 500 was followed by 600, so 600 is banned, while
    // 500 (which would repeat "600 500") is not.
    DecoderPlan plan;
    plan.scores = [](std::int64_t, std::int64_t step) {
        std::vector<float> scores(static_cast<std::size_t>(vocabulary), 0.0f);
        const std::int64_t wanted[] = {500, 600, 500, 600};
        if (step >= 9 && step <= 12) {
            scores[static_cast<std::size_t>(wanted[step - 9])] = 5.0f;
        } else if (step == 13) {
            scores[600] = 5.0f;
            scores[500] = 4.0f;
            scores[7] = 3.0f;
        } else {
            scores[3] = 1.0f;
        }
        return scores;
    };
    use(plan);
    // Without the ban, 600 wins again at step 13. From step 14 only the end token scores, so
    // exactly five tokens come out.
    EXPECT_EQ(transcribe(3200, 96, 1.0f, 2).tokenIds, (std::vector<std::int64_t>{500, 600, 500, 600, 500}));
    use(plan);
    EXPECT_EQ(transcribe(3200, 96, 1.0f, 0).tokenIds, (std::vector<std::int64_t>{500, 600, 500, 600, 600}));

    // Repetition penalty 2: at step 10 the 500 just fed is not yet in the history, so it wins again;
    // at step 11 it is, and 1.0 / 2 falls below 0.6.
    DecoderPlan penalty;
    penalty.scores = [](std::int64_t, std::int64_t step) {
        std::vector<float> scores(static_cast<std::size_t>(vocabulary), 0.0f);
        if (step == 9) scores[500] = 1.0f;
        if (step == 10 || step == 11) {
            scores[500] = 1.0f;
            scores[501] = 0.6f;
        }
        if (step >= 12) scores[3] = 1.0f;
        return scores;
    };
    use(penalty);
    // Step 12 gives only the end token, so the output stops after 501.
    EXPECT_EQ(transcribe(3200, 96, 2.0f, 0).tokenIds, (std::vector<std::int64_t>{500, 500, 501}));
}

TEST_F(CoherePipelineTest, LogitsOfAnyElementTypeAndLayout) {
    const struct {
        std::string label;
        MLMultiArrayDataType type;
        bool strided;
    } cases[] = {{"Float16", MLMultiArrayDataType::Float16, false},
                 {"Float32", MLMultiArrayDataType::Float32, false},
                 {"Int32", MLMultiArrayDataType::Int32, false},
                 {"Double", MLMultiArrayDataType::Double, false},
                 {"strided Float32", MLMultiArrayDataType::Float32, true},
                 {"strided Float16", MLMultiArrayDataType::Float16, true}};
    for (const auto& c : cases) {
        DecoderPlan plan;
        // These fields make the script return logits in the given element type and layout, which
        // the pipeline must read correctly.
        plan.logitsType = c.type;
        plan.stridedLogits = c.strided;
        // Step 9: a tie between 40 and 30 goes to the lower id; step 10: NaN never wins; then the end.
        plan.scores = [](std::int64_t, std::int64_t step) {
            std::vector<float> scores(static_cast<std::size_t>(vocabulary), -2.0f);
            if (step == 9) scores[40] = scores[30] = 7.0f;
            if (step == 10) {
                scores[5] = std::numeric_limits<float>::quiet_NaN();
                scores[900] = 1.0f;
            }
            if (step < 9 || step > 10) scores[3] = 1.0f;
            return scores;
        };
        use(plan);
        const auto tokens = transcribe(3200).tokenIds;
        if (c.type == MLMultiArrayDataType::Int32)  // NaN converts to some integer; only the tie is checked
            EXPECT_EQ(tokens.at(0), 30) << c.label;
        else
            EXPECT_EQ(tokens, (std::vector<std::int64_t>{30, 900})) << c.label;
    }
}

// Missing outputs fail with decodingFailed or encodingFailed. The missing cache's layer digit is
// read from its name: "k_cache_3_out"[8] is '3'.
TEST_F(CoherePipelineTest, MissingOutputsAndBadInputsFailWithTheirMessages) {
    DecoderPlan noLogits;
    noLogits.withLogits = false;
    use(noLogits);
    expectError([&] { transcribe(3200); }, CohereAsrError::Case::decodingFailed, "Decoder output missing 'logits'");

    for (const std::string missing : {"k_cache_3_out", "v_cache_3_out", "k_cache_0_out", "v_cache_7_out"}) {
        DecoderPlan plan;
        plan.missingCacheOutput = missing;
        use(plan);
        expectError([&] { transcribe(3200); }, CohereAsrError::Case::decodingFailed,
                    "Missing updated cache for layer " + std::string(1, missing[8]));
    }

    EncoderPlan wrongName;
    wrongName.outputName = "encoder_output";
    use(DecoderPlan{}, wrongName);
    expectError([&] { transcribe(3200); }, CohereAsrError::Case::encodingFailed,
                "Encoder output missing 'hidden_states'");
    EncoderPlan empty;
    // An encoder output with zero frames throws before any decoder step runs.
    empty.outputShape = {1, 0, 4};
    use(DecoderPlan{}, empty);
    EXPECT_THROW(transcribe(3200), CohereAsrError);
    EXPECT_TRUE(decoderSeen->positions.empty());

    // Refused before any prediction.
    use(DecoderPlan{});
    // 100 samples are fewer than one hop, so no frame is valid. 160 samples (checked at the end)
    // give one valid frame.
    expectError([&] { transcribe(100); }, CohereAsrError::Case::invalidInput,
                "Audio too short to extract mel features");
    expectError([&] { transcribe(0); }, CohereAsrError::Case::invalidInput, "Audio too short to extract mel features");
    // Negative token limits, down to the smallest int64, are refused by both entries.
    for (const std::int64_t negative :
         {std::int64_t{-1}, std::int64_t{-10}, std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_THROW(transcribe(3200, negative), CohereAsrError);
        EXPECT_THROW(pipeline.transcribeLong(speechLike(600000), models, Language::english, negative, 1.0f, 0),
                     CohereAsrError);
    }
    auto fewBands = modelConfig();
    fewBands.nMels = 64;
    const CoherePipeline narrow(std::make_shared<CohereMelSpectrogram>(fewBands));
    // The band count is checked against the encoder's 128 before any model runs. This holds for
    // the single-pass length and for the 600000-sample windowed one.
    for (const auto samples : {std::size_t{3200}, std::size_t{600000}})
        expectError([&] { narrow.transcribeLong(speechLike(samples), models, Language::english, 10, 1.0f, 0); },
                    CohereAsrError::Case::invalidInput, "The front end yields 64 mel bands; the encoder takes 128");
    EXPECT_TRUE(encoderSeen->featureLengths.empty());
    EXPECT_TRUE(decoderSeen->positions.empty());

    // 160 samples are enough for one frame.
    use(planWith(emitting({{20}})));
    EXPECT_EQ(transcribe(160).tokenIds, std::vector<std::int64_t>{20});
    EXPECT_EQ(encoderSeen->featureLengths, std::vector<std::int32_t>{1});
}

// 640000 samples give 4000 valid frames (4001 in all), and only the first 3500 reach the encoder.
TEST_F(CoherePipelineTest, FortySecondsEncodeOnlyTheFirst3500Frames) {
    EncoderPlan encoderPlan;
    encoderPlan.keepFeatures = true;
    use(planWith(emitting({{20}})), encoderPlan);
    const auto audio = speechLike(640000);
    pipeline.transcribe(audio, models, Language::english, 5, 1.0f, 0);
    EXPECT_EQ(encoderSeen->featureLengths, std::vector<std::int32_t>{3500});
    // The whole recording is normalised, then cut.
    const auto full = mel->compute(audio);
    ASSERT_EQ(full.mel[0].size(), 4001u);
    const auto& seen = encoderSeen->features.at(0);
    // Samples every 31st band and every 499th frame, plus the very last value below.
    for (std::size_t b = 0; b < 128; b += 31)
        for (std::size_t t = 0; t < 3500; t += 499) EXPECT_EQ(seen[b * 3500 + t], full.mel[b][t]) << b << " " << t;
    EXPECT_EQ(seen[127 * 3500 + 3499], full.mel[127][3499]);
}

// The first window is [0, 560000). Each later window starts 480000 samples further on and ends at
// the sooner of start + 560000 and the end of the audio, so neighbours overlap by 80000. Empty
// audio still gives one empty window.
TEST(CohereLongAudioTest, WindowPlans) {
    using W = CoherePipeline::Window;
    const struct {
        std::int64_t samples;
        std::vector<W> windows;
    } cases[] = {
        {0, {{0, 0}}},
        {560000, {{0, 560000}}},
        {560001, {{0, 560000}, {480000, 560001}}},
        {1000000, {{0, 560000}, {480000, 1000000}}},
        {1040000, {{0, 560000}, {480000, 1040000}}},
        {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}},
        {2000000, {{0, 560000}, {480000, 1040000}, {960000, 1520000}, {1440000, 2000000}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::longAudioWindows(c.samples), c.windows) << c.samples;
        if (c.samples > 560000) {
            // 1 + ⌈(n − 560000) / 480000⌉ windows; the last holds more than 80000 samples.
            EXPECT_EQ(static_cast<std::int64_t>(c.windows.size()), 1 + (c.samples - 560000 + 479999) / 480000);
            EXPECT_GT(c.windows.back().end - c.windows.back().start, 80000);
        }
    }
}

TEST_F(CoherePipelineTest, LongAudioRunsOneWindowPerPlanEntry) {
    const struct {
        std::size_t samples;
        std::vector<std::int32_t> featureLengths;
    } cases[] = {{560000, {3500}}, {560001, {3500, 500}}, {1000000, {3500, 3250}}, {1040001, {3500, 3500, 500}}};
    for (const auto& c : cases) {
        use(planWith(emitting({{20, 21, 22, 20}, {21, 22, 20, 21}, {22, 20, 21, 22}})));
        const auto result = pipeline.transcribeLong(speechLike(c.samples), models, Language::english, 10, 1.0f, 0);
        EXPECT_EQ(encoderSeen->featureLengths, c.featureLengths) << c.samples;
        // The decoder ran once per planned window.
        EXPECT_EQ(decoderSeen->windows, static_cast<std::int64_t>(c.featureLengths.size()));
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
    // One pass up to 560000 samples is exactly transcribe.
    use(planWith(emitting({{20, 21}})));
    const auto single = pipeline.transcribeLong(speechLike(560000), models, Language::english, 10, 1.0f, 0);
    use(planWith(emitting({{20, 21}})));
    const auto direct = transcribe(560000, 10);
    EXPECT_EQ(single.tokenIds, direct.tokenIds);
    EXPECT_EQ(single.text, direct.text);
}

// The tail of one window and the head of the next are merged when they share four tokens, but
// three shared tokens are kept twice. An empty window on either side adds nothing and takes
// nothing away.
TEST_F(CoherePipelineTest, LongAudioMergesTheOverlapByTokens) {
    const struct {
        std::string label;
        std::vector<std::vector<std::int64_t>> windows;
        std::vector<std::int64_t> merged;
    } cases[] = {
        {"four shared tokens appear once",
         {{10, 11, 12, 13, 14, 15}, {12, 13, 14, 15, 16}},
         {10, 11, 12, 13, 14, 15, 16}},
        {"three shared tokens stay twice",
         {{10, 11, 12, 13, 14, 15}, {13, 14, 15, 16}},
         {10, 11, 12, 13, 14, 15, 13, 14, 15, 16}},
        {"an empty window adds nothing", {{10, 11}, {}}, {10, 11}},
        {"an empty first window takes the second whole", {{}, {12, 13}}, {12, 13}},
    };
    for (const auto& c : cases) {
        use(planWith(emitting(c.windows)));
        models.vocabulary = {{10, "\u2581a"}, {11, "\u2581b"}, {12, "\u2581c"}, {13, "\u2581d"},
                             {14, "\u2581e"}, {15, "\u2581f"}, {16, "\u2581g"}};
        const auto result = pipeline.transcribeLong(speechLike(600000), models, Language::english, 20, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, c.merged) << c.label;
        std::string text;
        for (const auto id : c.merged)
            text += std::string(text.empty() ? "" : " ") + models.vocabulary.at(id).substr(3);
        EXPECT_EQ(result.text, text) << c.label;
    }
}

TEST_F(CoherePipelineTest, AFailingWindowEndsTheCall) {
    DecoderPlan plan;
    // Window 1 gets empty logits at its first scored step, so the call throws.
    plan.scores = [](std::int64_t window, std::int64_t step) {
        if (window == 1 && step == 9) return std::vector<float>{};  // an empty logits array
        return oneHot(step == 9 ? 20 : 3);
    };
    use(plan);
    EXPECT_THROW(pipeline.transcribeLong(speechLike(600000), models, Language::english, 5, 1.0f, 0), std::exception);
    // Two windows ran: the first completed and the second failed, and no third was started.
    EXPECT_EQ(decoderSeen->windows, 2);
}

// A NaN or infinite sample, first, in the middle or last, of one pass or of two windows, is refused
// whole by both entries with invalidInput naming its value and its index in the whole recording, before
// the front end and the models run: through the per-band normalisation it would spoil every frame of its window,
// and a transcript would still come back. The pipeline goes on working.
TEST_F(CoherePipelineTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeAnyModelRuns) {
    use(planWith(emitting({{20, 21}})));
    for (const std::size_t length : {std::size_t{16000}, std::size_t{600000}}) {
        for (const auto& c : sonaric::testing::nonFiniteCases(speechLike(length))) {
            SCOPED_TRACE(c.name + " of " + std::to_string(length));
            const std::string message = sonaric::testing::nonFiniteText(c.samples);
            expectError([&] { pipeline.transcribeLong(c.samples, models, Language::english, 10, 1.0f, 0); },
                        CohereAsrError::Case::invalidInput, message);
            expectError([&] { pipeline.transcribe(c.samples, models, Language::english, 10, 1.0f, 0); },
                        CohereAsrError::Case::invalidInput, message);
        }
    }
    // Across all refused cases neither model received any input.
    EXPECT_TRUE(encoderSeen->featureLengths.empty());
    EXPECT_TRUE(decoderSeen->positions.empty());
    try {
        pipeline.transcribe(std::vector<float>(3200, std::nanf("")), models, Language::english, 10, 1.0f, 0);
        ADD_FAILURE() << "accepted";
    } catch (const CohereAsrError& e) {
        // The message gives the value as "nan", its index and the total sample count.
        EXPECT_STREQ(e.what(), "Invalid input: Audio has a non-finite sample (nan) at index 0 of 3200");
    }
    // After all the refusals, the same pipeline still transcribes normal audio.
    EXPECT_EQ(transcribe(3200).tokenIds, (std::vector<std::int64_t>{20, 21}));
}

}  // namespace
