// Tiny real step models written with the CoreML stand-in's BundleWriter and run through the
// executor: a merged "decoder_joint", and a bare "decoder" with its "joint". Both compute, from the
// encoder frame's first element e and the fed token p, the logits -(k - target)^2 over 21 classes
// with target = e, or the blank (20) when p already is e; h_out = h_in + 1 and c_out = c_in.
// The test works out the tokens itself from the frames it feeds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "Platform/CoreML/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

BundleWriter::Var firstElement(BundleWriter::Function& f, const BundleWriter::Var& x, const std::string& name) {
    return f.op("slice_by_index",
                {{"x", x}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}}, name);
}

BundleWriter::Var tokenAsFloat(BundleWriter::Function& f, const BundleWriter::Var& token) {
    auto asFloat = f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("fp32")}}, "token_f");
    return f.op("reshape", {{"x", asFloat}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "p");
}

// Logits [1, rows, 1, 21] for rows of frame values e ([1, rows, 1]) against the fed token p.
void logits(BundleWriter::Function& f, const BundleWriter::Var& e, const BundleWriter::Var& p, std::int32_t rows = 1) {
    auto same = f.op("equal", {{"x", p}, {"y", e}}, "same");
    auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(blank)}));
    auto target = f.op("select", {{"cond", same}, {"a", blankCube}, {"b", e}}, "target");
    auto target4 = f.op("reshape", {{"x", target}, {"shape", BundleWriter::int32s({1, rows, 1, 1})}}, "target4");
    std::vector<double> classIndex(classes);
    for (std::int64_t k = 0; k < classes; ++k) classIndex[static_cast<std::size_t>(k)] = static_cast<double>(k);
    auto k = f.constant("classes", BundleWriter::tensor(DataType::fp32, {1, 1, 1, classes}, classIndex));
    auto distance = f.op("sub", {{"x", k}, {"y", target4}}, "distance");
    auto square = f.op("mul", {{"x", distance}, {"y", distance}}, "square");
    f.output(f.op("mul", {{"x", square}, {"y", BundleWriter::scalar(DataType::fp32, -1.0)}}, "logits"));
}

// The step inputs and the predictor state outputs; returns (token, h, c).
std::tuple<BundleWriter::Var, BundleWriter::Var, BundleWriter::Var> stepInputs(BundleWriter::Function& f) {
    auto token = f.input("token", DataType::int32, {1, 1});
    f.input("token_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, hidden});
    auto c = f.input("c_in", DataType::fp32, {1, 1, hidden});
    return {token, h, c};
}

void stateOutputs(BundleWriter::Function& f, const BundleWriter::Var& h, const BundleWriter::Var& c) {
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
}

void writeMerged(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto encoder = f.input("encoder", DataType::fp32, {1, encoderDim, 1});
    logits(f, firstElement(f, encoder, "e"), tokenAsFloat(f, token));
    stateOutputs(f, h, c);
    writer.writeCompiled(bundle);
}

void writeDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto ones =
        f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, hidden, 1}, std::vector<double>(hidden, 1.0)));
    f.output(f.op("mul", {{"x", tokenAsFloat(f, token)}, {"y", ones}}, "decoder_out"));
    stateOutputs(f, h, c);
    writer.writeCompiled(bundle);
}

void writeJoint(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto encoder = f.input("encoder", DataType::fp32, {1, encoderDim, 1});
    auto decoder = f.input("decoder", DataType::fp32, {1, hidden, 1});
    logits(f, firstElement(f, encoder, "e"), firstElement(f, decoder, "p"));
    writer.writeCompiled(bundle);
}

// Encoder output whose frame t holds values[t] in every element.
std::shared_ptr<coreml::MLMultiArray> frames(const std::vector<float>& values) {
    const auto count = static_cast<std::int64_t>(values.size());
    auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, encoderDim, count},
                                                        coreml::MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < encoderDim; ++i) {
        for (std::int64_t t = 0; t < count; ++t) array->set({0, i, t}, values[static_cast<std::size_t>(t)]);
    }
    return array;
}

TEST(MultilingualRealBundles, MergedAndSplitStepModelsDecodeThroughTheExecutor) {
    const fs::path folder = fs::temp_directory_path() / ("multilingual-bundles-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeMerged(folder / "decoder_joint.mlmodelc");
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint.mlmodelc");

    const std::vector<std::vector<float>> chunks{{3, 3, 7}, {7, 5, 5, 9, 20}, {}, {2}};
    // The rule the models compute: a frame emits its value unless the last token already is it.
    std::vector<std::int64_t> expected;
    std::int64_t last = blank;
    for (const auto& chunk : chunks) {
        for (const float value : chunk) {
            if (static_cast<std::int64_t>(value) != last && static_cast<std::int64_t>(value) != blank) {
                last = static_cast<std::int64_t>(value);
                expected.push_back(last);
            }
        }
    }
    ASSERT_EQ(expected, (std::vector<std::int64_t>{3, 7, 5, 9, 2}));

    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "merged");
        Manager::Models models;
        if (split) {
            models.decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
            models.joint = coreml::MLModel::load(folder / "joint.mlmodelc");
        } else {
            models.decoderJoint = coreml::MLModel::load(folder / "decoder_joint.mlmodelc");
        }
        Manager manager;
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        for (const auto& chunk : chunks) {
            manager.decodeChunk(frames(chunk), nullptr, {}, platform::uptimeNanoseconds());
        }
        const auto state = manager.streamState();
        EXPECT_EQ(state.accumulatedTokenIds, expected);
        EXPECT_EQ(coreml::testing::values(*state.hState)[0], static_cast<float>(expected.size()));
        EXPECT_EQ(state.absoluteFrameBase, 9);
        EXPECT_EQ(state.processedChunks, 4);
        EXPECT_EQ(partials, (std::vector<std::string>{"w3 w7", "w3 w7 w5 w9", "w3 w7 w5 w9 w2"}));
        const auto timings = manager.getTokenTimings();
        ASSERT_EQ(timings.size(), expected.size());
        EXPECT_DOUBLE_EQ(timings[3].startTime, 6 * 0.08);  // 9 at the stream's frame 6
        EXPECT_GT(manager.decNanos(), 0u);
    }
    fs::remove_all(folder);
}

// The batched joint over K projected frames: row i scores e_i = encoder_proj[0, i, 0].
void writeBatchedJoint(const fs::path& bundle, std::int32_t window) {
    BundleWriter writer;
    auto& f = writer.function();
    auto projected = f.input("encoder_proj", DataType::fp32, {1, window, 640});
    auto decoder = f.input("decoder", DataType::fp32, {1, hidden, 1});
    auto rows = f.op(
        "slice_by_index",
        {{"x", projected}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, window, 1})}},
        "rows");
    logits(f, rows, firstElement(f, decoder, "p"), window);
    writer.writeCompiled(bundle);
}

// A cache-aware encoder of one frame per chunk whose value is e = (3 c mod 13) + 1, c being the
// length cache (1, 2, 3, ... as the chunks are encoded), so the tokens follow the encoder's own
// count of chunks: an encoding made twice or skipped shows. "encoded" [1, 4, 1] carries e in
// element 0 and the mean mel value in element 1; "encoder_proj" [1, 1, 640] is e. The caches: length
// + 1, channel + 1, time unchanged; a stateful variant keeps a counter in its state instead.
void writeEncoder(const fs::path& bundle, std::int64_t melFrames, bool stateful) {
    BundleWriter writer;
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, 128, melFrames});
    f.input("mel_length", DataType::int32, {1});
    auto length = f.input("cache_len", DataType::int32, {1});
    f.input("prompt_id", DataType::int32, {1});
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto tripled = f.op("mul", {{"x", lengthF}, {"y", BundleWriter::scalar(DataType::fp32, 3.0)}}, "tripled");
    auto cycled = f.op("mod", {{"x", tripled}, {"y", BundleWriter::scalar(DataType::fp32, 13.0)}}, "cycled");
    auto e = f.op("add", {{"x", cycled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "e");
    auto e3 = f.op("reshape", {{"x", e}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "e3");
    auto energy = f.op("reduce_mean",
                       {{"x", mel}, {"axes", BundleWriter::int32s({1, 2})}, {"keep_dims", BundleWriter::boolean(true)}},
                       "energy");
    auto zeros = f.constant("zeros", BundleWriter::tensor(DataType::fp32, {1, 2, 1}, {0.0, 0.0}));
    f.output(f.op("concat",
                  {{"values", std::vector<BundleWriter::Var>{e3, energy, zeros}},
                   {"axis", BundleWriter::scalar(DataType::int32, 1)}},
                  "encoded"));
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1, 640}, std::vector<double>(640, 1.0)));
    f.output(f.op("mul", {{"x", e3}, {"y", ones}}, "encoder_proj"));
    f.output(f.op("add", {{"x", length}, {"y", BundleWriter::scalar(DataType::int32, 1)}}, "cache_len_out"));
    if (stateful) {
        auto counter = f.state("counter", DataType::fp16, {1, 2});
        auto previous = f.op("read_state", {{"input", counter}}, "previous");
        auto next = f.op("add", {{"x", previous}, {"y", BundleWriter::scalar(DataType::fp16, 1.0)}}, "next");
        f.effect("write_state", {{"data", next}, {"input", counter}});
    } else {
        auto channel = f.input("cache_channel", DataType::fp32, {1, 1, 2, 2});
        auto time = f.input("cache_time", DataType::fp32, {1, 1, 2, 2});
        f.output(f.op("add", {{"x", channel}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "cache_channel_out"));
        f.output(f.op("add", {{"x", time}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "cache_time_out"));
    }
    writer.writeCompiled(bundle);
}

TEST(MultilingualRealBundles, ChunksStreamThroughTheExecutorWithAndWithoutPrefetchAndWindow) {
    const fs::path folder = fs::temp_directory_path() / ("multilingual-stream-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    constexpr std::int64_t chunkMelFrames = 8;
    constexpr std::int64_t preEncodeCache = 3;
    auto config = testConfig();
    config.chunkMelFrames = chunkMelFrames;
    config.preEncodeCache = preEncodeCache;
    config.totalMelFrames = chunkMelFrames + preEncodeCache;
    writeEncoder(folder / "encoder.mlmodelc", config.totalMelFrames, false);
    writeEncoder(folder / "stateful.mlmodelc", config.totalMelFrames, true);
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint.mlmodelc");
    writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc", 4);

    constexpr int chunks = 9;
    std::vector<std::vector<float>> audio;
    for (int n = 0; n < chunks; ++n) {
        std::vector<float> samples(static_cast<std::size_t>(config.chunkSamples()));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.2f * std::sin(0.003f * (n + 1) * static_cast<float>(i));
        audio.push_back(std::move(samples));
    }
    std::vector<std::int64_t> expected;
    std::int64_t last = blank;
    for (int c = 1; c <= chunks; ++c) {
        const std::int64_t e = (3 * c) % 13 + 1;
        if (e != last) expected.push_back(last = e);
    }

    struct Run {
        bool prefetch, speculative, stateful;
    };
    for (const Run run : {Run{false, false, false}, Run{true, false, false}, Run{false, true, false},
                          Run{true, true, false}, Run{true, true, true}}) {
        SCOPED_TRACE(std::string(run.prefetch ? "prefetch" : "no prefetch") +
                     (run.speculative ? ", window" : ", loop") + (run.stateful ? ", stateful" : ""));
        if (run.stateful) ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
        if (!run.speculative) ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", "false", 1);
        Manager manager;
        Manager::Models models;
        models.encoder = coreml::MLModel::load(folder / (run.stateful ? "stateful.mlmodelc" : "encoder.mlmodelc"));
        models.decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
        models.joint = coreml::MLModel::load(folder / "joint.mlmodelc");
        models.jointNoEncProjBatched = coreml::MLModel::load(folder / "joint_noencproj_batched.mlmodelc");
        manager.installModels(std::move(models), config, testTokenizer());
        for (int n = 0; n < chunks; ++n) {
            if (run.prefetch && n + 1 < chunks) {
                manager.processChunk(audio[n], std::span<const float>(audio[n + 1]));
            } else {
                manager.processChunk(audio[n]);
            }
        }
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, expected);
        EXPECT_EQ(manager.streamState().processedChunks, chunks);
        EXPECT_EQ(manager.specWindowsTotal() > 0, run.speculative);
        EXPECT_EQ(manager.encoderState() != nullptr, run.stateful);
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sonaric
