/*
 * Drives KokoroAneV3Pipeline through a chain of scripted CoreML models with fixed outputs, which
 * record the inputs each stage received so tests can check the shapes, element types and values
 * passed between stages. Tokens go through Albert (a fixed-size bucket or the flexible model),
 * then PostAlbert's durations, Alignment and Prosody. After that comes either a Decoder bucket
 * with the native harmonic source and SourceGenerator, or, past the largest bucket, the Noise,
 * Vocoder and Tail stages. The frame count F sets every scripted size: 2F F0 values, 600F audio
 * samples and 120F + 1 harmonic feature columns. Other tests cover argument and output checks,
 * resizing along the last axis, and finding, compiling and loading model bundles in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Pipeline.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroV3Fixture.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace kokoro_v3_pipeline_tests {

namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::KokoroAneV3Error;
using sonaric::KokoroAneV3Pipeline;
using Shape = std::vector<std::int64_t>;

// Picks the inputs and output that SourceGenerator declares: the three refS forms take x_pre,
// ref_s and masks, two of them with weights in different layouts; the other forms take features
// and differ only in their output name.
enum class Generator { plain, refS, refSWeightsChannelsFirst, refSWeightsLast, xPreOnly, waveform, nothing };

// What one scripted stage received.
struct Received {
    // Keyed by input name; the std::map order makes name lists come out sorted.
    std::map<std::string, Shape> shapes;
    std::map<std::string, MLMultiArrayDataType> types;
    std::map<std::string, std::vector<float>> values;
};

// A scripted v3 chain: durations per token, frames from their rounded sum, and every stage's inputs
// recorded under its key.
struct Chain {
    // Per-token durations that PostAlbert returns; models() derives frames from them.
    std::vector<float> durations;
    // Set by models() and read by the scripted stages when they run.
    std::int64_t frames = 0;
    Generator generator = Generator::plain;
    // Only the fixed-size Albert buckets use this; the flexible Albert always answers with one row
    // per token it received.
    std::int64_t albertRows = -1;   // rows of a bucket's bert_dur; the bucket by default
    std::int64_t f0Extra = 0;       // F0 values beyond two per frame
    std::int64_t audioShortBy = 0;  // samples missing from the audio
    // Value of every audio sample; infinity makes the audio output invalid.
    float audioValue = 0.25f;
    bool decoderSingle = false;  // the decoder answers Float32 features
    // Holds the last inputs seen per stage key, so a stage that runs twice keeps only its second
    // call.
    std::map<std::string, Received> received;

    // Declares an input that takes any size in each of rank dimensions, as the flexible stages do;
    // fixed buckets use arrayFeature instead.
    coreml::MLFeatureDescription flex(const std::string& name, MLMultiArrayDataType type, std::size_t rank) {
        return ct::rangedArrayFeature(name, type, std::vector<coreml::MLSizeRange>(rank, {1, -1}));
    }
    // Output declarations only carry the name here; the arrays the bodies return have their own
    // shapes.
    coreml::MLFeatureDescription out(const std::string& name) {
        return ct::arrayFeature(name, MLMultiArrayDataType::Float32, {1});
    }

    // Wraps body so that each call first stores the shape, type and values of every input under
    // key, then returns body's outputs.
    std::shared_ptr<coreml::MLModel> model(const std::string& key, std::vector<coreml::MLFeatureDescription> inputs,
                                           std::vector<std::string> outputs,
                                           std::function<ct::ScriptOutputs(const ct::ScriptInputs&)> body) {
        std::vector<coreml::MLFeatureDescription> outs;
        for (const auto& name : outputs) outs.push_back(out(name));
        return ct::makeScriptedModel(ct::describe(std::move(inputs), std::move(outs)),
                                     [this, key, body](const ct::ScriptInputs& in, coreml::MLState*) {
                                         Received r;
                                         for (const auto& name : in.featureNames()) {
                                             auto array = in.featureValue(name)->multiArrayValue();
                                             r.shapes[name] = array->shape();
                                             r.types[name] = array->dataType();
                                             r.values[name] = ct::values(*array);
                                         }
                                         received[key] = std::move(r);
                                         return body(in);
                                     });
    }

    // Float32 array of the given shape with every element set to value.
    static std::shared_ptr<MLMultiArray> filled(Shape shape, float value) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        return ct::floatArray(shape, std::vector<float>(static_cast<std::size_t>(count), value));
    }

    // Builds every stage the pipeline may look up: the flexible Albert, one fixed Albert per
    // albertBuckets entry, the middle stages, the legacy Noise, Vocoder and Tail, one Decoder per
    // decoderBuckets entry, and a SourceGenerator shaped by generator.
    KokoroAneV3Pipeline::Models models(std::vector<std::int64_t> albertBuckets,
                                       std::vector<std::int64_t> decoderBuckets) {
        using T = MLMultiArrayDataType;
        KokoroAneV3Pipeline::Models m;
        frames = 0;
        // Rounds each duration half away from zero with a floor of one frame: {0.2, 1.5, 2.5,
        // -0.0} gives 1 + 2 + 3 + 1 = 7.
        for (float d : durations) frames += std::max<std::int64_t>(1, std::llround(d));
        // An explicit rows value wins, otherwise albertRows when it is set, otherwise the input
        // width.
        const auto albert = [this](std::int64_t rows) {
            return [this, rows](const ct::ScriptInputs& in) {
                const auto width = in.featureValue("input_ids")->multiArrayValue()->shape()[1];
                const auto r = rows < 0 ? (albertRows < 0 ? width : albertRows) : rows;
                std::vector<float> values(static_cast<std::size_t>(r * 768));
                // Element i belongs to row i / 768, so row r is filled with r and later stages
                // show which rows survived.
                for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i / 768);
                return ct::ScriptOutputs{{"bert_dur", ct::floatArray({1, r, 768}, values)}};
            };
        };
        m["Albert"] = model("Albert", {flex("input_ids", T::Int32, 2), flex("attention_mask", T::Int32, 2)},
                            {"bert_dur"}, [albert](const ct::ScriptInputs& in) {
                                // Passing the width explicitly makes the flexible model ignore
                                // albertRows.
                                const auto n = in.featureValue("input_ids")->multiArrayValue()->shape()[1];
                                return albert(n)(in);
                            });
        // Each bucket takes exactly b tokens and answers with albertRows rows when that is set,
        // which lets a test provoke a wrong row count.
        for (auto b : albertBuckets)
            m["Albert_" + std::to_string(b)] = model(
                "Albert_" + std::to_string(b),
                {ct::arrayFeature("input_ids", T::Int32, {1, b}), ct::arrayFeature("attention_mask", T::Int32, {1, b})},
                {"bert_dur"}, albert(-1));
        m["PostAlbert"] =
            model("PostAlbert",
                  {flex("bert_dur", T::Float16, 3), flex("input_ids", T::Int32, 2), flex("attention_mask", T::Int32, 2),
                   ct::arrayFeature("style_s", T::Float16, {1, 128}), ct::arrayFeature("speed", T::Float16, {1})},
                  {"duration", "d", "t_en"}, [this](const ct::ScriptInputs&) {
                      // Returns one duration per entry of durations whatever the token count, so
                      // resizing durations forces a size mismatch.
                      const auto n = static_cast<std::int64_t>(durations.size());
                      return ct::ScriptOutputs{{"duration", ct::floatArray({1, n}, durations)},
                                               {"d", filled({1, 2, n}, 1)},
                                               {"t_en", filled({1, 2, n}, 2)}};
                  });
        m["Alignment"] = model(
            "Alignment", {flex("pred_dur", T::Int32, 2), flex("d", T::Float16, 3), flex("t_en", T::Float16, 3)},
            {"asr", "en"}, [this](const ct::ScriptInputs&) {
                return ct::ScriptOutputs{{"asr", filled({1, 3, frames}, 0.5f)}, {"en", filled({1, 2, frames}, 1.5f)}};
            });
        m["Prosody"] =
            model("Prosody", {flex("en", T::Float16, 3), ct::arrayFeature("style_s", T::Float16, {1, 128})},
                  {"F0", "N"}, [this](const ct::ScriptInputs&) {
                      // Two F0 values per frame plus f0Extra; the values 100 + i show where
                      // padding begins (index 299 holds 399 for 150 frames).
                      std::vector<float> f0(static_cast<std::size_t>(2 * frames + f0Extra));
                      for (std::size_t i = 0; i < f0.size(); ++i) f0[i] = 100.0f + static_cast<float>(i);
                      return ct::ScriptOutputs{{"F0", ct::floatArray({1, static_cast<std::int64_t>(f0.size())}, f0)},
                                               {"N", filled({1, 2 * frames}, -0.5f)}};
                  });
        // Audio has 600 samples per frame, less audioShortBy.
        const auto audio = [this](std::int64_t count) { return filled({1, count - audioShortBy}, audioValue); };
        m["Noise"] =
            model("Noise", {flex("F0_curve", T::Float32, 2), ct::arrayFeature("style_timbre", T::Float32, {1, 128})},
                  {"x_source_0", "x_source_1"}, [this](const ct::ScriptInputs&) {
                      return ct::ScriptOutputs{{"x_source_0", filled({1, 1, 2 * frames}, 1)},
                                               {"x_source_1", filled({1, 1, 2 * frames}, 2)}};
                  });
        m["Vocoder"] = model("Vocoder",
                             {flex("asr", T::Float16, 3), flex("F0_curve", T::Float16, 2),
                              flex("N_pred", T::Float16, 2), ct::arrayFeature("style_timbre", T::Float16, {1, 128}),
                              flex("x_source_0", T::Float16, 3), flex("x_source_1", T::Float16, 3)},
                             {"x_pre"}, [this](const ct::ScriptInputs&) {
                                 return ct::ScriptOutputs{{"x_pre", filled({1, 4, frames}, 3)}};
                             });
        m["Tail"] = model("Tail", {flex("x_pre", T::Float32, 3)}, {"audio"}, [this, audio](const ct::ScriptInputs&) {
            return ct::ScriptOutputs{{"audio", audio(600 * frames)}};
        });
        // Bucket b takes its inputs padded to b frames plus a mask, and returns features [1, 2,
        // 2b] with values i % 50, in Float16 unless decoderSingle is set.
        for (auto b : decoderBuckets)
            m["Decoder_" + std::to_string(b)] = model(
                "Decoder_" + std::to_string(b),
                {ct::arrayFeature("asr", T::Float16, {1, 3, b}), ct::arrayFeature("F0_curve", T::Float16, {1, 2 * b}),
                 ct::arrayFeature("N_pred", T::Float16, {1, 2 * b}),
                 ct::arrayFeature("style_timbre", T::Float16, {1, 128}),
                 ct::arrayFeature("mask", T::Float16, {1, 1, b})},
                {"features"}, [this, b](const ct::ScriptInputs&) {
                    std::vector<float> values(static_cast<std::size_t>(2 * 2 * b));
                    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 50);
                    return ct::ScriptOutputs{{"features", decoderSingle ? ct::floatArray({1, 2, 2 * b}, values)
                                                                        : ct::halfArray({1, 2, 2 * b}, values)}};
                });

        std::vector<coreml::MLFeatureDescription> inputs;
        // Any of the three refS forms replaces features and style_timbre with x_pre, ref_s and
        // three masks.
        const bool refS = generator == Generator::refS || generator == Generator::refSWeightsChannelsFirst ||
                          generator == Generator::refSWeightsLast;
        if (refS) {
            inputs = {flex("x_pre", T::Float16, 3),
                      flex("har", T::Float32, 3),
                      ct::arrayFeature("ref_s", T::Float32, {1, 256}),
                      flex("mask", T::Float32, 3),
                      flex("mask_x10", T::Float32, 3),
                      flex("mask_x60", T::Float32, 3)};
        } else {
            inputs = {flex("features", T::Float16, 3), flex("har", T::Float32, 3),
                      ct::arrayFeature("style_timbre", T::Float16, {1, 128})};
        }
        // The weights have the lengths of mask_x10 and mask_x60; the two forms differ only in
        // which axis holds them.
        if (generator == Generator::refSWeightsChannelsFirst) {
            inputs.push_back(ct::arrayFeature("weights_x10", T::Float16, {1, 1, 20 * frames}));
            inputs.push_back(ct::arrayFeature("weights_x60", T::Float16, {1, 1, 120 * frames + 1}));
        } else if (generator == Generator::refSWeightsLast) {
            inputs.push_back(ct::arrayFeature("weights_x10", T::Float16, {1, 20 * frames, 1}));
            inputs.push_back(ct::arrayFeature("weights_x60", T::Float16, {1, 120 * frames + 1, 1}));
        }
        // The output name decides what follows: x_pre leads on to Tail, audio and waveform are
        // taken as samples, and any other name ends in a missingOutput error for x_pre.
        std::string output = "audio";
        if (generator == Generator::xPreOnly) output = "x_pre";
        if (generator == Generator::waveform) output = "waveform";
        if (generator == Generator::nothing) output = "something";
        m["SourceGenerator"] =
            model("SourceGenerator", inputs, {output}, [this, output, audio](const ct::ScriptInputs&) {
                // An x_pre answer has Vocoder's shape [1, 4, frames]; any other name carries 600 *
                // frames audio samples.
                if (output == "x_pre") return ct::ScriptOutputs{{output, filled({1, 4, frames}, 3)}};
                return ct::ScriptOutputs{{output, audio(600 * frames)}};
            });
        return m;
    }

    // Default buckets: Albert for 32 and 64 tokens, Decoder for 120 and 200 frames; longer inputs
    // fall back to the flexible Albert or to the legacy stages.
    std::unique_ptr<KokoroAneV3Pipeline> pipeline(std::vector<std::int64_t> albertBuckets = {32, 64},
                                                  std::vector<std::int64_t> decoderBuckets = {120, 200}) {
        return std::make_unique<KokoroAneV3Pipeline>(
            models(albertBuckets, decoderBuckets), albertBuckets, decoderBuckets,
            sonaric::KokoroAneV3NativeSource::decode(kokorov3test::nativeSourceJSON()));
    }
};

// Ids cycle through 0 to 177, the range the pipeline accepts.
std::vector<std::int32_t> idsOf(std::size_t n) {
    std::vector<std::int32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i % 178);
    return ids;
}

// 256 style values of i / 8, so a value shows which part of the style a stage received: index 5
// holds 5 / 8.
std::vector<float> style() {
    std::vector<float> values(256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 8.0f;
    return values;
}

TEST(KokoroAneV3Pipeline, ArgumentsOutsideTheModelsRangeAreRefused) {
    Chain chain;
    chain.durations = std::vector<float>(4, 1);
    auto pipeline = chain.pipeline();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    auto nanStyle = style();
    nanStyle[200] = nan;
    // Each case breaks one rule: 1 or 513 tokens, id 178 or -1, 255 style values, a NaN in the
    // style, or a speed that is zero, negative, NaN, infinite or above the Float16 range.
    const std::vector<std::tuple<std::vector<std::int32_t>, std::vector<float>, float>> refused{
        {idsOf(1), style(), 1},
        {idsOf(513), style(), 1},
        {{0, 178, 0, 0}, style(), 1},
        {{0, -1, 0, 0}, style(), 1},
        {idsOf(4), std::vector<float>(255, 0), 1},
        {idsOf(4), nanStyle, 1},
        {idsOf(4), style(), 0},
        {idsOf(4), style(), -1},
        {idsOf(4), style(), nan},
        {idsOf(4), style(), inf},
        {idsOf(4), style(), 70000}};
    for (const auto& [ids, s, speed] : refused) {
        const auto error = kokorotest::caughtV3Error([&] { pipeline->synthesize(ids, s, speed); });
        EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::invalidInput);
        EXPECT_EQ(error.message(), "Expected 2...512 valid tokens, finite 256-value style and positive speed")
            << ids.size() << " " << speed;
    }
    // Arguments are checked before any model runs.
    EXPECT_TRUE(chain.received.empty());
    // 65504 is the largest finite Float16 and 5.9604645e-8 its smallest positive subnormal; both
    // are accepted as speeds.
    for (float speed : {65504.0f, 5.9604645e-8f}) EXPECT_NO_THROW(pipeline->synthesize(idsOf(4), style(), speed));
    // 177 is the highest id accepted.
    EXPECT_NO_THROW(pipeline->synthesize(std::vector<std::int32_t>{0, 177, 3, 0}, style(), 1));
}

TEST(KokoroAneV3Pipeline, AlbertTakesTheSmallestBucketThatFitsAndKeepsOnlyTheRealTokens) {
    for (const auto& [n, key, padded] : std::vector<std::tuple<std::size_t, std::string, std::int64_t>>{
             {40, "Albert_64", 64}, {64, "Albert_64", 64}, {65, "Albert", 65}, {20, "Albert_32", 32}}) {
        Chain chain;
        chain.durations = std::vector<float>(n, 1);
        const auto output = chain.pipeline()->synthesize(idsOf(n), style(), 1);
        ASSERT_TRUE(chain.received.contains(key)) << n;
        const auto& albert = chain.received[key];
        EXPECT_EQ(albert.shapes.at("input_ids"), (Shape{1, padded}));
        const auto& mask = albert.values.at("attention_mask");
        // One mask entry of 1 per real token, followed by zeros for the padding.
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 0.0f), padded - static_cast<std::int64_t>(n));
        EXPECT_EQ(mask.front(), 1.0f);
        const auto& post = chain.received["PostAlbert"];
        // Padded rows are dropped before PostAlbert, which gets n rows in Float16.
        EXPECT_EQ(post.shapes.at("bert_dur"), (Shape{1, static_cast<std::int64_t>(n), 768}));
        EXPECT_EQ(post.types.at("bert_dur"), MLMultiArrayDataType::Float16);
        EXPECT_EQ(post.shapes.at("input_ids"), (Shape{1, static_cast<std::int64_t>(n)}));
        // The last row received is n - 1, so rows are kept from the front.
        EXPECT_EQ(post.values.at("bert_dur").back(), static_cast<float>(n - 1));
        EXPECT_TRUE(output.timings.contains(key));
    }
}

TEST(KokoroAneV3Pipeline, DurationsRoundHalfAwayFromZeroWithAFloorOfOneFrame) {
    Chain chain;
    chain.durations = {0.2f, 1.5f, 2.5f, -0.0f};
    const auto output = chain.pipeline()->synthesize(idsOf(4), style(), 1);
    // 0.2 rounds to 0 and is raised to 1; 1.5 and 2.5 round away from zero to 2 and 3; -0.0
    // becomes 1.
    EXPECT_EQ(output.predictedDurations, (std::vector<std::int32_t>{1, 2, 3, 1}));
    EXPECT_EQ(output.acousticFrames, 7);
    // pred_dur travels as Int32; ct::values reads it back as floats.
    EXPECT_EQ(chain.received["Alignment"].values.at("pred_dur"), (std::vector<float>{1, 2, 3, 1}));
    EXPECT_EQ(chain.received["Alignment"].types.at("pred_dur"), MLMultiArrayDataType::Int32);
}

TEST(KokoroAneV3Pipeline, DurationAndFrameLimitsAndOutputSizesAreChecked) {
    const auto failure = [](std::vector<float> durations, std::size_t ids,
                            const std::function<void(Chain&)>& change = {}) {
        Chain chain;
        chain.durations = std::move(durations);
        if (change) change(chain);
        auto pipeline = chain.pipeline();
        return kokorotest::caughtV3Error([&] { pipeline->synthesize(idsOf(ids), style(), 1); }).message();
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 2000.5 rounds to 2001, -0.5 rounds away from zero to -1, and NaN cannot be rounded; each of
    // the three is refused.
    EXPECT_EQ(failure({1, 2000.5f}, 2), "Invalid predicted durations");
    EXPECT_EQ(failure({1, -0.5f}, 2), "Invalid predicted durations");
    EXPECT_EQ(failure({nan, 1}, 2), "Invalid predicted durations");
    // Each duration passes on its own, but together they make 2001 frames, over the total limit.
    EXPECT_EQ(failure({1000, 1001}, 2), "Audio exceeds 2000-frame limit");
    // PostAlbert answers one duration for three tokens.
    EXPECT_EQ(failure({0.2f, 0.2f, 0.2f}, 3, [](Chain& c) { c.durations.resize(1); }), "Invalid duration output size");
    // 40 tokens take Albert_64, which answers 39 rows instead of 40.
    EXPECT_EQ(failure({1, 1, 1, 1}, 40,
                      [](Chain& c) {
                          c.durations.resize(40, 1);
                          c.albertRows = 39;
                      }),
              "Invalid Albert output size");
    // One F0 value too many is reported as an invalid harmonic source size.
    EXPECT_EQ(failure({2, 2}, 2, [](Chain& c) { c.f0Extra = 1; }), "Invalid harmonic source size");
    // Audio that is one sample short fails the output check, and so does audio holding infinity.
    EXPECT_EQ(failure({2, 2}, 2, [](Chain& c) { c.audioShortBy = 1; }), "Invalid audio output");
    EXPECT_EQ(failure({2, 2}, 2, [](Chain& c) { c.audioValue = std::numeric_limits<float>::infinity(); }),
              "Invalid audio output");
    // Float32 decoder features are refused by the resize, as the resizing test also shows.
    EXPECT_EQ(failure({2, 2}, 2, [](Chain& c) { c.decoderSingle = true; }), "Invalid resize shape");

    Chain longest;
    longest.durations = {1000, 1000};
    const auto output = longest.pipeline()->synthesize(idsOf(2), style(), 1);
    // 2000 frames is accepted at 600 samples each, and runs through the legacy stages since it
    // exceeds the 200-frame bucket.
    EXPECT_EQ(output.samples.size(), 600u * 2000u);
    EXPECT_FALSE(output.usedFastVocoder);
}

TEST(KokoroAneV3Pipeline, DecoderBucketsRunTheFastPathAndLongerUtterancesTheLegacyStages) {
    Chain fast;
    // 150 frames fit Decoder_200, the smallest bucket at least that long.
    fast.durations = {50, 50, 50};
    const auto output = fast.pipeline()->synthesize(idsOf(3), style(), 1);
    EXPECT_TRUE(output.usedFastVocoder);
    EXPECT_EQ(output.samples.size(), 600u * 150u);
    EXPECT_TRUE(output.timings.contains("NativeSource"));
    EXPECT_TRUE(output.timings.contains("Decoder_200"));
    EXPECT_FALSE(output.timings.contains("Noise"));
    const auto& decoder = fast.received.at("Decoder_200");
    const auto& mask = decoder.values.at("mask");
    // The mask is 1 for the 150 real frames and 0 for the 50 padded ones.
    EXPECT_EQ(std::count(mask.begin(), mask.begin() + 150, 1.0f), 150);
    EXPECT_EQ(std::count(mask.begin() + 150, mask.end(), 0.0f), 50);
    EXPECT_EQ(decoder.shapes.at("asr"), (Shape{1, 3, 200}));
    // F0_curve holds 2 * 150 real values, 100 + i up to 399 at index 299, and zeros after them.
    EXPECT_EQ(decoder.values.at("F0_curve")[299], 399.0f);
    EXPECT_EQ(decoder.values.at("F0_curve")[300], 0.0f);
    const auto& generator = fast.received.at("SourceGenerator");
    EXPECT_EQ((std::set<std::string>{"features", "har", "style_timbre"}), [&] {
        std::set<std::string> names;
        for (const auto& [name, shape] : generator.shapes) names.insert(name);
        return names;
    }());
    // The decoder's [1, 2, 400] features are cut back to 2 * 150 columns.
    EXPECT_EQ(generator.shapes.at("features"), (Shape{1, 2, 300}));
    // 300 F0 values become 300 * 300 = 90000 samples, and a hop of 5 gives 90000 / 5 + 1 = 18001 =
    // 120 * 150 + 1 columns of 22 rows.
    EXPECT_EQ(generator.shapes.at("har"), (Shape{1, 22, 120 * 150 + 1}));
    EXPECT_EQ(generator.types.at("har"), MLMultiArrayDataType::Float32);
    // style_timbre starts at style()[0].
    EXPECT_EQ(generator.values.at("style_timbre").front(), 0.0f);

    Chain legacy;
    // 201 frames exceed the largest bucket, so the legacy stages run.
    legacy.durations = {67, 67, 67};
    const auto slow = legacy.pipeline()->synthesize(idsOf(3), style(), 1);
    EXPECT_FALSE(slow.usedFastVocoder);
    EXPECT_FALSE(slow.timings.contains("NativeSource"));
    EXPECT_FALSE(legacy.received.contains("SourceGenerator"));
    EXPECT_EQ(legacy.received.at("Noise").types.at("F0_curve"), MLMultiArrayDataType::Float32);
    // style_timbre is taken from the first 128 style values: index 5 holds 5 / 8.
    EXPECT_EQ(legacy.received.at("Noise").values.at("style_timbre")[5], 5.0f / 8.0f);
    // Element types differ per stage: Float32 F0 goes to Noise, Float16 sources go to Vocoder, and
    // Float32 x_pre goes to Tail.
    EXPECT_EQ(legacy.received.at("Vocoder").types.at("x_source_0"), MLMultiArrayDataType::Float16);
    EXPECT_EQ(legacy.received.at("Tail").types.at("x_pre"), MLMultiArrayDataType::Float32);
    EXPECT_EQ(slow.samples.size(), 600u * 201u);
}

TEST(KokoroAneV3Pipeline, TheGeneratorsDeclaredInputsChooseItsFormAndWeightLayout) {
    struct Case {
        Generator generator;
        std::vector<std::string> inputs;
        Shape weights;
    };
    // Four tokens of two frames each.
    const std::int64_t F = 8;
    for (const auto& c :
         std::vector<Case>{{Generator::refS, {"har", "mask", "mask_x10", "mask_x60", "ref_s", "x_pre"}, {}},
                           {Generator::refSWeightsChannelsFirst,
                            {"har", "mask", "mask_x10", "mask_x60", "ref_s", "weights_x10", "weights_x60", "x_pre"},
                            {1, 1, 20 * F}},
                           {Generator::refSWeightsLast,
                            {"har", "mask", "mask_x10", "mask_x60", "ref_s", "weights_x10", "weights_x60", "x_pre"},
                            {1, 20 * F, 1}}}) {
        Chain chain;
        chain.generator = c.generator;
        chain.durations = {2, 2, 2, 2};
        chain.pipeline()->synthesize(idsOf(4), style(), 1);
        const auto& g = chain.received.at("SourceGenerator");
        std::vector<std::string> names;
        for (const auto& [name, shape] : g.shapes) names.push_back(name);
        // Names come sorted from the std::map, so each expected list is alphabetical.
        EXPECT_EQ(names, c.inputs);
        EXPECT_EQ(g.shapes.at("mask"), (Shape{1, 1, 2 * F}));
        EXPECT_EQ(g.shapes.at("mask_x10"), (Shape{1, 1, 20 * F}));
        // Mask lengths are 2F, 20F and 120F + 1; the last matches the harmonic source columns.
        EXPECT_EQ(g.shapes.at("mask_x60"), (Shape{1, 1, 120 * F + 1}));
        // ref_s is the whole 256-value style.
        EXPECT_EQ(g.values.at("ref_s"), style());
        if (!c.weights.empty()) {
            EXPECT_EQ(g.shapes.at("weights_x10"), c.weights);
            EXPECT_EQ(g.types.at("weights_x60"), MLMultiArrayDataType::Float16);
            // The last weight is stored as Float16 and read back as exactly this value.
            EXPECT_EQ(g.values.at("weights_x60").back(), 0.0009765625f);
        }
    }
}

TEST(KokoroAneV3Pipeline, AGeneratorThatStopsAtXPreIsFollowedByTheTail) {
    Chain chain;
    chain.generator = Generator::xPreOnly;
    chain.durations = {2, 2};
    // The generator returns x_pre, and Tail then turns it into audio.
    const auto output = chain.pipeline()->synthesize(idsOf(2), style(), 1);
    EXPECT_TRUE(output.usedFastVocoder);
    EXPECT_TRUE(chain.received.contains("Tail"));
    // 4 frames at 600 samples each give 2400 samples.
    EXPECT_EQ(output.samples.size(), 2400u);

    Chain waveform;
    waveform.generator = Generator::waveform;
    waveform.durations = {2, 2};
    // An output named waveform is taken as the audio.
    EXPECT_EQ(waveform.pipeline()->synthesize(idsOf(2), style(), 1).samples.size(), 2400u);

    Chain nothing;
    nothing.generator = Generator::nothing;
    nothing.durations = {2, 2};
    auto pipeline = nothing.pipeline();
    const auto error = kokorotest::caughtV3Error([&] { pipeline->synthesize(idsOf(2), style(), 1); });
    // An output with neither name is reported as a missing x_pre.
    EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::missingOutput);
    EXPECT_EQ(error.message(), "x_pre");
}

TEST(KokoroAneV3Pipeline, ResizingReadsThroughStridesAndRefusesOtherShapesAndTypes) {
    // [1, 2, 3] stored channel-minor: element (c, k) at offset 2k + c.
    std::vector<std::uint16_t> storage(6);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k) storage[2 * k + c] = coreml::floatToHalf(static_cast<float>(10 * c + k));
    // Strides {6, 1, 2} put the channel axis innermost, so resizing has to follow the strides
    // rather than read storage in order.
    MLMultiArray strided(storage.data(), {1, 2, 3}, MLMultiArrayDataType::Float16, {6, 1, 2}, nullptr);
    // Growing to 5 pads each channel's row with zeros, and shrinking to 2 keeps its first columns.
    EXPECT_EQ(ct::values(*KokoroAneV3Pipeline::resizedLastAxis(strided, 5)),
              (std::vector<float>{0, 1, 2, 0, 0, 10, 11, 12, 0, 0}));
    EXPECT_EQ(ct::values(*KokoroAneV3Pipeline::resizedLastAxis(strided, 2)), (std::vector<float>{0, 1, 10, 11}));
    EXPECT_EQ(ct::values(*KokoroAneV3Pipeline::resizedLastAxis(*ct::halfArray({1, 3}, {1, 2, 3}), 4)),
              (std::vector<float>{1, 2, 3, 0}));
    // Refused: rank 4, Float32 data, and a first dimension of 2.
    for (const auto& array :
         {ct::halfArray({1, 1, 1, 2}, {1, 2}), ct::floatArray({1, 2}, {1, 2}), ct::halfArray({2, 2}, {1, 2, 3, 4})})
        EXPECT_EQ(kokorotest::caughtV3Error([&] { KokoroAneV3Pipeline::resizedLastAxis(*array, 3); }).message(),
                  "Invalid resize shape");
    // A new length of 0 is refused as well.
    EXPECT_EQ(kokorotest::caughtV3Error([&] {
                  KokoroAneV3Pipeline::resizedLastAxis(*ct::halfArray({1, 2}, {1, 2}), 0);
              }).message(),
              "Invalid resize shape");
}

// ---- Buckets and model files on disk

class KokoroV3BundleTest : public ::testing::Test {
protected:
    // A directory per process id and test name keeps concurrent runs apart; it is cleared first in
    // case an earlier run left files behind.
    void SetUp() override {
        root = fs::temp_directory_path() / ("sonaric-kokoro-v3-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Bundles are directories, so an empty directory is enough for scanning by name.
    static void touchBundle(const fs::path& path) { fs::create_directories(path); }

    fs::path root;
};

TEST_F(KokoroV3BundleTest, BucketSizesAreTheDistinctNumbersAfterThePrefix) {
    // Accepted: 32 in both bundle extensions, counted once, and +64. Refused: letters, an empty
    // number, a .txt file, a number too large for int64, another prefix and trailing letters.
    for (const char* name :
         {"KokoroAlbert_32.mlpackage", "KokoroAlbert_32.mlmodelc", "KokoroAlbert_+64.mlpackage",
          "KokoroAlbert_x.mlmodelc", "KokoroAlbert_.mlmodelc", "KokoroAlbert_16.txt",
          "KokoroAlbert_99999999999999999999.mlmodelc", "Other_8.mlmodelc", "KokoroAlbert_3a.mlpackage"})
        touchBundle(root / name);
    // Sizes come back sorted and distinct.
    EXPECT_EQ(KokoroAneV3Pipeline::bucketSizes(root, "KokoroAlbert_"), (std::vector<std::int64_t>{32, 64}));
    // A missing directory throws.
    EXPECT_THROW(KokoroAneV3Pipeline::bucketSizes(root / "missing", "KokoroAlbert_"), std::exception);
}

TEST_F(KokoroV3BundleTest, APipelineWithoutDecoderBucketsIsMissingItsStaticBuckets) {
    fs::create_directories(root / "fast");
    fs::create_directories(root / "decoder");
    std::ofstream(root / "fast" / "native-source.json") << kokorov3test::nativeSourceJSON();
    touchBundle(root / "fast" / "KokoroAlbert_32.mlmodelc");
    const auto error =
        kokorotest::caughtV3Error([&] { KokoroAneV3Pipeline(root / "base", root / "fast", root / "decoder"); });
    EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::missingModel);
    EXPECT_EQ(error.message(), "Static buckets");
}

TEST_F(KokoroV3BundleTest, APackageIsCompiledOnceBesideItselfAndTheBundleIsReusedAfterwards) {
    coreml::BundleWriter writer;
    kokorov3test::buildDecoder(writer, 4);
    // Writes a package built with decoder bucket 4.
    writer.writePackage(root / "KokoroDecoderPre_4.mlpackage");
    const auto model =
        KokoroAneV3Pipeline::loadModel(root, "KokoroDecoderPre_4", coreml::MLComputeUnits::cpuAndNeuralEngine, false);
    EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    // The package is compiled into an .mlmodelc of the same name in the same directory.
    EXPECT_TRUE(fs::exists(root / "KokoroDecoderPre_4.mlmodelc" / "model.mil"));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root)) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    // Nothing else is written beside the two bundles.
    EXPECT_EQ(entries, (std::vector<std::string>{"KokoroDecoderPre_4.mlmodelc", "KokoroDecoderPre_4.mlpackage"}));

    // The compiled bundle is loaded as it is, even without its package.
    fs::remove_all(root / "KokoroDecoderPre_4.mlpackage");
    // With the package gone, the .mlmodelc is loaded directly.
    EXPECT_NE(KokoroAneV3Pipeline::loadModel(root, "KokoroDecoderPre_4", coreml::MLComputeUnits::cpuAndGPU, true),
              nullptr);
    const auto missing = kokorotest::caughtV3Error(
        [&] { KokoroAneV3Pipeline::loadModel(root, "KokoroDecoderPre_9", coreml::MLComputeUnits::cpuOnly, false); });
    EXPECT_EQ(missing.errorCase(), KokoroAneV3Error::Case::missingModel);
    // A name with neither bundle gives missingModel carrying that name.
    EXPECT_EQ(missing.message(), "KokoroDecoderPre_9");
}

}  // namespace kokoro_v3_pipeline_tests
