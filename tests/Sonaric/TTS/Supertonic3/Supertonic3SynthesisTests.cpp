// Supertonic-3 synthesis through tiny real bundles run by the CoreML stand-in's executor, served by
// the fake hub: the duration predictor gives 1/64 s per text position, the estimator writes
// current_step + 1 everywhere, and the vocoder repeats every latent value 40 times.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Supertonic3/Supertonic3TinyBundles.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace st3synth {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;
using namespace supertonic3_tiny;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Builds style "T1" with ttl values 0.1 and dp values 0.2 under fixed dims {1, 50, 256} and {1, 8,
// 16}; the default count 50 · 256 = 12800 matches those dims, while a smaller count such as 100
// leaves data and dims disagreeing, which is how the refusals test reaches invalidTensorShape.
Supertonic3VoiceStyle voice(std::size_t ttlCount = 50 * 256) {
    return {"T1", std::vector<float>(ttlCount, 0.1f), {1, 50, 256}, std::vector<float>(128, 0.2f), {1, 8, 16}};
}

// Each test gets a fresh fake hub filled with the tiny bundles, plus temporary home, models and
// staging folders, so downloads and compiled models never outlive the test.
class Supertonic3SynthesisTest : public ::testing::Test {
protected:
    // Both estimator kinds the tests ask for must find their files: one flexible-length int8
    // estimator, and one fixed-length int4 estimator per bucket in aneBuckets, next to the shared
    // predictor, encoder, vocoder, config and 700-entry indexer.
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        fakehub::HubRepository repo("Kestrow/supertonic-3-coreml");
        // At 1/64 s per masked position, a 12-scalar text such as "<en>Hi.</en>" lasts 12 / 64 =
        // 0.1875 s.
        fakehub::publishBundle(repo, "DurationPredictor.mlmodelc", *durationPredictor(1.0 / 64), staging.path());
        fakehub::publishBundle(repo, "TextEncoder.mlmodelc", *textEncoder(), staging.path());
        fakehub::publishBundle(repo, "Vocoder.mlmodelc", *vocoder(), staging.path());
        fakehub::publishBundle(repo, Names::vectorEstimatorFile("int8"), *estimator(-1), staging.path());
        for (auto b : Names::aneBuckets)
            fakehub::publishBundle(repo, Names::vectorEstimatorFile("int4", b), *estimator(b), staging.path());
        repo.addFile("tts.json", defaultConfigJSON(), false);
        repo.addFile("unicode_indexer.json", indexerJSON(), false);
        hub.addRepository(repo);
        // The route is created only after the repository is added, so every request it serves sees
        // the complete repository.
        route = std::make_unique<tinydiarizer::HubRoute>(hub);
    }
    // The route is dropped before the members go, so it stops pointing at the hub first.
    void TearDown() override { route.reset(); }

    // The random source is a 64-bit linear congruential generator seeded at 1 and captured by
    // value, so every manager replays the same sequence and noise-dependent results repeat between
    // runs and options.
    std::unique_ptr<Supertonic3Manager> manager(VE option) {
        std::uint64_t state = 1;
        return std::make_unique<Supertonic3Manager>(
            models.path(), coreml::MLComputeUnits::cpuOnly, option,
            [state]() mutable { return state = state * 6364136223846793005ull + 1442695040888963407ull; });
    }

    fakehub::FakeHub hub;
    std::unique_ptr<tinydiarizer::HubRoute> route;
    sonaric::testing::TemporaryDirectory home;
    sonaric::testing::TemporaryDirectory models;
    sonaric::testing::TemporaryDirectory staging;
    // HOME points at a temporary folder for the fixture's lifetime, so code reading HOME during
    // the test stays inside it.
    foundation_test::ScopedEnvironment homeVariable{"HOME", home.path().string()};
};

TEST_F(Supertonic3SynthesisTest, bothEstimatorKindsSynthesizeThroughRealBundles) {
    // The same expectations run for a bucketed int4 estimator and a dynamic int8 one, so both
    // paths must agree on sizes and values.
    for (const auto option : {VE::aneBucketed(Q::int4), VE::dynamic(Q::int8)}) {
        auto m = manager(option);
        EXPECT_FALSE(m->isAvailable());
        // Before initialize() the manager reports itself unavailable and refuses to synthesize.
        EXPECT_THROW(m->synthesize("Hi", "en", voice()), Supertonic3Error);
        m->initialize();
        ASSERT_TRUE(m->isAvailable());
        // "<en>Hi.</en>" is 12 scalars: 0.1875 s at speed 1, 8268 samples, L = 3.
        const auto one = m->synthesize("Hi", "en", voice(), 8, 1.0f, 0.05f);
        EXPECT_NEAR(one.duration, 0.1875f, 1e-5);
        // The vocoder yields 144 · 3 · 40 = 17280 values for L = 3, more than 8268, so the samples
        // are cut to the duration's count.
        ASSERT_EQ(one.samples.size(), 8268u);
        // The final latent holds the last step's value, 8.
        EXPECT_FLOAT_EQ(one.samples.front(), 8.0f);
        EXPECT_FLOAT_EQ(one.samples.back(), 8.0f);

        // Two paragraphs: two chunks with 2205 zeros between them.
        const auto two = m->synthesize("Hi\n\nHo", "fr", voice(), 2, 1.0f, 0.05f);
        ASSERT_EQ(two.samples.size(), 8268u + 2205u + 8268u);
        EXPECT_TRUE(std::all_of(two.samples.begin() + 8268, two.samples.begin() + 8268 + 2205,
                                [](float s) { return s == 0.0f; }));
        // With 2 steps the last estimator call has current_step 1, so the value is 2.
        EXPECT_FLOAT_EQ(two.samples.back(), 2.0f);
        // The duration adds both chunks and the silence between them.
        EXPECT_NEAR(two.duration, 0.1875f + 0.05f + 0.1875f, 1e-5);
        // No silence: joined directly, plain sum.
        EXPECT_EQ(m->synthesize("Hi\n\nHo", "en", voice(), 1, 1.0f, 0.0f).samples.size(), 2u * 8268u);
        // Zero steps hand the noise itself to the vocoder.
        const auto raw = m->synthesize("Hi", "en", voice(), 0, 1.0f, 0.05f);
        // The fixed seed keeps this noise value the same from run to run.
        EXPECT_NE(raw.samples.front(), 8.0f);
        // Speed 2 halves the duration.
        EXPECT_NEAR(m->synthesize("Hi", "en", voice(), 1, 2.0f, 0.05f).duration, 0.09375f, 1e-5);

        // After cleanup() the manager is unavailable again; the next loop pass builds its own
        // manager.
        m->cleanup();
        EXPECT_FALSE(m->isAvailable());
    }
}

TEST_F(Supertonic3SynthesisTest, refusalsAndDecidedCases) {
    auto m = manager(VE::aneBucketed(Q::int4));
    m->cleanup();  // a fresh manager: nothing to release
    m->initialize();
    // Runs the call and fails if nothing is thrown; a Supertonic3Error must carry the expected
    // case and, when a stage is given, that exact text(). Any other exception escapes and fails
    // the test.
    const auto expectCase = [&](Supertonic3Error::Case expected, auto&& call, const std::string& stage = {}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.errorCase(), expected) << e.what();
            if (!stage.empty()) {
                EXPECT_EQ(e.text(), stage) << e.what();
            }
        }
    };
    using C = Supertonic3Error::Case;
    // Only whitespace and line breaks normalize to nothing, so this is emptyText rather than a
    // shape or inference error.
    expectCase(C::emptyText, [&] { m->synthesize(" \n\t\n ", "en", voice()); });
    expectCase(
        C::unsupportedLanguage, [&] { m->synthesize("Hi", "JA", voice()); }, "JA");
    expectCase(
        C::invalidTensorShape, [&] { m->synthesize("Hi", "en", voice(100)); }, "tensor");
    expectCase(
        C::inferenceFailed, [&] { m->synthesize("Hi", "en", voice(), -1); }, "vector_estimator");
    expectCase(
        C::inferenceFailed, [&] { m->synthesize("Hi", "en", voice(), 1, 1.0f, INFINITY); }, "silence");
    expectCase(
        C::inferenceFailed, [&] { m->synthesize("Hi", "en", voice(), 1, 1.0f, 1e12f); }, "silence");
    // A near-zero speed acts as 0.05: 0.1875 / 0.05 = 3.75 s.
    EXPECT_NEAR(m->synthesize("Hi", "en", voice(), 1, 0.0f, 0.0f).duration, 3.75f, 1e-4);
}

// Here the noise source is a scripted sequence rather than a generator, so each noise value can be
// checked against a hand-worked Box–Muller result.
TEST(Supertonic3SynthesizerUnits, initialNoiseIsAStandardBoxMullerDeviatePerValue) {
    // Each value takes two uniform draws, u1 then u2, of 24 bits each (the top 24 of the source's
    // word): √(−2 ln max(u1, 0.0001)) · cos(6.283185 · u2). The source cycles through four pairs.
    struct Pair {
        double u1, u2, value;
    };
    const Pair pairs[] = {
        {0.25, 0.0, 1.6651092}, {0.0, 0.0, 4.2919321}, {0.5, 0.5, -1.1774100}, {0.75, 0.125, 0.5363600}};
    // The counter lives behind a shared pointer so it is still counted after the lambda is copied
    // into the synthesizer, and can be read afterwards.
    auto draws = std::make_shared<std::size_t>(0);
    const auto source = [draws, &pairs]() -> std::uint64_t {
        const std::size_t n = (*draws)++;
        const Pair& p = pairs[(n / 2) % 4];
        const double u = n % 2 == 0 ? p.u1 : p.u2;
        // u · 2^24 fills 24 bits and the shift by 40 places them at the top of the word; 0.25
        // gives 4194304 << 40.
        return static_cast<std::uint64_t>(u * 16777216.0) << 40;
    };
    // The store has no model folder, so nothing is loaded; sampling noise needs no model.
    auto store =
        std::make_shared<Supertonic3ModelStore>(std::nullopt, coreml::MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    Supertonic3Synthesizer synthesizer(AppLogger("Supertonic3Synthesizer"), store, {}, source);
    const auto latent = synthesizer.sampleNoisyLatent({0.05f}, Supertonic3Config::defaults());
    ASSERT_EQ(latent.noise.size(), 144u);
    // 0.05 s gives one latent step of 144 channels, so 144 values at two draws each make 288
    // draws.
    EXPECT_EQ(*draws, 288u);
    // Value i uses draws 2i and 2i + 1, which come from pair i % 4.
    for (std::size_t i = 0; i < latent.noise.size(); ++i) EXPECT_NEAR(latent.noise[i], pairs[i % 4].value, 2e-6) << i;
}

TEST(Supertonic3SynthesizerUnits, noiseMasksAndTensors) {
    auto store =
        std::make_shared<Supertonic3ModelStore>(std::nullopt, coreml::MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    // Every draw is ~0, so u ≈ 1 − 2^-24: √(−2 ln u) ≈ 3.45e-4 and cos ≈ 1, a small but nonzero
    // noise value.
    Supertonic3Synthesizer synthesizer(AppLogger("Supertonic3Synthesizer"), store, {}, [] { return ~0ull; });
    // 0.05 s: 2205 samples, one latent step.
    const auto one = synthesizer.sampleNoisyLatent({0.05f}, Supertonic3Config::defaults());
    EXPECT_EQ(one.latentLength, 1);
    EXPECT_EQ(one.channels, 144);
    EXPECT_EQ(one.noise.size(), 144u);
    // 1 s is 44100 samples; at 512 · 6 = 3072 samples per latent step that is ceil(14.36) = 15
    // steps, the batch's latent length. The 0.05 s item needs only 1.
    const auto pair = synthesizer.sampleNoisyLatent({1.0f, 0.05f}, Supertonic3Config::defaults());
    EXPECT_EQ(pair.latentLength, 15);
    // Masks are laid out item after item with rows of latentLength: item 0 fills all 15, item 1
    // only its first slot.
    EXPECT_EQ(pair.latentMask[14], 1.0f);
    EXPECT_EQ(pair.latentMask[15 + 0], 1.0f);
    EXPECT_EQ(pair.latentMask[15 + 1], 0.0f);
    EXPECT_EQ(pair.noise[144 * 15 + 1], 0.0f);  // item 1, channel 0, step 1: beyond its length
    EXPECT_NE(pair.noise[0], 0.0f);
    // 3e9 s of audio is refused rather than sized.
    EXPECT_THROW(synthesizer.sampleNoisyLatent({3e9f}, Supertonic3Config::defaults()), Supertonic3Error);
    // Lengths {2, 0} at width 3 give rows [1, 1, 0] and [0, 0, 0].
    EXPECT_EQ(Supertonic3Synthesizer::latentMask({2, 0}, 3), (std::vector<float>{1, 1, 0, 0, 0, 0}));

    const std::int64_t square[] = {2, 2};
    const float three[] = {1, 2, 3};
    try {
        // Three values cannot fill shape [2, 2]; the error names the function, the expected count
        // with its shape, and the count given.
        Supertonic3MultiArray::makeFloat32(three, square);
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.text(), "makeFloat32");
        EXPECT_EQ(e.second(), "4 (shape [2, 2])");
        EXPECT_EQ(e.third(), "3");
    }
    const float five[] = {5};
    // An empty shape holds one element.
    EXPECT_EQ(Supertonic3MultiArray::makeFloat32(five, std::span<const std::int64_t>())->count(), 1);
    const auto array =
        Supertonic3MultiArray::makeFloat32(std::vector<float>(6, 1.0f), std::vector<std::int64_t>{1, 2, 3});
    // A latent already in the wanted shape comes back equal to the input; one with the same 6
    // elements in another shape is reshaped; 9 ≠ 6 is refused.
    EXPECT_EQ(Supertonic3Synthesizer::normalizedLatent(array, std::vector<std::int64_t>{1, 2, 3}), array);
    EXPECT_EQ(Supertonic3Synthesizer::normalizedLatent(array, std::vector<std::int64_t>{1, 3, 2})->shape(),
              (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_THROW(Supertonic3Synthesizer::normalizedLatent(array, std::vector<std::int64_t>{1, 3, 3}), Supertonic3Error);
    // Nothing loaded: notInitialized.
    try {
        // The store never loaded models, so synthesis stops with notInitialized.
        synthesizer.synthesize("Hi", "en", voice(), 1, 1.0f);
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::notInitialized);
    }
}

}  // namespace st3synth
}  // namespace sonaric
