// The Ferrady chunk steps: errors and variants, the seeded noise against a plain reference, sentence
// splitting, frame durations and their limits, feature expansion, output checks, and one chunk
// through scripted models.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "Sonaric/TTS/Ferrady/FerradyConstants.hpp"
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"
#include "Sonaric/TTS/Ferrady/FerradyManager.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "tests/Sonaric/TTS/Ferrady/FerradyErrorCapture.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace ferrady_synthesis_tests {

using namespace sonaric;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;

// Each factory's description text, the labelled form of durationOverflow, the shared constants and
// the variant names.
TEST(FerradyErrorTest, DescriptionsAndVariants) {
    const std::vector<std::pair<FerradyError, std::string>> cases{
        {FerradyError::downloadFailed("x"), "Ferrady model download failed: x"},
        {FerradyError::modelFileNotFound("vocab.json"), "Ferrady model file not found: vocab.json"},
        {FerradyError::corruptedModel("A.mlmodelc", "bad"), "Ferrady model A.mlmodelc failed to load: bad"},
        {FerradyError::unsupportedComputeUnits("all"),
         "Ferrady does not support compute units all: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
        {FerradyError::inputProcessingFailed("y"), "Ferrady input processing failed: y"},
        {FerradyError::durationOverflow(4001, 4000),
         "Predicted duration 4001 frames exceeds the model limit (4000); shorten the input."},
        {FerradyError::predictionFailed("z"), "Ferrady CoreML prediction failed: z"},
        {FerradyError::notInitialized(), "Ferrady backend is not initialized; call initialize() first."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
    // describing names the case and labels both numbers, unlike errorDescription.
    EXPECT_EQ(FerradyError::durationOverflow(4001, 4000).describing(),
              "durationOverflow(frames: 4001, maxFrames: 4000)");

    // 24,000 samples per second at 600 per frame is 40 frames per second. The 4000-frame cap is
    // 4000 × 600 = 2,400,000 samples, the same as the noise range the scripted acoustic model
    // accepts.
    EXPECT_EQ(FerradyConstants::sampleRate, 24000);
    EXPECT_EQ(FerradyConstants::samplesPerFrame, 600);
    EXPECT_EQ(FerradyConstants::maxFrames, 4000);
    EXPECT_EQ(FerradyConstants::prosodyChannels, 224);
    EXPECT_EQ(FerradyConstants::textChannels, 512);
    EXPECT_EQ(FerradyConstants::defaultSpeed, 1.0f);
    EXPECT_EQ(rawValue(FerradyVariant::int8), "int8");
    EXPECT_EQ(subdirectory(FerradyVariant::fp32), "fp32");
    EXPECT_EQ(ferradyVariantFromRawValue("fp32"), FerradyVariant::fp32);
    // fp16 is no variant, so reading it gives nullopt rather than a fallback.
    EXPECT_EQ(ferradyVariantFromRawValue("fp16"), std::nullopt);
    EXPECT_EQ(folderName(repo(FerradyVariant::int8)), "ferrady-8m-coreml/int8");
    EXPECT_EQ(folderName(repo(FerradyVariant::fp32)), "ferrady-8m-coreml/fp32");
}

// The generator written out plainly from its definition: draw k from state s + k·γ.
std::vector<float> referenceNoise(std::size_t count, std::uint64_t seed) {
    const std::uint64_t gamma = 0x9E3779B97F4A7C15ULL;
    const std::uint64_t s = seed == 0 ? gamma : seed;
    const auto draw = [&](std::uint64_t k) {
        // Draw k depends only on the start state and k, not on earlier draws, so any element can
        // be computed on its own.
        std::uint64_t z = s + k * gamma;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z = z ^ (z >> 31);
        // The top 24 bits of z plus one, times 2^-24, give values in (0, 1]. The smallest is 2^-24
        // and the largest is 2^24 × 2^-24 = 1, so the logarithm below never sees zero.
        return static_cast<float>((z >> 40) + 1) * std::ldexp(1.0f, -24);
    };
    std::vector<float> out;
    // Pair m uses draws 2m+1 and 2m+2, so draw 0 is never used. Each pair gives a cosine and a
    // sine value, and for an odd count the last sine is dropped.
    for (std::uint64_t m = 0; out.size() < count; ++m) {
        const float u1 = draw(2 * m + 1);
        const float u2 = draw(2 * m + 2);
        // A uniform of exactly 1 gives radius 0.
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float a = u2 * std::bit_cast<float>(0x40C90FDAU);
        out.push_back(std::cos(a) * r);
        if (out.size() < count) out.push_back(std::sin(a) * r);
    }
    return out;
}

// Compares bit patterns, so even differences in sign of zero count. Counts 0, 1, 7 and 1200 cover
// the empty, odd and multi-pair cases, and the seeds include 0 and the largest value.
TEST(FerradyNoiseTest, MatchesThePlainReferenceBitForBit) {
    for (std::uint64_t seed :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42}, std::numeric_limits<std::uint64_t>::max()}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1200}}) {
            const auto noise = GaussianNoise::generate(count, seed);
            const auto reference = referenceNoise(count, seed);
            ASSERT_EQ(noise.size(), count);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(noise[i]), std::bit_cast<std::uint32_t>(reference[i]))
                    << "seed " << seed << " element " << i;
        }
    }
    EXPECT_EQ(GaussianNoise::generate(600, 0), GaussianNoise::generate(600, GaussianNoise::goldenGamma));
    // Neighbouring seeds must give different streams.
    EXPECT_NE(GaussianNoise::generate(600, 1), GaussianNoise::generate(600, 2));
    // Uniforms lie in (0, 1]: the logarithm never sees zero.
    for (std::uint64_t k = 1; k < 1000; ++k) {
        const float u = GaussianNoise::uniform(3, k);
        ASSERT_GT(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
}

TEST(FerradySentenceTest, SplitsAtLineBreaksAndAfterTerminalPunctuation) {
    using V = std::vector<std::string>;
    // A period splits only when whitespace follows it, so "e.g." ends a sentence and "3.5" does
    // not. The ellipsis character ends a sentence like a period. Carriage returns, newlines, tabs
    // and the paragraph separator all break. Pieces are trimmed, and empty or blank text gives no
    // sentences.
    const std::vector<std::pair<std::string, V>> cases{
        {"It is late. Are you coming?\nYes", {"It is late.", "Are you coming?", "Yes"}},
        {"Bring e.g. apples", {"Bring e.g.", "apples"}},
        {"It costs 3.5 dollars", {"It costs 3.5 dollars"}},
        {"Wait\u2026 what!  Now", {"Wait\u2026", "what!", "Now"}},
        {"  one\r\n\n\ttwo\u2029three ", {"one", "two", "three"}},
        {"", {}},
        {" \n \n", {}},
        {"No end.", {"No end."}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(FerradySynthesis::splitSentences(text), expected) << text;
}

TEST(FerradyDurationTest, RoundsHalfToEvenRaisesToOneAndRefusesWhatIsNoFrameCount) {
    const std::vector<float> predicted{5, 7, 0.2f, 0, -3};
    // At speed 2 each value is halved: 2.5 rounds to 2 and 3.5 to 4 (half to even). 0.1 rounds to
    // 0 and is raised to 1, 0 becomes 1, and -1.5 rounds to -2 and is raised to 1.
    EXPECT_EQ(FerradySynthesis::frameDurations(predicted, 2.0f), (std::vector<std::int64_t>{2, 4, 1, 1, 1}));
    // At speed 1, 0.2 rounds to 0 and is raised to 1, and 2.5 rounds to 2.
    EXPECT_EQ(FerradySynthesis::frameDurations(std::vector<float>{0.2f, 2.5f}, 1.0f),
              (std::vector<std::int64_t>{1, 2}));
    // NaN, infinity, and 1e30 divided by 1e-30 (which overflows float to infinity) are not frame
    // counts, so each is refused as predictionFailed.
    for (const auto& [value, speed] : std::vector<std::pair<float, float>>{
             {std::nanf(""), 1.0f}, {std::numeric_limits<float>::infinity(), 1.0f}, {1e30f, 1e-30f}}) {
        const std::vector<float> one{value};
        EXPECT_EQ(ferradytest::caughtFerradyError([&] { FerradySynthesis::frameDurations(one, speed); }).errorCase(),
                  FerradyError::Case::predictionFailed);
    }
}

TEST(FerradyExpansionTest, RepeatsEachTokenAlongItsDurationPerChannel) {
    // Channel-major layout: channel c, token t sits at c × 3 + t.
    const std::vector<float> values{1, 2, 3, 10, 20, 30};  // 2 channels × 3 tokens
    const std::vector<std::int64_t> durations{2, 1, 3};
    // Durations 2, 1 and 3 sum to 6 frames per channel, so channel 0 becomes 1,1,2,3,3,3 and
    // channel 1 follows it with the same pattern.
    EXPECT_EQ(FerradySynthesis::expandByDurations(values, 2, durations, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
}

// A text model answering the given durations (as `durationType`, with `extra` surplus values) and
// features; an acoustic model answering its noise, or a chosen output.
struct ScriptedPair {
    // Durations the text model reports. When there are fewer than the token count, the script pads
    // them with 1.
    std::vector<float> durations;
    MLMultiArrayDataType durationType = MLMultiArrayDataType::Float32;
    // Surplus duration values beyond the token count, used to provoke a shape error.
    std::int64_t extra = 0;
    bool dropAsrTok = false;
    // The last noise and en inputs the acoustic model received, and how often it ran, so tests can
    // check what reached it.
    std::vector<float> lastNoise{};
    std::vector<float> lastEn{};
    int acousticCalls = 0;

    std::shared_ptr<coreml::MLModel> text() {
        // input_ids accepts 1 to 512 tokens, a wider range than the 3 to 512 the chunk step
        // enforces.
        const std::vector<coreml::MLSizeRange> ids{{1, 1}, {1, 512}};
        std::vector<coreml::MLFeatureDescription> outputs{
            ct::arrayFeature("duration", durationType, {1, 1}),
            ct::arrayFeature("d", MLMultiArrayDataType::Float32, {1, 224, 1})};
        if (!dropAsrTok) outputs.push_back(ct::arrayFeature("asr_tok", MLMultiArrayDataType::Float32, {1, 512, 1}));
        return ct::makeScriptedModel(
            ct::describe({ct::rangedArrayFeature("input_ids", MLMultiArrayDataType::Int32, ids)}, outputs),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                const auto n = in.multiArray("input_ids")->count();
                ct::ScriptOutputs out;
                std::vector<float> dur(durations);
                // Pads or cuts the scripted durations to n + extra values, filling with 1.0.
                dur.resize(static_cast<std::size_t>(n + extra), 1.0f);
                out["duration"] = durationType == MLMultiArrayDataType::Float16 ? ct::halfArray({1, n + extra}, dur)
                                                                                : ct::floatArray({1, n + extra}, dur);
                // d holds its own flat index, so channel 0 of token t is t; the chunk test relies
                // on this to read the expansion.
                std::vector<float> d(224 * n);
                for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(i);
                out["d"] = ct::floatArray({1, 224, n}, d);
                if (!dropAsrTok) out["asr_tok"] = ct::floatArray({1, 512, n}, std::vector<float>(512 * n, 0.5f));
                return out;
            });
    }
    std::shared_ptr<coreml::MLModel> acoustic() {
        const auto ranged = [](const std::string& name, std::int64_t channels) {
            return ct::rangedArrayFeature(name, MLMultiArrayDataType::Float32,
                                          {{1, 1}, {channels, channels}, {1, 2400000}});
        };
        return ct::makeScriptedModel(
            ct::describe({ranged("en", 224), ranged("asr", 512), ranged("noise", 1)},
                         {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, 1})}),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                ++acousticCalls;
                lastNoise = ct::values(*in.multiArray("noise"));
                lastEn = ct::values(*in.multiArray("en"));
                const auto count = static_cast<std::int64_t>(lastNoise.size());
                // Echoes the noise input as audio, so a chunk's output equals the noise the
                // synthesis generated.
                return ct::ScriptOutputs{{"audio", ct::floatArray({1, 1, count}, lastNoise)}};
            });
    }
};

TEST(FerradyChunkTest, RendersSixHundredSamplesPerFrameFromTheSeedsNoise) {
    // Durations 1, 3 and 2 make 6 frames, so 6 × 600 = 3600 samples of seed 9's noise.
    ScriptedPair pair{{1, 3, 2}};
    const std::vector<std::int32_t> ids{0, 5, 0};
    const auto audio = FerradySynthesis::synthesizeChunk(ids, 9, *pair.text(), *pair.acoustic(), 1.0f);
    EXPECT_EQ(audio, GaussianNoise::generate(6 * 600, 9));
    ASSERT_EQ(pair.lastEn.size(), 224u * 6);
    // Channel 0 carries d[0][0] = 0 once, d[0][1] = 1 three times, d[0][2] = 2 twice.
    EXPECT_EQ(std::vector<float>(pair.lastEn.begin(), pair.lastEn.begin() + 6), (std::vector<float>{0, 1, 1, 1, 2, 2}));
}

TEST(FerradyChunkTest, FrameCapAdmits4000AndRefuses4001BeforeTheAcousticModel) {
    // 3998 + 1 + 1 = 4000 frames is admitted and gives 4000 × 600 = 2,400,000 samples.
    ScriptedPair fits{{3998, 1, 1}};
    const std::vector<std::int32_t> ids{0, 5, 0};
    EXPECT_EQ(FerradySynthesis::synthesizeChunk(ids, 1, *fits.text(), *fits.acoustic(), 1.0f).size(), 2400000u);

    // 3999 + 1 + 1 = 4001 frames is refused before the acoustic model runs, so its call count
    // stays 0.
    ScriptedPair over{{3999, 1, 1}};
    const auto error = ferradytest::caughtFerradyError(
        [&] { FerradySynthesis::synthesizeChunk(ids, 1, *over.text(), *over.acoustic(), 1.0f); });
    EXPECT_EQ(error.errorCase(), FerradyError::Case::durationOverflow);
    EXPECT_EQ(error.frames(), 4001);
    EXPECT_EQ(error.maxFrames(), 4000);
    EXPECT_EQ(over.acousticCalls, 0);

    // Sums far past the 64-bit range are refused, not wrapped.
    ScriptedPair huge{{9e18f, 9e18f, 1}};
    // Each 9e18 value fits in 64 bits alone, but their sum of 1.8e19 does not, and it must still
    // be reported as durationOverflow.
    EXPECT_EQ(ferradytest::caughtFerradyError([&] {
                  FerradySynthesis::synthesizeChunk(ids, 1, *huge.text(), *huge.acoustic(), 1.0f);
              }).errorCase(),
              FerradyError::Case::durationOverflow);
}

TEST(FerradyChunkTest, InputAndOutputChecks) {
    const std::vector<std::int32_t> ids{0, 5, 0};
    ScriptedPair pair{{1, 1, 1}};
    const auto text = pair.text();
    const auto acoustic = pair.acoustic();
    const auto message = [&](auto body) { return std::string(ferradytest::caughtFerradyError(body).what()); };

    // Zero, negative and NaN speeds are refused, with the value printed to one decimal or as nan.
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *text, *acoustic, 0.0f); }),
              "Ferrady input processing failed: speed must be > 0, got 0.0");
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *text, *acoustic, -1.5f); }),
              "Ferrady input processing failed: speed must be > 0, got -1.5");
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *text, *acoustic, std::nanf("")); }),
              "Ferrady input processing failed: speed must be > 0, got nan");
    const std::vector<std::int32_t> two{0, 0};
    // Two tokens is below the minimum of three, and the message gives the allowed range.
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(two, 1, *text, *acoustic, 1.0f); }),
              "Ferrady input processing failed: token count 2 out of range (3...512)");

    ScriptedPair longer{{1, 1, 1}};
    // One surplus value makes the duration output [1, 4] against the 1×3 expected for three
    // tokens.
    longer.extra = 1;
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *longer.text(), *longer.acoustic(), 1.0f); }),
              "Ferrady CoreML prediction failed: output 'duration' has shape [1, 4], expected 1\u00D73");
    ScriptedPair half{{1, 1, 1}};
    // A Float16 duration output is refused rather than widened.
    half.durationType = MLMultiArrayDataType::Float16;
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *half.text(), *half.acoustic(), 1.0f); }),
              "Ferrady CoreML prediction failed: output 'duration' is not float32");
    ScriptedPair lossy{{1, 1, 1}};
    // Dropping asr_tok makes the text model's output incomplete, which is reported by name.
    lossy.dropAsrTok = true;
    EXPECT_EQ(message([&] { FerradySynthesis::synthesizeChunk(ids, 1, *lossy.text(), *lossy.acoustic(), 1.0f); }),
              "Ferrady CoreML prediction failed: missing output 'asr_tok'");
}

}  // namespace ferrady_synthesis_tests
