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

void logits(BundleWriter::Function& f, const BundleWriter::Var& e, const BundleWriter::Var& p) {
    auto same = f.op("equal", {{"x", p}, {"y", e}}, "same");
    auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(blank)}));
    auto target = f.op("select", {{"cond", same}, {"a", blankCube}, {"b", e}}, "target");
    auto target4 = f.op("reshape", {{"x", target}, {"shape", BundleWriter::int32s({1, 1, 1, 1})}}, "target4");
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

}  // namespace
}  // namespace sonaric
