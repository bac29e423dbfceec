/*
 * Builds, for one chunk size, a miniature recogniser release whose four compiled models compute
 * fixed arithmetic instead of learned weights, so a test can predict every token the decoder loop
 * emits. The encoder packs the chunk's mean log-mel value and its length cache into each output
 * frame; the joint and fused models both decode those two elements with answer(), reading them
 * through frameElements(), so their token rules cannot drift apart. writeRelease writes the models
 * and vocab.json into one folder, and each model is compiled as soon as it is built.
 */
#include "tests/Support/EouRelease/TinyEouRelease.hpp"

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"

namespace eoutest {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using sonaric::RnntDecoder;
using sonaric::StreamingChunkSize;

namespace {

// Each encoder run yields three identical frames, so the joint is asked about the same energy and
// chunk count three times per chunk.
constexpr std::int64_t encoderFrames = 3;

// A [1, 1, 1] fp32 constant, the shape select needs so that a fixed id can stand in either branch
// beside the other [1, 1, 1] values.
BundleWriter::Var cube(BundleWriter::Function& f, const std::string& name, double value) {
    return f.constant(name, BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {value}));
}

// The mel and pre-cache widths come from the chunk size's properties, so the inputs match what a
// caller of that chunk size feeds; the channel and time caches have one fixed shape for every
// size.
void writeEncoder(const fs::path& bundle, std::int64_t melFrames, std::int64_t preCache) {
    BundleWriter writer;
    auto& f = writer.function();
    auto signal = f.input("audio_signal", DataType::fp32, {1, 128, melFrames});
    f.input("audio_length", DataType::int32, {1});
    auto pre = f.input("pre_cache", DataType::fp32, {1, 128, preCache});
    auto channel = f.input("cache_last_channel", DataType::fp32, {17, 1, 70, 512});
    auto time = f.input("cache_last_time", DataType::fp32, {17, 1, 512, 8});
    auto length = f.input("cache_last_channel_len", DataType::int32, {1});
    // Averages over all 128 mel bins and every frame at once, giving one [1, 1, 1] value per
    // chunk.
    auto energy = f.op(
        "reduce_mean",
        {{"x", signal}, {"axes", BundleWriter::int32s({1, 2})}, {"keep_dims", BundleWriter::boolean(true)}}, "energy");
    // The incoming cache length, as fp32 [1, 1, 1], becomes element 1 of each frame: with a length
    // cache starting at 0, the third chunk run carries 2 there.
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto chunk = f.op("reshape", {{"x", lengthF}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "chunk");
    // Joined on axis 1 into [1, 2, 1]: element 0 the energy, element 1 the chunk count.
    auto both = f.op(
        "concat",
        {{"values", std::vector<BundleWriter::Var>{energy, chunk}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
        "both");
    // Multiplying [1, 2, 1] by ones [1, 2, 3] broadcasts the one column into three frames without
    // changing its values.
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 2, encoderFrames},
                                                        std::vector<double>(2 * encoderFrames, 1.0)));
    f.output(f.op("mul", {{"x", both}, {"y", ones}}, "encoded_output"));
    // Adds 1 to the length each run, so the count in element 1 grows by one per chunk.
    f.output(
        f.op("add", {{"x", length}, {"y", BundleWriter::scalar(DataType::int32, 1)}}, "new_cache_last_channel_len"));
    // Adding zero copies each cache through while giving the output the name the caller reads.
    f.output(f.op("add", {{"x", pre}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_pre_cache"));
    f.output(f.op("add", {{"x", channel}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_cache_last_channel"));
    f.output(f.op("add", {{"x", time}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_cache_last_time"));
    writer.writeCompiled(bundle);
}

// The joint's answer from e, c and p (each [1, 1, 1]) as "token_id".
void answer(BundleWriter::Function& f, const BundleWriter::Var& e, const BundleWriter::Var& c,
            const BundleWriter::Var& p) {
    // Example: c = 7 gives 7 mod 5 = 2 and candidate 3; c = 4 gives candidate 5, so the candidates
    // cycle through the vocabulary ids 1 to 5.
    auto cycled = f.op("mod", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 5.0)}}, "cycled");
    auto candidate = f.op("add", {{"x", cycled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "candidate");
    // The comparison is strict: a chunk whose mean is exactly -15.5 counts as quiet.
    auto loud = f.op("greater", {{"x", e}, {"y", BundleWriter::scalar(DataType::fp32, quietThreshold)}}, "loud");
    // When the last token already equals the candidate, the joint answers blank, so after one
    // token is emitted for a frame the next call moves on instead of repeating it.
    auto same = f.op("equal", {{"x", p}, {"y", candidate}}, "same");
    auto spoken =
        f.op("select", {{"cond", same}, {"a", cube(f, "blank", RnntDecoder::blankId)}, {"b", candidate}}, "spoken");
    // Quiet overrides everything: any chunk at or below the threshold answers the end token,
    // whatever c and p are.
    auto token = f.op("select", {{"cond", loud}, {"a", spoken}, {"b", cube(f, "eou", RnntDecoder::eouId)}}, "token");
    // select keeps fp32, so the id is cast to int32 for the token_id output.
    f.output(f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("int32")}}, "token_id"));
}

// Cuts element 0 (energy) and element 1 (chunk count) out of the [1, 2, 1] encoder step as [1, 1,
// 1] tensors.
std::pair<BundleWriter::Var, BundleWriter::Var> frameElements(BundleWriter::Function& f,
                                                              const BundleWriter::Var& step) {
    auto e =
        f.op("slice_by_index",
             {{"x", step}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}}, "e");
    auto c =
        f.op("slice_by_index",
             {{"x", step}, {"begin", BundleWriter::int32s({0, 1, 0})}, {"end", BundleWriter::int32s({1, 2, 1})}}, "c");
    return {e, c};
}

void writeDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto targets = f.input("targets", DataType::int32, {1, 1});
    f.input("target_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, 640});
    auto c = f.input("c_in", DataType::fp32, {1, 1, 640});
    // The fed token id, as fp32 [1, 1, 1], fills all 640 elements of the decoder output once
    // multiplied by the ones.
    auto token = f.op("cast", {{"x", targets}, {"dtype", BundleWriter::string("fp32")}}, "token");
    auto shaped = f.op("reshape", {{"x", token}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "token3");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 640, 1}, std::vector<double>(640, 1.0)));
    f.output(f.op("mul", {{"x", shaped}, {"y", ones}}, "decoder"));
    // Each run adds 1 to h, so from a zero state every element of h equals the number of decoder
    // runs; c passes through.
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
    writer.writeCompiled(bundle);
}

void writeJoint(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto step = f.input("encoder_step", DataType::fp32, {1, 2, 1});
    auto decoderStep = f.input("decoder_step", DataType::fp32, {1, 640, 1});
    auto [e, c] = frameElements(f, step);
    // Element 0 of the decoder output is the token last fed to the decoder, which serves as p.
    auto p =
        f.op("slice_by_index",
             {{"x", decoderStep}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}},
             "p");
    answer(f, e, c, p);
    writer.writeCompiled(bundle);
}

// Takes p straight from the targets input instead of a decoder output, and advances h and c
// exactly as writeDecoder does, so it answers like the decoder and joint chained.
void writeFused(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto targets = f.input("targets", DataType::int32, {1, 1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, 640});
    auto cIn = f.input("c_in", DataType::fp32, {1, 1, 640});
    auto step = f.input("encoder_step", DataType::fp32, {1, 2, 1});
    auto [e, c] = frameElements(f, step);
    auto token = f.op("cast", {{"x", targets}, {"dtype", BundleWriter::string("fp32")}}, "token");
    auto p = f.op("reshape", {{"x", token}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "p");
    answer(f, e, c, p);
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", cIn}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
    writer.writeCompiled(bundle);
}

}  // namespace

void writeRelease(const fs::path& folder, StreamingChunkSize size) {
    const auto p = properties(size);
    fs::create_directories(folder);
    writeEncoder(folder / "streaming_encoder.mlmodelc", p.melFrames, p.preCacheSize);
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint_decision.mlmodelc");
    writeFused(folder / "decoder_joint_decision_fused.mlmodelc");
    // Vocabulary ids 1 to 5 match the candidates answer() can produce.
    platform::FileIO::writeFile(
        folder / "vocab.json",
        R"({"1": "▁one", "2": "▁two", "3": "▁three", "4": "▁four", "5": "▁five", "1024": "<eou>"})");
}

}  // namespace eoutest
