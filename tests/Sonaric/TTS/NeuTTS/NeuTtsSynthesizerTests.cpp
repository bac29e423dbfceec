// The NeuTTS synthesizer with scripted models: seeded top-k sampling as specified, the decode loop's
// stop and length rules, the cache transfer into the decode state, the codec cap, and the checks of
// arguments and model outputs (missing or mistyped outputs and states, unsamplable scores, topK out
// of range, ids the models' inputs cannot hold).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Core/SplitMix64.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "tests/Sonaric/TTS/NeuTTS/NeuTtsTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace neutts_synthesizer_tests {

namespace C = NeuTtsConstants;
namespace ct = coreml::testing;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Synth = NeuTtsSynthesizer;
using Error = NeuTtsSynthesizer::SynthesisError;
using Ids = std::vector<std::int64_t>;
// Non-finite scores used to exercise the sampler's NaN and infinity handling.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// ---- Sampling

// The draw of the sampler's generator, written out independently.
float drawFrom(std::uint64_t state) {
    // The state first advances by the increment, so after one draw the caller's state is the seed
    // plus that increment, as the sampler tests check.
    std::uint64_t z = state + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits divided by 2^53 give a double in [0, 1). Rounding to float can turn the
    // largest draw into exactly 1.0f.
    return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0);
}

// Forwards to the synthesizer's sampler; `rng` is passed by reference so tests can see whether a
// draw advanced it.
std::int64_t drawToken(const std::vector<float>& logits, std::int64_t topK, float temperature,
                       std::optional<std::int64_t> suppressed, std::uint64_t& rng) {
    return Synth::sampleTopK(logits, topK, temperature, suppressed, rng);
}

// Among the three 5s the earliest, index 1, wins. The state still advances once even though top-1
// leaves nothing to chance.
TEST(NeuTtsSamplerTest, TopOneTakesTheEarliestMaximumAndStillDraws) {
    std::uint64_t rng = 42;
    EXPECT_EQ(drawToken({1, 5, 3, 5, 5}, 1, 1.0f, std::nullopt, rng), 1);
    EXPECT_EQ(rng, 42 + 0x9E3779B97F4A7C15ull);
    // The suppressed maximum is skipped; NaN never enters.
    EXPECT_EQ(drawToken({1, 5, nan, 4}, 1, 1.0f, 1, rng), 3);
    EXPECT_EQ(drawToken({nan, 2, nan}, 1, 1.0f, std::nullopt, rng), 1);
}

TEST(NeuTtsSamplerTest, SlotsAreWalkedUnsortedWithOneDraw) {
    // topK 2 over {2, 1, 3}: token 0 takes slot 0, token 1 slot 1, token 2 replaces slot 1, so the
    // slots hold (2, token 0) and (3, token 2) with weights e^-1 and 1.
    const float w0 = std::exp(-1.0f) / (std::exp(-1.0f) + 1.0f);
    // Counts the seeds whose draw falls in slot 0.
    int firstSlot = 0;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        std::uint64_t rng = seed;
        const auto token = drawToken({2, 1, 3}, 2, 1.0f, std::nullopt, rng);
        // The draw minus the first slot's weight (about 0.269) decides the slot: at or below zero
        // means slot 0, which shows weights are subtracted in slot order.
        const bool inFirst = drawFrom(seed) - w0 <= 0.0f;
        EXPECT_EQ(token, inFirst ? 0 : 2) << seed;
        firstSlot += inFirst;
        EXPECT_EQ(rng, seed + splitMix64Increment);
    }
    // Both outcomes must occur across the 64 seeds, so the check above is not vacuous.
    EXPECT_GT(firstSlot, 0);
    EXPECT_LT(firstSlot, 64);
}

TEST(NeuTtsSamplerTest, TemperatureIsFlooredAtOneMillionth) {
    // Zero, below-floor, negative and NaN temperatures must all act like 1e-6, giving the same
    // token and the same final state.
    for (const float temperature : {0.0f, 1e-7f, -3.0f, nan}) {
        for (std::uint64_t seed = 0; seed < 16; ++seed) {
            std::uint64_t a = seed, b = seed;
            // The top two scores differ by about 5e-7, half the floor, so any lower effective
            // temperature would change their weights and hence some drawn tokens.
            EXPECT_EQ(drawToken({0.0f, 0.9999995f, 1.0f}, 3, temperature, std::nullopt, a),
                      drawToken({0.0f, 0.9999995f, 1.0f}, 3, 1e-6f, std::nullopt, b));
            EXPECT_EQ(a, b);
        }
    }
    // At the floor a gap of 0.5 leaves nothing to the lower score.
    std::uint64_t rng = 7;
    // A 0.5 gap divided by 1e-6 is 500000, and e^-500000 underflows to zero, so token 1 is drawn
    // every time.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(drawToken({0.5f, 1.0f}, 2, 0.0f, std::nullopt, rng), 1);
}

TEST(NeuTtsSamplerTest, NoPositiveSumReturnsSlotZeroWithoutADraw) {
    // Two infinite maxima: every weight is NaN.
    std::uint64_t rng = 9;
    // Token 2 replaced token 0 in slot 0.
    EXPECT_EQ(drawToken({1, inf, inf}, 2, 1.0f, std::nullopt, rng), 2);
    // The state keeps its seed, because no draw was made.
    EXPECT_EQ(rng, 9u);
}

// The generator state whose next draw is the largest possible, 1 − 2^−53, which rounds to 1 in single
// precision: the mixing steps undone from an all-ones output.
std::uint64_t stateDrawingOne() {
    // Inverts y = x ^ (x >> s) by iteration: each pass fixes s more high bits, and 64 / s + 1
    // passes settle all 64.
    auto unshift = [](std::uint64_t y, int s) {
        std::uint64_t x = y;
        for (int i = 0; i <= 64 / s; ++i) x = y ^ (x >> s);
        return x;
    };
    // Newton iteration for the inverse modulo 2^64 of an odd constant. Starting from c gives 3
    // correct bits, and each of the six steps doubles them, which is well past 64.
    auto inverse = [](std::uint64_t c) {
        std::uint64_t x = c;
        for (int i = 0; i < 6; ++i) x *= 2 - c * x;
        return x;
    };
    // Undoes the mixing in reverse order from an all-ones output, whose top 53 bits are the
    // largest draw, and finally subtracts the increment.
    std::uint64_t z = unshift(~std::uint64_t{0}, 31);
    z = unshift(z * inverse(0x94D049BB133111EBull), 27);
    z = unshift(z * inverse(0xBF58476D1CE4E5B9ull), 30);
    return z - 0x9E3779B97F4A7C15ull;
}

// With the draw at 1.0f the subtraction of the normalised weights ends above zero, and the sampler
// falls back to the last filled slot.
TEST(NeuTtsSamplerTest, RoundingSliverTakesTheLastFilledSlot) {
    const std::uint64_t seed = stateDrawingOne();
    ASSERT_EQ(drawFrom(seed), 1.0f);
    // The three weights, normalised in single precision, leave a sliver of the draw; the fourth slot
    // stays empty and names no token.
    std::uint64_t rng = seed;
    // Tokens 0, 1 and 2 fill slots 0 to 2 in order, so the last filled slot holds token 2.
    EXPECT_EQ(drawToken({-2.0f, -1.0f, -2.5f, -inf}, 4, 1.0f, std::nullopt, rng), 2);
    // With every slot filled the last slot's token comes back.
    rng = seed;
    EXPECT_EQ(drawToken({-2.0f, -1.0f, -2.5f}, 3, 1.0f, std::nullopt, rng), 2);
}

// Cases are all NaN, all −inf, a mix of both, and a single finite score that is suppressed. Each
// ends in noSamplableToken.
TEST(NeuTtsSamplerTest, NothingSamplableIsAnError) {
    const std::vector<std::vector<float>> cases{{nan, nan, nan}, {-inf, -inf, -inf}, {nan, -inf, nan}, {-inf, 3, -inf}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::uint64_t rng = 1;
        // The last case's only score is the suppressed token's.
        const auto suppressed = i == 3 ? std::optional<std::int64_t>(1) : std::nullopt;
        EXPECT_EQ(neuttstest::errorOf<Error>([&] { drawToken(cases[i], 2, 1.0f, suppressed, rng); }),
                  Error::noSamplableToken())
            << i;
        // The state is untouched, so the error comes before any draw.
        EXPECT_EQ(rng, 1u);
    }
}

// topK must lie in 1 to the score count, 3 here; 0, −1 and 4 are refused with that count in the
// error.
TEST(NeuTtsSamplerTest, TopKOutsideOneToTheScoreCountIsRefused) {
    std::uint64_t rng = 1;
    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4}}) {
        const auto error = neuttstest::errorOf<Error>([&] { drawToken({1, 2, 3}, k, 1.0f, std::nullopt, rng); });
        EXPECT_EQ(error, Error::invalidTopK(k, 3));
    }
    EXPECT_EQ(Error::invalidTopK(0, 3).errorDescription(), "topK 0 must lie between 1 and the number of scores (3)");
    // With no scores even topK 1 exceeds the count of zero.
    EXPECT_THROW(drawToken({}, 1, 1.0f, std::nullopt, rng), Error);
    // topK equal to the count is fine, even with the suppressed token leaving one slot empty.
    for (std::uint64_t seed = 0; seed < 32; ++seed) {
        rng = seed;
        const auto token = drawToken({1, 2, 3}, 3, 1.0f, 2, rng);
        EXPECT_TRUE(token == 0 || token == 1);
    }
}

// Float16 and Float32 arrays are read as floats whatever their shape. Any other type yields
// missingOutput named "unexpected dataType" followed by the type's numeric value.
TEST(NeuTtsSamplerTest, FloatValuesAcceptsHalfAndSingleOnly) {
    EXPECT_EQ(Synth::floatValues(*ct::halfArray({1, 3}, {1.5f, -2.0f, 0.25f})),
              (std::vector<float>{1.5f, -2.0f, 0.25f}));
    EXPECT_EQ(Synth::floatValues(*ct::floatArray({2}, {3.0f, 4.0f})), (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(neuttstest::errorOf<Error>([] {
                  Synth::floatValues(MLMultiArray({2}, MLMultiArrayDataType::Double));
              }).errorDescription(),
              "Model output 'unexpected dataType 65600' missing or has unexpected type");
    EXPECT_EQ(neuttstest::errorOf<Error>([] { Synth::floatValues(*ct::int32Array({1}, {1})); }),
              Error::missingOutput("unexpected dataType 131104"));
}

// ---- Synthesis with scripted models

constexpr std::int64_t block = C::layerCacheElements;

// One pair of full-size caches for the whole program: element i of layer l holds l + (i % 4) / 4 in
// the keys and 100 more in the values.
const std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>& sharedCaches() {
    // A function-local static is built once and shared by all synthesis tests, because the
    // layerCount × block float arrays are large.
    static const auto caches = [] {
        auto make = [](float offset) {
            auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{C::layerCount, block},
                                                        MLMultiArrayDataType::Float32);
            auto* data = static_cast<float*>(array->dataPointer());
            for (std::int64_t l = 0; l < C::layerCount; ++l)
                for (std::int64_t i = 0; i < block; ++i)
                    data[l * block + i] = offset + static_cast<float>(l) + static_cast<float>(i % 4) * 0.25f;
            return array;
        };
        return std::make_pair(make(0.0f), make(100.0f));
    }();
    return caches;
}

// Scores that favour `token` (30) and `runnerUp` (20) over everything else (0).
std::vector<float> favouring(std::int64_t token, std::int64_t runnerUp = -1) {
    // A runnerUp of −1 adds no second favourite.
    std::vector<float> scores(neuttstest::vocabularySize, 0.0f);
    scores[static_cast<std::size_t>(token)] = 30.0f;
    if (runnerUp >= 0) scores[static_cast<std::size_t>(runnerUp)] = 20.0f;
    return scores;
}

// Fixture with a tokenizer and one tiny sample per speaker; speaker s gets tinySample(s).
// install() builds scripted prefill, decode and codec models from the knob fields below, so a test
// sets the knobs before run() or failure().
struct NeuTtsSynthesisTest : ::testing::Test {
    NeuTtsSynthesisTest() {
        neuttstest::writeText(folder / "tokenizer.json", neuttstest::standardTokenizer().dump());
        for (std::size_t s = 0; s < C::speakers.size(); ++s)
            neuttstest::writeText(folder / "samples" / (std::string(C::speakers[s]) + ".json"),
                                  neuttstest::tinySample(s));
        synthesizer.models.repoDir = folder.path();
        synthesizer.models.tokenizer = std::make_shared<NeuTtsBpeTokenizer>(folder / "tokenizer.json");
    }

    // Logits of any other data type are filled element by element, which lets tests offer types
    // the synthesizer must refuse, such as Double.
    std::shared_ptr<MLMultiArray> scoresArray(const std::vector<float>& values) const {
        const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(values.size())};
        if (logitsType == MLMultiArrayDataType::Float32) return ct::floatArray(shape, values);
        if (logitsType == MLMultiArrayDataType::Float16) return ct::halfArray(shape, values);
        auto array = std::make_shared<MLMultiArray>(shape, logitsType);
        for (std::size_t i = 0; i < values.size(); ++i) array->set(static_cast<std::int64_t>(i), values[i]);
        return array;
    }

    void install() {
        const std::int64_t count = neuttstest::vocabularySize;
        // A null override falls back to the shared full-size caches.
        const auto keys = kvK ? kvK : sharedCaches().first;
        const auto values = kvV ? kvV : sharedCaches().second;
        std::vector<coreml::MLFeatureDescription> prefillOutputs{
            ct::arrayFeature("logits_last", logitsType, {1, count}),
            ct::arrayFeature("kv_k", keys->dataType(), keys->shape())};
        // Only the declared outputs change; the script below still returns kv_v.
        if (!prefillWithoutKvV) prefillOutputs.push_back(ct::arrayFeature("kv_v", values->dataType(), values->shape()));
        synthesizer.models.prefill = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, 768}),
                          ct::arrayFeature("input_len", MLMultiArrayDataType::Int32, {1})},
                         prefillOutputs),
            [this, keys, values](const ct::ScriptInputs& inputs, coreml::MLState*) {
                // Records the call count, the padded ids as floats and the length, then returns
                // scores(0) as the prefill's logits.
                ++prefillCalls;
                prefillIds = ct::values(*inputs.multiArray("input_ids"));
                prefillLength = ct::values(*inputs.multiArray("input_len")).at(0);
                return ct::ScriptOutputs{{"logits_last", scoresArray(scores(0))}, {"kv_k", keys}, {"kv_v", values}};
            });

        // Declares kv_k_l and kv_v_l for every layer with the knob type and element count, so
        // tests can make the state checks fail.
        std::vector<coreml::MLFeatureDescription> states;
        for (std::int64_t l = 0; l < C::layerCount; ++l) {
            states.push_back(ct::stateFeature("kv_k_" + std::to_string(l), stateType, {stateElements}));
            states.push_back(ct::stateFeature("kv_v_" + std::to_string(l), stateType, {stateElements}));
        }
        synthesizer.models.decode = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, 1}),
                          ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature(decodeOutputName, logitsType, {1, count})}, states),
            [this](const ct::ScriptInputs& inputs, coreml::MLState* state) {
                // Records each fed token and its cur_len position, one entry per decode call.
                fedTokens.push_back(static_cast<std::int64_t>(ct::values(*inputs.multiArray("input_ids")).at(0)));
                positions.push_back(static_cast<std::int64_t>(ct::values(*inputs.multiArray("cur_len")).at(0)));
                // The hook receives the 1-based number of the current decode call.
                if (onDecode) onDecode(fedTokens.size());
                // On the first call, reads back layer 7's first and last keys and layer 27's
                // second-to-last value, to check the cache copy into the state.
                if (fedTokens.size() == 1 && state) {
                    const auto k7 = state->buffer("kv_k_7");
                    const auto v27 = state->buffer("kv_v_27");
                    stateSample = {k7->get(0).floatValue(), k7->get(block - 1).floatValue(),
                                   v27->get(block - 2).floatValue()};
                }
                // After n decode calls the model returns scores(n).
                return ct::ScriptOutputs{
                    {decodeOutputName, scoresArray(scores(static_cast<std::int64_t>(fedTokens.size())))}};
            });

        // The codec accepts 1 to 2000 codes and always returns the same four samples.
        synthesizer.models.codec = ct::makeScriptedModel(
            ct::describe({ct::rangedArrayFeature("codes", MLMultiArrayDataType::Int32, {{1, 1}, {1, 2000}})},
                         {ct::arrayFeature(codecOutputName, MLMultiArrayDataType::Float32, {1, 4})}),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                const auto values = ct::values(*inputs.multiArray("codes"));
                codecCodes.assign(values.begin(), values.end());
                return ct::ScriptOutputs{{codecOutputName, ct::floatArray({1, 4}, {0.5f, -0.5f, 0.25f, 0.0f})}};
            });
    }

    // Rebuilds the models from the current knobs and synthesizes "hi" at temperature 1.
    Synth::Result run(std::int64_t topK = 1, std::uint64_t seed = 1, std::string_view emotion = "neutral",
                      std::string_view speaker = "emily") {
        install();
        return synthesizer.synthesize("hi", speaker, emotion, 1.0f, topK, seed);
    }

    // Runs with the given topK and returns the SynthesisError it throws.
    Error failure(std::int64_t topK = 1) {
        return neuttstest::errorOf<Error>([&] { run(topK); });
    }

    testing::TemporaryDirectory folder;
    Synth synthesizer;
    // The scores after `step` decode calls (0: the prefill's).
    std::function<std::vector<float>(std::int64_t step)> scores = [](std::int64_t) {
        return favouring(neuttstest::stopToken, neuttstest::speechZero + 5);
    };
    MLMultiArrayDataType logitsType = MLMultiArrayDataType::Float32;
    std::shared_ptr<MLMultiArray> kvK, kvV;
    bool prefillWithoutKvV = false;
    // Float16 with block elements per state is the layout the synthesizer accepts; tests change
    // these to see the state checks fail.
    MLMultiArrayDataType stateType = MLMultiArrayDataType::Float16;
    std::int64_t stateElements = block;
    std::string decodeOutputName = "logits";
    std::string codecOutputName = "audio";
    std::function<void(std::size_t call)> onDecode;

    int prefillCalls = 0;
    std::vector<float> prefillIds;
    float prefillLength = 0;
    Ids fedTokens, positions, codecCodes;
    std::vector<float> stateSample;
};

// Emily's prompt for "hi": start, "ok hi", end, speech start, codes 0 and 1.
const Ids emilyPrompt{30, 14, 10, 26, 7, 8, 31, 32, 40, 41};

TEST_F(NeuTtsSynthesisTest, StopTokenWaitsForFiftyTokens) {
    // topK 2 lets the runner-up, token 45, win each step while the stop token is suppressed.
    const auto result = run(2);
    // The stop token leads every step but is suppressed for 50 tokens; the 51st choice is the stop.
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 50);
    EXPECT_EQ(fedTokens, Ids(50, 45));
    ASSERT_EQ(positions.size(), 50u);
    // cur_len starts at the prompt's length (10) and rises by one per call, so the 50th call sits
    // at 59.
    EXPECT_EQ(positions.front(), 10);
    EXPECT_EQ(positions.back(), 59);
    EXPECT_EQ(codecCodes, Ids(50, 5));
    // The result is the codec's output as returned.
    EXPECT_EQ(result.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.0f}));
    EXPECT_GE(result.prefillSeconds, 0.0);
    EXPECT_GE(result.decodeSeconds, 0.0);
    EXPECT_GE(result.codecSeconds, 0.0);
    // The prefill saw the prompt padded with zeros, and its length.
    std::vector<float> expected(768, 0.0f);
    for (std::size_t i = 0; i < emilyPrompt.size(); ++i) expected[i] = static_cast<float>(emilyPrompt[i]);
    EXPECT_EQ(prefillIds, expected);
    // input_len carries the unpadded prompt length.
    EXPECT_EQ(prefillLength, 10.0f);
    // Layer 7's keys and layer 27's values arrived in the state in half precision.
    EXPECT_EQ(stateSample, (std::vector<float>{7.0f, 7.75f, 127.5f}));
}

// With no stop, generation ends at context position 2047: 2037 tokens after the 10-id prompt, the
// last fed at 2046. Of the 2037 codes the codec receives the first 2000, still in order.
TEST_F(NeuTtsSynthesisTest, ContextEndBoundsTheTokensAndTheCodecTakes2000Codes) {
    // The stop token never leads: every step gives a code.
    scores = [](std::int64_t step) { return favouring(neuttstest::speechZero + step % 24); };
    const auto result = run();
    EXPECT_EQ(result.generatedTokenCount, 2047 - 10);
    EXPECT_EQ(result.codeCount, 2037);
    ASSERT_EQ(positions.size(), 2037u);
    EXPECT_EQ(positions.back(), 2046);
    ASSERT_EQ(codecCodes.size(), 2000u);
    for (std::size_t i = 0; i < codecCodes.size(); ++i) ASSERT_EQ(codecCodes[i], static_cast<std::int64_t>(i % 24));
}

// Even steps give code 3 (token 43) and odd steps the letter 7, so the 50 suppressed steps yield
// 25 codes. Step 50 picks the stop.
TEST_F(NeuTtsSynthesisTest, TextTokensGiveNoCodes) {
    // Letters and codes alternate; after 50 tokens the stop token comes.
    scores = [](std::int64_t step) {
        if (step >= 50) return favouring(neuttstest::stopToken);
        return favouring(step % 2 ? 7 : neuttstest::speechZero + 3, neuttstest::stopToken);
    };
    const auto result = run();
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 25);
    EXPECT_EQ(codecCodes, Ids(25, 3));

    // Here the stop leads and letter 7 follows, so 50 letters and no codes end in
    // noSpeechGenerated.
    scores = [](std::int64_t) { return favouring(neuttstest::stopToken, 7); };
    EXPECT_EQ(failure(), Error::noSpeechGenerated());
    EXPECT_EQ(Error::noSpeechGenerated().errorDescription(), "The language model produced no speech tokens");
}

// Flat scores over every code and the stop with topK 25 make each choice a real draw; only the
// seed decides the sequence.
TEST_F(NeuTtsSynthesisTest, SameSeedSameTokens) {
    // Flat scores over the codes: every choice is a draw.
    scores = [](std::int64_t) {
        std::vector<float> flat(neuttstest::vocabularySize, -50.0f);
        for (std::int64_t t = neuttstest::speechZero; t < neuttstest::vocabularySize; ++t)
            flat[static_cast<std::size_t>(t)] = 1.0f;
        flat[neuttstest::stopToken] = 1.0f;
        return flat;
    };
    run(25, 1234);
    const Ids first = fedTokens;
    fedTokens.clear();
    run(25, 1234);
    EXPECT_EQ(fedTokens, first);
    // At least 50 tokens are fed, because the stop stays suppressed that long.
    EXPECT_GE(first.size(), 50u);
    fedTokens.clear();
    run(25, 99);
    EXPECT_NE(fedTokens, first);
}

// Each failure below happens before any model runs; the final count of prefill calls confirms it.
TEST_F(NeuTtsSynthesisTest, ArgumentAndPromptErrorsComeBeforeThePrefill) {
    install();
    const auto anna = neuttstest::errorOf<NeuTtsPrompt::PromptError>(
        [&] { synthesizer.synthesize("hi", "anna", "neutral", 1.0f, 1, 1); });
    EXPECT_EQ(anna.errorDescription(), "Unknown speaker 'anna'. Available: emily, paul, sophie, steven");
    // A speaker of the list without its sample: the read error.
    std::filesystem::remove(folder / "samples" / "paul.json");
    // The missing sample file makes synthesis throw, but the error type is not fixed here.
    EXPECT_ANY_THROW(synthesizer.synthesize("hi", "paul", "neutral", 1.0f, 1, 1));
    // 70000 lies beyond the code range that ends at 65535.
    neuttstest::writeText(folder / "samples" / "sophie.json", R"({"codes": [1, 70000], "text": "ok"})");
    EXPECT_EQ(neuttstest::errorOf<NeuTtsPrompt::PromptError>(
                  [&] { synthesizer.synthesize("hi", "sophie", "neutral", 1.0f, 1, 1); }),
              NeuTtsPrompt::PromptError::invalidReferenceCode(70000));
    EXPECT_EQ(neuttstest::errorOf<NeuTtsPrompt::PromptError>([&] {
                  synthesizer.synthesize("hi", "emily", "calm", 1.0f, 1, 1);
              }).errorCase(),
              NeuTtsPrompt::PromptError::Case::unknownEmotion);
    // The stop token is looked up before the prefill runs.
    neuttstest::writeText(folder / "tokenizer.json", neuttstest::tokenizerWithout("<|SPEECH_GENERATION_END|>").dump());
    synthesizer.models.tokenizer = std::make_shared<NeuTtsBpeTokenizer>(folder / "tokenizer.json");
    EXPECT_EQ(neuttstest::errorOf<NeuTtsPrompt::PromptError>(
                  [&] { synthesizer.synthesize("hi", "emily", "neutral", 1.0f, 1, 1); }),
              NeuTtsPrompt::PromptError::missingSpecialToken("<|SPEECH_GENERATION_END|>"));
    // A prompt id that the 32-bit input cannot hold.
    auto wide = neuttstest::standardTokenizer();
    // An id above the int32 range that the models' input_ids can hold.
    wide["model"]["vocab"]["h"] = 3000000000LL;
    neuttstest::writeText(folder / "tokenizer.json", wide.dump());
    synthesizer.models.tokenizer = std::make_shared<NeuTtsBpeTokenizer>(folder / "tokenizer.json");
    EXPECT_EQ(neuttstest::errorOf<Error>([&] { synthesizer.synthesize("hi", "emily", "neutral", 1.0f, 1, 1); }),
              Error::tokenIdOutOfRange(3000000000LL));
    EXPECT_EQ(prefillCalls, 0);
}

// Bad scores and a bad topK both fail on the prefill's logits, so no decode call is ever made.
TEST_F(NeuTtsSynthesisTest, UnsamplableScoresAndBadTopKAreErrors) {
    scores = [](std::int64_t) { return std::vector<float>(neuttstest::vocabularySize, nan); };
    EXPECT_EQ(failure(), Error::noSamplableToken());
    scores = [](std::int64_t step) {
        // Only the stop token is finite while it is suppressed.
        std::vector<float> none(neuttstest::vocabularySize, -inf);
        // At step 0 only the suppressed stop token is finite, so nothing can be sampled.
        none[neuttstest::stopToken] = step == 0 ? 1.0f : -inf;
        return none;
    };
    EXPECT_EQ(failure(), Error::noSamplableToken());
    // The vocabulary holds 64 scores, so 0 and 65 both fall outside 1 to 64.
    EXPECT_EQ(failure(0), Error::invalidTopK(0, 64));
    EXPECT_EQ(failure(65), Error::invalidTopK(65, 64));
    EXPECT_TRUE(fedTokens.empty());
}

TEST_F(NeuTtsSynthesisTest, MissingOrMistypedOutputsAreReported) {
    // Each knob is set, checked and restored before the next, so only one fault is present at a
    // time.
    prefillWithoutKvV = true;
    // A missing prefill output is reported with all three expected names joined.
    EXPECT_EQ(failure(), Error::missingOutput("logits_last/kv_k/kv_v"));
    prefillWithoutKvV = false;

    // Caches of the wrong size or type are reported under the output's name.
    kvK = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{C::layerCount, 4}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(failure(), Error::missingOutput("kv_k"));
    kvK = ct::halfArray({1, 2}, {0.0f, 0.0f});
    EXPECT_EQ(failure(), Error::missingOutput("kv_k"));
    kvK = nullptr;
    kvV = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{C::layerCount, block - 1},
                                         MLMultiArrayDataType::Float32);
    EXPECT_EQ(failure(), Error::missingOutput("kv_v"));
    kvV = nullptr;

    // A state of the wrong type or size is reported under the first state checked, kv_k_0.
    stateType = MLMultiArrayDataType::Float32;
    EXPECT_EQ(failure(), Error::missingOutput("kv_k_0"));
    stateType = MLMultiArrayDataType::Float16;
    stateElements = block / 2;
    EXPECT_EQ(failure(), Error::missingOutput("kv_k_0"));
    stateElements = block;

    // The decode model must output "logits", and the codec must output "audio".
    decodeOutputName = "scores";
    EXPECT_EQ(failure(), Error::missingOutput("logits"));
    decodeOutputName = "logits";
    logitsType = MLMultiArrayDataType::Double;
    // Double logits fail in the float conversion, which names the type's numeric value.
    EXPECT_EQ(failure(), Error::missingOutput("unexpected dataType 65600"));
    logitsType = MLMultiArrayDataType::Float32;
    codecOutputName = "wave";
    EXPECT_EQ(failure(), Error::missingOutput("audio"));
    EXPECT_EQ(Error::missingOutput("audio").errorDescription(), "Model output 'audio' missing or has unexpected type");
}

// Cancels the task from inside the third decode call and expects the loop to stop there, before
// any further decode and before the codec.
TEST_F(NeuTtsSynthesisTest, CancellationEndsTheDecodeLoop) {
    install();
    auto holder = std::make_shared<std::optional<platform::Task<Synth::Result>>>();
    auto ready = std::make_shared<std::mutex>();
    // Held until `holder` is assigned, because the task may reach the third call before the
    // assignment completes.
    ready->lock();
    onDecode = [holder, ready](std::size_t call) {
        if (call != 3) return;
        std::lock_guard lock(*ready);
        (*holder)->cancel();
    };
    *holder =
        platform::Task<Synth::Result>([&] { return synthesizer.synthesize("hi", "emily", "neutral", 1.0f, 1, 1); });
    ready->unlock();
    // value() rethrows the cancellation raised inside the task.
    EXPECT_THROW((*holder)->value(), platform::CancellationError);
    EXPECT_EQ(fedTokens.size(), 3u);
    EXPECT_TRUE(codecCodes.empty());
}

// Half-precision logits decode the same way as single precision. Steven, speaker 3, has codes 3
// and 4 (ids 43 and 44), and the happy marker 37 replaces the joining space.
TEST_F(NeuTtsSynthesisTest, HalfPrecisionScoresAndEmotionPrompts) {
    logitsType = MLMultiArrayDataType::Float16;
    const auto result = run(1, 1, "happy", "steven");
    EXPECT_EQ(result.codeCount, 50);
    // Steven's sample: codes 3 and 4; the happy marker (37) between transcript and text.
    std::vector<float> expected(768, 0.0f);
    const Ids prompt{30, 14, 10, 37, 7, 8, 31, 32, 43, 44};
    for (std::size_t i = 0; i < prompt.size(); ++i) expected[i] = static_cast<float>(prompt[i]);
    EXPECT_EQ(prefillIds, expected);
}

}  // namespace neutts_synthesizer_tests
}  // namespace sonaric
