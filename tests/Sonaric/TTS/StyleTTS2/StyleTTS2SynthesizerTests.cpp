// The StyleTTS2 stage chain on scripted models: the inputs every stage receives (padding, masks,
// noise, style blend, alignment and shift), bucket choice, output reading in sorted-name order, the
// tail trim, and every size contract the chain relies on, reported with its stage.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2ScriptedChain.hpp"

namespace sonaric {
namespace synthesizer_tests {

using styletts2test::ScriptedChain;
using testsupport::LogCapture;

// 80 mel bins times 4 frames, all 0.25. It matches the frame count 4 that run passes.
const std::vector<float> kMel(80 * 4, 0.25f);

// Builds a new synthesizer over the chain's store on each call, so the chain's recorded inputs
// describe this run. Alpha 0.3, beta 0.7 and seed 7 are the defaults.
std::vector<float> run(ScriptedChain& chain, const std::vector<std::int32_t>& ids, float alpha = 0.3f,
                       float beta = 0.7f, std::uint64_t seed = 7) {
    StyleTTS2Synthesizer synthesizer(chain.makeStore());
    return synthesizer.synthesize(ids, kMel, 4, alpha, beta, seed);
}

// Ids run 1, 2, …, 170 and then wrap to 1, so none is 0, the value that pads BERT's tokens.
// Example: count 3 gives {1, 2, 3}, and index 170 gives 1 again.
std::vector<std::int32_t> idsOf(std::size_t count) {
    std::vector<std::int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(1 + i % 170);
    return ids;
}

TEST(StyleTTS2Synthesizer, FeedsEveryStageAndTrimsTheTail) {
    AppLogger::setMirrorsToConsole(false);
    LogCapture logs;
    ScriptedChain chain;
    // Alpha and beta are 0, so no blending with the sampler's prediction reaches the later stages.
    const auto wave = run(chain, {5, 7, 9}, 0.0f, 0.0f);
    // BERT and the reference encoder run before the sampler, which takes their embedding and
    // features. The duration predictor runs after the sampler.
    EXPECT_EQ(chain.stagesRun(), (std::vector<std::string>{"text_encoder", "bert", "ref_encoder",
                                                           "fused_diffusion_sampler", "duration_predictor",
                                                           "fused_f0n_har_source", "decoder_pre", "decoder_upsample"}));
    // 60 samples less the last 50.
    EXPECT_EQ(wave, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // One line reports the alignment: 3 tokens, with durations 2 + 1 + 3 = 6 frames.
    EXPECT_EQ(logs.messages("StyleTTS2Synthesizer"),
              std::vector<std::string>{"StyleTTS2 alignment: 3 tokens \u2192 6 frames"});

    // The text encoder sees the true length, without padding.
    const auto text = chain.inputs("text_encoder");
    EXPECT_EQ(text.at("tokens").values, (std::vector<float>{5, 7, 9}));
    EXPECT_EQ(text.at("input_lengths").values, std::vector<float>{3});
    // Here 0 marks a real token, the opposite of BERT's attention_mask below, where 1 marks a real
    // token.
    EXPECT_EQ(text.at("text_mask").values, std::vector<float>(3, 0.0f));

    const auto bert = chain.inputs("bert");
    // 3 tokens fit the default length 57, so BERT runs at 57 with zero padding, not in a bucket.
    ASSERT_EQ(bert.at("tokens").shape, (std::vector<std::int64_t>{1, 57}));
    std::vector<float> padded(57, 0.0f), mask(57, 0.0f);
    padded[0] = 5, padded[1] = 7, padded[2] = 9, mask[0] = mask[1] = mask[2] = 1;
    EXPECT_EQ(bert.at("tokens").values, padded);
    EXPECT_EQ(bert.at("attention_mask").values, mask);

    // The flat mel is shaped [1, 1, 80, frames].
    EXPECT_EQ(chain.inputs("ref_encoder").at("mel").shape, (std::vector<std::int64_t>{1, 1, 80, 4}));
    const auto sampler = chain.inputs("fused_diffusion_sampler");
    // The embedding is [1, P, E], with P = 57 here and E = 3.
    EXPECT_EQ(sampler.at("embedding").shape, (std::vector<std::int64_t>{1, 57, 3}));
    // The features are the 256 values of refS.
    EXPECT_EQ(sampler.at("features").shape, (std::vector<std::int64_t>{1, 256}));
    // A single stream of 1280 = 256 + 4 × 256 deviates from seed 7. noise_init takes the first
    // 256, and noises_aux takes the remaining 1024 in order.
    auto deviates = StyleTTS2NoiseSource(7).nextGaussianArray(1280);
    EXPECT_EQ(sampler.at("noise_init").values, std::vector<float>(deviates.begin(), deviates.begin() + 256));
    EXPECT_EQ(sampler.at("noises_aux").shape, (std::vector<std::int64_t>{4, 1, 1, 256}));
    EXPECT_EQ(sampler.at("noises_aux").values, std::vector<float>(deviates.begin() + 256, deviates.end()));

    // dEn keeps the first T positions of each of the 4 rows.
    const auto duration = chain.inputs("duration_predictor");
    // Row r of the scripted d_en holds 1000 r + position, so row 1 keeps 1000, 1001 and 1002.
    EXPECT_EQ(duration.at("d_en").shape, (std::vector<std::int64_t>{1, 4, 3}));
    EXPECT_EQ(duration.at("d_en").values,
              (std::vector<float>{0, 1, 2, 1000, 1001, 1002, 2000, 2001, 2002, 3000, 3001, 3002}));
    // alpha = beta = 0: the style halves are refS's own.
    std::vector<float> refFirst(128), refSecond(128);
    // The scripted refS is 0.01 i for i < 256. Its first half goes to the decoder as ref, and its
    // second half goes to the duration predictor as s.
    for (int i = 0; i < 128; ++i) refFirst[i] = 0.01f * float(i), refSecond[i] = 0.01f * float(128 + i);
    EXPECT_EQ(duration.at("s").values, refSecond);
    EXPECT_EQ(chain.inputs("decoder_pre").at("ref").values, refFirst);

    // Durations 2, 1, 3: d [3, 2] = 10 t + j expanded and delayed by one frame.
    const auto pitch = chain.inputs("fused_f0n_har_source");
    // Durations 2, 1, 3 map frames to tokens 0, 0, 1, 2, 2, 2. Channel 0 is then 0, 0, 10, 20, 20,
    // 20, and the one-frame delay makes it 0, 0, 0, 10, 20, 20.
    EXPECT_EQ(pitch.at("en").shape, (std::vector<std::int64_t>{1, 2, 6}));
    EXPECT_EQ(pitch.at("en").values, (std::vector<float>{0, 0, 0, 10, 20, 20, 1, 1, 1, 11, 21, 21}));
    const auto pre = chain.inputs("decoder_pre");
    // asr is expanded and delayed in the same way: 2 channels (id and id + 100) times 6 frames.
    EXPECT_EQ(pre.at("asr").values, (std::vector<float>{5, 5, 5, 7, 9, 9, 105, 105, 105, 107, 109, 109}));
    // Outputs in sorted-name order: F0_pred, N_pred, har_source.
    EXPECT_EQ(pre.at("f0_pred").values, std::vector<float>(12, 1.0f));
    EXPECT_EQ(pre.at("n_pred").values, std::vector<float>(12, 2.0f));
    const auto upsample = chain.inputs("decoder_upsample");
    // x_pre is twice the 6 frames wide, and har_source has the 60 samples that are later trimmed
    // to 10.
    EXPECT_EQ(upsample.at("x_pre").shape, (std::vector<std::int64_t>{1, 512, 12}));
    EXPECT_EQ(upsample.at("har_source").shape, (std::vector<std::int64_t>{1, 1, 60}));
    EXPECT_EQ(upsample.at("har_source").values, std::vector<float>(60, 3.0f));
}

TEST(StyleTTS2Synthesizer, NoiseIsReproducibleAndSeedZeroIsTheDefaultState) {
    ScriptedChain chain;
    // Reads the aux noise that the sampler received in the run just made on the shared chain.
    const auto noiseFor = [&](std::uint64_t seed) {
        run(chain, {1, 2}, 0.3f, 0.7f, seed);
        return chain.inputs("fused_diffusion_sampler").at("noises_aux").values;
    };
    const auto first = noiseFor(0);
    EXPECT_EQ(noiseFor(0), first);
    // Expected to give the same noise as seed 0, which is why seed 0 is called the default state.
    EXPECT_EQ(noiseFor(0xDEADBEEFCAFEBABEull), first);
    // A different seed must change the noise.
    EXPECT_NE(noiseFor(1), first);
}

TEST(StyleTTS2Synthesizer, PadsToTheDefaultLengthOrTheSmallestBucket) {
    ScriptedChain chain;
    chain.durations = {1};
    // 57 tokens fill the default length exactly, so the mask is all ones and no "#64" bucket stage
    // runs.
    run(chain, idsOf(57));
    EXPECT_EQ(chain.inputs("bert").at("attention_mask").values, std::vector<float>(57, 1.0f));
    EXPECT_TRUE(chain.inputs("bert#64").empty());

    chain.clear();
    // 58 tokens overflow 57, so the smallest bucket that fits, 64, is used. Its stages are
    // recorded with a "#64" suffix.
    run(chain, idsOf(58));
    EXPECT_TRUE(chain.inputs("bert").empty());
    const auto bert = chain.inputs("bert#64");
    std::vector<float> mask(64, 0.0f);
    std::fill(mask.begin(), mask.begin() + 58, 1.0f);
    EXPECT_EQ(bert.at("attention_mask").values, mask);
    // Positions 58 to 63 are padded with zeros.
    EXPECT_EQ(std::vector<float>(bert.at("tokens").values.begin() + 58, bert.at("tokens").values.end()),
              std::vector<float>(6, 0.0f));
    // The sampler runs in the same bucket, so its embedding is 64 long.
    EXPECT_EQ(chain.inputs("fused_diffusion_sampler#64").at("embedding").shape, (std::vector<std::int64_t>{1, 64, 3}));
    // The stages after the sampler see the true length.
    EXPECT_EQ(chain.inputs("duration_predictor").at("d_en").shape, (std::vector<std::int64_t>{1, 4, 58}));

    chain.clear();
    try {
        // 257 exceeds the largest bucket, 256. The error comes before any stage runs, and its
        // message names 256.
        run(chain, idsOf(257));
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), 257);
        EXPECT_NE(std::string(error.what()).find("256"), std::string::npos);
    }
    EXPECT_TRUE(chain.stagesRun().empty());
}

// kept = max(0, length − 50): 0 → 0, 50 → 0, 51 → 1, 300 → 250.
TEST(StyleTTS2Synthesizer, TrimsFiftySamplesFromTheEnd) {
    for (const auto& [length, kept] :
         std::vector<std::pair<std::int64_t, std::size_t>>{{0, 0}, {50, 0}, {51, 1}, {300, 250}}) {
        ScriptedChain chain;
        chain.waveLength = length;
        EXPECT_EQ(run(chain, {3}).size(), kept) << length;
    }
}

using Outputs = ScriptedChain::Outputs;

// Returns a hook that replaces one output of one named stage with an all-ones tensor of the given
// shape. The element count is the product of the extents, so {0, 4, 57} gives no values at all.
std::function<void(const std::string&, Outputs&)> replace(std::string stage, std::string output,
                                                          std::vector<std::int64_t> shape) {
    return [stage, output, shape](const std::string& name, Outputs& outputs) {
        if (name != stage) return;
        std::int64_t count = 1;
        for (auto extent : shape) count *= extent;
        outputs[output] = coreml::testing::floatArray(shape, std::vector<float>(static_cast<std::size_t>(count), 1.0f));
    };
}

TEST(StyleTTS2Synthesizer, ReportsEveryBrokenSizeContractWithItsStage) {
    struct Case {
        std::string title;
        std::vector<std::int32_t> ids;
        std::function<void(ScriptedChain&)> setUp;
        std::vector<float> mel;
        std::int64_t frames;
        StyleTTS2Error::Case expected;
        std::string stage;
        std::string detail;  // second() when not empty
    };
    const auto none = [](ScriptedChain&) {};
    // A valid mel: 80 bins times 4 frames.
    const std::vector<float> mel4(320, 0.0f);
    const std::vector<Case> cases{
        {"empty ids", {}, none, mel4, 4, StyleTTS2Error::Case::invalidTensorShape, "text_encoder", ""},
        {"mel not 80 x frames",
         {1, 2},
         none,
         std::vector<float>(319, 0.0f),
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "ref_encoder",
         ""},
        {"zero frames", {1, 2}, none, {}, 0, StyleTTS2Error::Case::invalidTensorShape, "ref_encoder", ""},
        {"t_en not a multiple of T",
         {1, 2},
         [](ScriptedChain& c) {
             // 5 values for T = 2 tokens: not a multiple.
             c.mutate = replace("text_encoder", "t_en", {1, 5});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "text_encoder",
         ""},
        {"embedding not a multiple of P",
         {1, 2},
         [](ScriptedChain& c) {
             // 58 values cannot be split into P = 57 rows.
             c.mutate = replace("bert", "bert_dur", {1, 58});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "bert",
         "[1, 57, E]"},
        {"d_en of the default length in a bucket", idsOf(60),
         [](ScriptedChain& c) {
             // 60 ids need bucket 64, but d_en stays 57 wide. The detail quotes the expected
             // width, 64.
             c.mutate = replace("bert", "d_en", {1, 512, 57});
         },
         mel4, 4, StyleTTS2Error::Case::invalidTensorShape, "bert.d_en", "[1, C, 64]"},
        {"d_en of rank 2",
         {1, 2},
         [](ScriptedChain& c) {
             // Rejected for its rank even though it holds 228 values.
             c.mutate = replace("bert", "d_en", {4, 57});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "bert.d_en",
         "[1, C, 57]"},
        {"d_en without a batch",
         {1, 2},
         [](ScriptedChain& c) {
             // A zero batch gives an empty tensor.
             c.mutate = replace("bert", "d_en", {0, 4, 57});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "bert.d_en",
         "[1, C, 57]"},
        {"refS of 255",
         {1, 2},
         [](ScriptedChain& c) {
             // One value short of the 256 that refS needs.
             c.mutate = replace("ref_encoder", "ref_s", {1, 255});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "ref_encoder",
         "[256]"},
        {"sPred of 512",
         {1, 2},
         [](ScriptedChain& c) {
             // sPred must hold exactly 256 values, and 512 is rejected even though it is a
             // multiple of 256.
             c.mutate = replace("fused_diffusion_sampler", "s_pred", {2, 256});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "fused_diffusion_sampler",
         "[256]"},
        {"d not a multiple of T",
         {1, 2},
         [](ScriptedChain& c) {
             // 3 values for T = 2 tokens.
             c.mutate = replace("duration_predictor", "d", {1, 3});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "duration_predictor",
         ""},
        {"logits for fewer symbols",
         {1, 2},
         [](ScriptedChain& c) {
             // One row where T = 2 rows are required.
             c.mutate = replace("duration_predictor", "logits", {1, 1, 3});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "duration_logits",
         "[1, 2, C]"},
        {"logits of rank 2",
         {1, 2},
         [](ScriptedChain& c) {
             // Rank 2 is rejected even though the 6 values would fit [1, 2, 3].
             c.mutate = replace("duration_predictor", "logits", {2, 3});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "duration_logits",
         "[1, T, C]"},
        {"x_pre too short",
         {1, 2},
         [](ScriptedChain& c) {
             // x_pre is only 3 frames wide.
             c.mutate = replace("decoder_pre", "x_pre", {1, 512, 3});
         },
         mel4,
         4,
         StyleTTS2Error::Case::invalidTensorShape,
         "decoder_pre",
         ""},
        {"bert with three outputs",
         {1, 2},
         [](ScriptedChain& c) { c.bertOutputCount = 3; },
         mel4,
         4,
         StyleTTS2Error::Case::inferenceFailed,
         "bert",
         "expected 2 outputs, got 3"},
        {"pitch with two outputs",
         {1, 2},
         [](ScriptedChain& c) { c.f0OutputCount = 2; },
         mel4,
         4,
         StyleTTS2Error::Case::inferenceFailed,
         "fused_f0n_har_source",
         "expected 3 outputs, got 2"},
        {"failing prediction",
         {1, 2},
         [](ScriptedChain& c) {
             // A throw inside a stage's prediction is reported as inferenceFailed with that
             // stage's name.
             c.onStage = [](const std::string& stage) {
                 if (stage == "decoder_upsample") throw std::runtime_error("out of tiles");
             };
         },
         mel4,
         4,
         StyleTTS2Error::Case::inferenceFailed,
         "decoder_upsample",
         ""},
    };
    // Each case gets a fresh chain that does not record inputs.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        ScriptedChain chain;
        chain.recordInputs = false;
        test.setUp(chain);
        StyleTTS2Synthesizer synthesizer(chain.makeStore());
        try {
            synthesizer.synthesize(test.ids, test.mel, test.frames, 0.3f, 0.7f, 1);
            ADD_FAILURE() << "no error";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), test.expected) << error.what();
            EXPECT_EQ(error.text(), test.stage) << error.what();
            // An empty detail means second() is not checked.
            if (!test.detail.empty()) {
                EXPECT_EQ(error.second(), test.detail);
            }
        }
    }
}

TEST(StyleTTS2Synthesizer, ShapeErrorsQuoteTheActualShape) {
    ScriptedChain chain;
    chain.mutate = replace("bert", "d_en", {1, 512, 57});
    StyleTTS2Synthesizer synthesizer(chain.makeStore());
    try {
        // 64 ids overflow 57, so bucket 64 is used and the 57-wide d_en breaks its contract.
        synthesizer.synthesize(idsOf(64), kMel, 4, 0.3f, 0.7f, 1);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        // third() quotes the actual shape, while second() quotes the expected one.
        EXPECT_EQ(error.third(), "[1, 512, 57]");
    }
}

TEST(StyleTTS2Synthesizer, AbsentOrUnloadedModelsAreNotInitialized) {
    ScriptedChain chain;
    // The store is made without the decoderPre slot, so synthesize fails as notInitialized.
    StyleTTS2Synthesizer missing(chain.makeStore(StyleTTS2ModelStore::Slot::decoderPre));
    try {
        missing.synthesize(std::vector<std::int32_t>{1, 2}, kMel, 4, 0.3f, 0.7f, 1);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::notInitialized);
    }

    // The store unloads while the reference encoder runs: the next stage fails.
    ScriptedChain unloading;
    // The lambda below captures this store by reference, so it unloads the very store the
    // synthesizer uses.
    auto store = unloading.makeStore();
    unloading.onStage = [&](const std::string& stage) {
        if (stage == "ref_encoder") store->unload();
    };
    StyleTTS2Synthesizer synthesizer(store);
    try {
        synthesizer.synthesize(std::vector<std::int32_t>{1, 2}, kMel, 4, 0.3f, 0.7f, 1);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::notInitialized);
    }
    // ref_encoder is the last stage run, so no later stage ran after the unload.
    EXPECT_EQ(unloading.stagesRun().back(), "ref_encoder");
}

}  // namespace synthesizer_tests
}  // namespace sonaric
