// One Prosel pass through scripted models: the id count, the encoder inputs, durations and their
// decided limits, the sampled latent against the generator written out plainly, seeds, bucket
// choice and padding, output length, fades and limits, output types and short outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Prosel/ProselSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "tests/Sonaric/TTS/Prosel/ProselTestModels.hpp"

namespace prosel_synthesizer_tests {

using namespace sonaric;
using coreml::MLMultiArrayDataType;
using proseltest::caught;

// A store holding a scripted encoder and scripted synthesizers for the chosen buckets (no folder,
// so any other bucket is notInitialized).
class ProselPassTest : public ::testing::Test {
protected:
    // Points the encoder's channel count at the variant and builds a scripted synthesizer with the
    // same channels for each listed bucket, then installs them into the folderless store. Tests
    // change a scripted field and call prepare() again, so that the store holds models built from
    // the new settings. Calling prepare() keeps each synthesizer's call count.
    void prepare(std::vector<std::int64_t> buckets, ProselVariant variant = ProselVariant::micro) {
        this->variant = variant;
        encoder.channels = ProselConstants::interChannels(variant);
        std::map<std::int64_t, ProselModelStore::ModelPtr> models;
        for (const auto bucket : buckets) {
            auto& synthesizer = synthesizers[bucket];
            synthesizer.channels = encoder.channels;
            synthesizer.bucket = bucket;
            models[bucket] = synthesizer.model();
        }
        store->installForTesting(encoder.model(), std::nullopt, std::move(models));
    }

    // Each call builds a new synthesizer over the shared store, so a pass keeps no state from the
    // one before. The defaults are noise 0.667, speed 1 and seed 1.
    std::vector<float> pass(const std::vector<std::int32_t>& ids, float noiseScale = 0.667f, float speed = 1.0f,
                            std::uint64_t seed = 1) {
        return ProselSynthesizer(store, variant).synthesize(ids, noiseScale, speed, seed);
    }
    // Returns the message of the error the pass throws, so tests can compare the full text.
    std::string failure(const std::vector<std::int32_t>& ids, float speed = 1.0f) {
        return caught([&] { pass(ids, 0.667f, speed); }).what();
    }

    ProselVariant variant = ProselVariant::micro;
    proseltest::ScriptedEncoder encoder;
    std::map<std::int64_t, proseltest::ScriptedSynthesizer> synthesizers;
    std::shared_ptr<ProselModelStore> store =
        std::make_shared<ProselModelStore>(ProselVariant::micro, std::nullopt, coreml::MLComputeUnits::cpuOnly);
};

TEST_F(ProselPassTest, TokenCountsAndEncoderInputs) {
    prepare({256, 512});
    // Both token counts are refused before the encoder runs, since the accepted range 1...512 is
    // bounded by the encoder's 512 token slots.
    EXPECT_EQ(failure({}), "Prosel input processing failed: token count 0 out of range (1...512)");
    EXPECT_EQ(failure(std::vector<std::int32_t>(513, 1)),
              "Prosel input processing failed: token count 513 out of range (1...512)");
    EXPECT_EQ(encoder.calls, 0);

    pass({5, 6, 7});
    // The ids are zero-padded to 512 tokens, and the mask is 1 only over the three real ids.
    ASSERT_EQ(encoder.lastTokens.size(), 512u);
    EXPECT_EQ(std::vector<float>(encoder.lastTokens.begin(), encoder.lastTokens.begin() + 4),
              (std::vector<float>{5, 6, 7, 0}));
    EXPECT_EQ(encoder.lastMask[2], 1.0f);
    EXPECT_EQ(encoder.lastMask[3], 0.0f);
    EXPECT_EQ(encoder.lastMask[511], 0.0f);

    // 512 ids of one frame each fill bucket 512.
    EXPECT_EQ(pass(std::vector<std::int32_t>(512, 3)).size(), 512u * 256);
    // The scripted encoder gives one frame per id, so 512 ids make 512 frames, which fit bucket
    // 512 exactly and produce 512 × 256 samples.
    EXPECT_EQ(synthesizers[512].calls, 1);
}

// A duration is the ceiling of exp(logw): exp(log 1.5) = 1.5 rounds up to 2, and exp(log 0.5) =
// 0.5 rounds up to 1.
TEST_F(ProselPassTest, LatentRepeatsEachPositionsStatisticsWithFreshNoisePerFrameAndChannel) {
    // Durations 1, 2, 1: T = 4 in bucket 256.
    encoder.logw = [](std::int64_t i) { return i == 1 ? std::log(1.5f) : std::log(0.5f); };
    // With logs at 0.5, each noise draw is scaled by exp(0.5) before the noise scale is applied.
    encoder.logs = 0.5f;
    prepare({256});
    pass({9, 9, 9}, 0.667f, 1.0f, 42);
    const auto& synthesizer = synthesizers[256];
    // The latent is channel-major, so channel k of frame f sits at k × bucket + f.
    ASSERT_EQ(synthesizer.lastLatentShape, (std::vector<std::int64_t>{1, 192, 256}));
    // Noise is drawn only for the 4 × 192 real frame-channel values and is read frame-major, so
    // each frame gets its own draw even when two frames repeat the same position.
    const auto noise = GaussianNoise::generate(4 * 192, 42);
    const std::int64_t positionOfFrame[] = {0, 1, 1, 2};
    for (std::int64_t f = 0; f < 256; ++f) {
        for (std::int64_t k = 0; k < 192; ++k) {
            float expected = 0;
            if (f < 4) {
                // The expected mean, k + position / 1000, is the value the scripted encoder writes
                // for each channel and position.
                const float mean = static_cast<float>(k) + static_cast<float>(positionOfFrame[f]) / 1000;
                expected = mean + 0.667f * (noise[f * 192 + k] * std::exp(0.5f));
            }
            ASSERT_EQ(synthesizer.lastLatent[k * 256 + f], expected) << "channel " << k << " frame " << f;
        }
        // Frames from T = 4 up to the bucket end stay zero in the latent and masked off.
        EXPECT_EQ(synthesizer.lastMask[f], f < 4 ? 1.0f : 0.0f);
    }
}

TEST_F(ProselPassTest, SeedsRepeatBitForBitAndZeroReadsAsTheGoldenGamma) {
    prepare({256});
    const auto latentFor = [&](std::uint64_t seed, float noiseScale) {
        pass({1, 2, 3}, noiseScale, 1.0f, seed);
        return synthesizers[256].lastLatent;
    };
    // Seed 0 is read as GaussianNoise::goldenGamma, so both seeds give the same latent.
    EXPECT_EQ(latentFor(0, 0.667f), latentFor(0x9E3779B97F4A7C15ULL, 0.667f));
    EXPECT_EQ(latentFor(7, 0.667f), latentFor(7, 0.667f));
    EXPECT_NE(latentFor(7, 0.667f), latentFor(8, 0.667f));
    EXPECT_EQ(latentFor(std::numeric_limits<std::uint64_t>::max(), 0.667f),
              latentFor(std::numeric_limits<std::uint64_t>::max(), 0.667f));
    // With zero noise scale the noise term vanishes, so different seeds give the same latent.
    EXPECT_EQ(latentFor(7, 0.0f), latentFor(8, 0.0f));
}

TEST(ProselDurationTest, CeilingOfScaledDurationsAndTheDecidedRefusals) {
    // Each duration is ceil(exp(logw) / speed): 3 / 2 = 1.5 rounds up to 2.
    EXPECT_EQ(ProselSynthesis::durations(std::vector<float>{std::log(3.0f)}, 2.0f), (std::vector<std::int64_t>{2}));
    // exp(-5), exp(-0.1) and exp(0) all lie in (0, 1], so each rounds up to one frame.
    EXPECT_EQ(ProselSynthesis::durations(std::vector<float>{-5.0f, -0.1f, 0.0f}, 1.0f),
              (std::vector<std::int64_t>{1, 1, 1}));
    // A negative speed makes every quotient zero or negative, and those come back as 0 frames.
    EXPECT_EQ(ProselSynthesis::durations(std::vector<float>{0.0f, 2.0f}, -1.0f), (std::vector<std::int64_t>{0, 0}));
    // exp(-200) underflows to 0 in float, so the duration is 0 frames, not an error.
    EXPECT_EQ(ProselSynthesis::durations(std::vector<float>{-200.0f}, 1.0f), (std::vector<std::int64_t>{0}));

    // Not a frame count: speed 0, NaN, an overflowing exponential, a finite value past Int64.
    const std::vector<std::pair<float, float>> refused{{0.0f, 0.0f},
                                                       {std::nanf(""), 1.0f},
                                                       {100.0f, 1.0f},
                                                       {50.0f, 1.0f},
                                                       {std::numeric_limits<float>::infinity(), -1.0f}};
    // Position 0 is always valid and position 1 carries the bad value. Speed 0 divides by zero,
    // exp(100) overflows float, exp(50) ≈ 5.2e21 is finite but above Int64's maximum, and infinity
    // over -1 gives negative infinity.
    for (const auto& [logw, speed] : refused) {
        const auto error = caught([&] { ProselSynthesis::durations(std::vector<float>{0.0f, logw}, speed); });
        EXPECT_EQ(error.errorCase(), ProselError::Case::inputProcessingFailed) << logw << " " << speed;
        EXPECT_TRUE(error.text().starts_with("duration of position ")) << error.text();
    }
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // The sum may reach exactly Int64's maximum; one frame more is refused rather than wrapped.
    EXPECT_EQ(ProselSynthesis::totalFrames(std::vector<std::int64_t>{big - 1, 1}), big);
    EXPECT_EQ(std::string(caught([&] {
                              ProselSynthesis::totalFrames(std::vector<std::int64_t>{big, 1});
                          }).what()),
              "Prosel input processing failed: predicted total duration does not fit an integer");
}

TEST_F(ProselPassTest, TotalsChooseTheBucketOrFailBeforeTheStoreIsAsked) {
    prepare({384});
    // At speed -1 every duration is 0, so the total is zero and the pass is refused before any
    // bucket is chosen.
    EXPECT_EQ(failure({1, 2}, -1.0f), "Prosel input processing failed: predicted zero total duration");
    EXPECT_EQ(caught([&] { pass({1, 2}, 0.667f, 0.0f); }).errorCase(), ProselError::Case::inputProcessingFailed);

    // 300 frames: bucket 384, frames 300 to 383 of latent and mask zero.
    encoder.logw = [](std::int64_t i) { return i == 0 ? std::log(298.5f) : std::log(0.5f); };
    // ceil(298.5) = 299 frames plus 1 frame gives 300 frames, which is more than 256 and at most
    // 384.
    const auto audio = pass({1, 2});
    // The bucket yields 384 × 256 samples, but the output is cut to the predicted 300 × 256.
    EXPECT_EQ(audio.size(), 300u * 256);
    const auto& synthesizer = synthesizers[384];
    ASSERT_EQ(synthesizer.lastLatentShape, (std::vector<std::int64_t>{1, 192, 384}));
    for (std::int64_t k : {0, 191}) {
        for (std::int64_t f : {299, 300, 383}) {
            EXPECT_EQ(synthesizer.lastLatent[k * 384 + f] == 0.0f, f >= 300);
        }
    }
    EXPECT_EQ(synthesizer.lastMask[299], 1.0f);
    EXPECT_EQ(synthesizer.lastMask[300], 0.0f);

    // 2049 frames: durationOverflow; no bucket is asked for (the store has no folder, so asking
    // would be notInitialized).
    encoder.logw = [](std::int64_t i) { return i == 0 ? std::log(2047.5f) : std::log(0.5f); };
    // ceil(2047.5) = 2048 frames plus 1 gives 2049, which is past the largest bucket.
    const auto error = caught([&] { pass({1, 2}); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::durationOverflow);
    EXPECT_EQ(error.frames(), 2049);
    // The count is still 1, from the 300-frame pass, so the overflowing pass never reached a
    // synthesizer.
    EXPECT_EQ(synthesizers[384].calls, 1);
}

TEST_F(ProselPassTest, OutputIsCutToThePredictedLengthFadedAndLimited) {
    prepare({256});
    auto& synthesizer = synthesizers[256];
    synthesizer.audio = [](const std::vector<float>&) { return std::vector<float>(256 * 256, 1.7f); };
    // Three frames keep 768 of the 65536 scripted samples.
    auto audio = pass({1, 2, 3});  // 3 frames
    ASSERT_EQ(audio.size(), 768u);
    EXPECT_EQ(audio.front(), 0.0f);
    EXPECT_EQ(audio.back(), 0.0f);
    // The fade is 120 samples long, so sample 60 has gain 0.5, giving 0.85, which is under the
    // limit.
    EXPECT_EQ(audio[60], std::min(1.7f * (60.0f / 120.0f), 1.0f));
    // The middle is unfaded, so 1.7 is limited to 1.
    EXPECT_EQ(audio[384], 1.0f);

    synthesizer.audio = [](const std::vector<float>&) { return std::vector<float>(100, -3.0f); };
    audio = pass({1, 2, 3});
    // A 100-sample output shortens the fade to 100 / 2 = 50 samples, so sample 49 has gain 49 / 50
    // and sample 50 has full gain.
    ASSERT_EQ(audio.size(), 100u);  // shorter than 3 × 256: kept whole
    EXPECT_EQ(audio[50], -1.0f);
    EXPECT_EQ(audio[49], std::max(-3.0f * (49.0f / 50.0f), -1.0f));

    synthesizer.audio = [](const std::vector<float>&) { return std::vector<float>{}; };
    // An empty output stays empty rather than failing.
    EXPECT_TRUE(pass({1}).empty());
}

TEST(ProselLatentTest, DirectCallsOutsideTheLayoutAreRefused) {
    const std::vector<float> statistics(4 * 512, 0.5f);
    const std::vector<std::int64_t> durations{2, 1};
    // The fourth and fifth arguments read as channels and frames: 4 channels × 3 frames (durations
    // 2 + 1) gives 12 values, and with no noise each value is the mean 0.5.
    EXPECT_EQ(ProselSynthesis::sampleLatent(statistics, statistics, durations, 4, 3, 0.0f, 1),
              (std::vector<float>(12, 0.5f)));
    // Five channels would need 5 × 512 statistics, but only 4 × 512 are given.
    EXPECT_THROW(ProselSynthesis::sampleLatent(statistics, statistics, durations, 5, 3, 0.0f, 1),
                 std::invalid_argument);
    // A frame count of 2 disagrees with the durations, which sum to 3.
    EXPECT_THROW(ProselSynthesis::sampleLatent(statistics, statistics, durations, 4, 2, 0.0f, 1),
                 std::invalid_argument);
    // A negative duration is refused even though the durations still sum to 3.
    EXPECT_THROW(ProselSynthesis::sampleLatent(statistics, statistics, std::vector<std::int64_t>{-1, 1}, 4, 3, 0.0f, 1),
                 std::invalid_argument);
}

TEST(ProselFinishTest, FadesAndLimitsAtTheEdges) {
    struct Case {
        std::vector<float> in;
        std::int64_t frames;
        std::vector<float> out;
    };
    // The fade length is min(120, length / 2) with gain j / fade. So 5 samples fade over 2 with
    // gains 0, 0.5, 1, 0.5, 0; 3 samples fade over 1; and 1 sample is only limited. With zero
    // frames every sample is dropped.
    const std::vector<Case> cases{
        {{1.7f}, 1, {1.0f}},
        {{0.5f, -3.0f}, 1, {0.0f, -0.0f}},
        {{0.3f, 0.3f, 0.3f}, 1, {0.0f, 0.3f, 0.0f}},
        {{0.4f, 0.4f, 0.4f, 0.4f, 0.4f}, 1, {0.0f, 0.4f * 0.5f, 0.4f, 0.4f * 0.5f, 0.0f}},
        {{0.1f, 0.2f, 0.3f}, 0, {}},
    };
    for (const auto& c : cases) {
        auto samples = c.in;
        ProselSynthesis::finishAudio(samples, c.frames);
        EXPECT_EQ(samples, c.out) << c.in.size();
    }
    // Both lengths fade over the full 120 samples. At 256 samples, sample 128 lies between the
    // fades and keeps its value.
    for (const std::size_t length : {240u, 256u}) {
        std::vector<float> samples(length, 0.5f);
        ProselSynthesis::finishAudio(samples, 1);
        for (std::size_t j = 0; j < 120; ++j) {
            const float g = static_cast<float>(j) / 120.0f;
            ASSERT_EQ(samples[j], 0.5f * g) << j;
            ASSERT_EQ(samples[length - 1 - j], 0.5f * g) << j;
        }
        if (length > 240) {
            EXPECT_EQ(samples[128], 0.5f);
        }
    }
}

TEST_F(ProselPassTest, OutputTypesMissingOutputsAndFailedPredictions) {
    prepare({256});
    auto& synthesizer = synthesizers[256];
    synthesizer.audio = [](const std::vector<float>&) { return std::vector<float>(768, 0.25f); };
    // Float16 and Float64 audio are read as floats; 0.25 is exact in half precision.
    for (const auto type : {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float64}) {
        synthesizer.audioType = type;
        prepare({256});
        EXPECT_EQ(pass({1, 2, 3})[384], 0.25f);
    }
    // An integer audio output is refused by name rather than converted.
    synthesizer.audioType = MLMultiArrayDataType::Int32;
    prepare({256});
    EXPECT_EQ(failure({1, 2, 3}), "Prosel CoreML prediction failed: unsupported dtype for 'audio'");

    encoder.logwType = MLMultiArrayDataType::Int32;
    prepare({256});
    EXPECT_EQ(failure({1}), "Prosel CoreML prediction failed: unsupported dtype for 'logw'");
    encoder.logwType = MLMultiArrayDataType::Float32;
    encoder.dropLogw = true;
    prepare({256});
    EXPECT_EQ(failure({1}), "Prosel CoreML prediction failed: missing output 'logw'");

    // A model whose prediction throws: the engine's message is kept inside a predictionFailed
    // error.
    const auto throwing = proseltest::ct::makeScriptedModel(
        proseltest::ct::describe({proseltest::ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 512}),
                                  proseltest::ct::arrayFeature("x_mask", MLMultiArrayDataType::Float32, {1, 1, 512})},
                                 {proseltest::ct::arrayFeature("logw", MLMultiArrayDataType::Float32, {1, 512})}),
        [](const proseltest::ct::ScriptInputs&, coreml::MLState*) -> proseltest::ct::ScriptOutputs {
            throw std::runtime_error("engine stalled");
        });
    // Installing only an encoder that throws is enough, because the pass fails before any bucket
    // is needed.
    store->installForTesting(throwing, std::nullopt);
    const auto error = caught([&] { pass({1}); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::predictionFailed);
    EXPECT_NE(error.text().find("engine stalled"), std::string::npos) << error.text();

    // A null encoder makes the store report that it is not initialized.
    store->installForTesting(nullptr, std::nullopt);
    EXPECT_EQ(caught([&] { pass({1}); }).errorCase(), ProselError::Case::notInitialized);
}

TEST_F(ProselPassTest, ShortStatisticsAndDurationsAreRefusedBeforeTheyAreRead) {
    encoder.dropLogw = false;
    // 192 channels × 512 tokens = 98304 values are needed, and one fewer is refused before
    // anything is read.
    encoder.statisticsCount = 192 * 512 - 1;
    prepare({256});
    EXPECT_EQ(failure({1}), "Prosel CoreML prediction failed: output 'm_p' has 98303 values, expected at least 98304");
    // The nano size needs only 128 channels.
    encoder.statisticsCount = 128 * 512;
    // Nano needs 128 × 512 values, so exactly that many pass.
    prepare({256}, ProselVariant::nano);
    EXPECT_EQ(pass({1, 2}).size(), 512u);

    encoder.statisticsCount = -1;
    encoder.logwCount = 2;
    prepare({256});
    // logw needs only as many values as there are ids, not 512, so 2 values fail three ids but
    // serve two.
    EXPECT_EQ(failure({1, 2, 3}), "Prosel CoreML prediction failed: output 'logw' has 2 values, expected at least 3");
    EXPECT_EQ(pass({1, 2}).size(), 512u);
    // prepare() keeps the call count, so 2 counts the nano pass and the two-id pass; the failing
    // passes never reached the synthesizer.
    EXPECT_EQ(synthesizers[256].calls, 2);
}

}  // namespace prosel_synthesizer_tests
