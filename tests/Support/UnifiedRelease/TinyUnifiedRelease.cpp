/*
 * Writes a tiny compiled model release. It has streaming encoders for four chunk/right-context
 * pairs, an offline encoder, an LSTM decoder, a joint network, a vocabulary and metadata. Every
 * encoder emits four rows per frame: row 0 from `pooledFrameEnergies`, two rows of zeros, and the
 * frame's own index. The decoder puts the last token at position 0 of its output. The joint
 * combines row 0, row 3 and that token to pick either the token (index mod 5) + 1 or blank.
 * Transcripts therefore follow from frame positions and the sign of row 0, the same on every run.
 */
#include "tests/Support/UnifiedRelease/TinyUnifiedRelease.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedModelLoading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/Support/CoreML/BundleFragments.hpp"

namespace unifiedtest {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using sonaric::UnifiedConfig;
using Var = BundleWriter::Var;

// `width` must equal the 1 + 2 + 1 rows the encoder concatenates, since the joint reads
// `encoder_step` as (1, 4, 1).
constexpr std::int64_t width = 4;
constexpr std::int64_t hidden = 640;
constexpr std::int64_t layers = 2;
// Only the first `lstmWidth` values of each 640-wide state pass through the LSTM; the rest are
// carried through unchanged.
constexpr std::int64_t lstmWidth = 8;
// The blank token id, which must match "1024" in vocab.json and `blank_idx` in metadata.json.
constexpr std::int64_t blank = 1024;

Var plus(BundleWriter::Function& f, const Var& x, double value, const std::string& name) {
    return f.op("add", {{"x", x}, {"y", BundleWriter::scalar(DataType::fp32, value)}}, name);
}

void writeEncoder(const fs::path& bundle, std::int64_t melFrames, std::int64_t frames) {
    // W is the mel input width and T the encoder frame count. The output "encoder" has shape (1,
    // 4, T), and row 3 holds 0, 1, ..., T-1.
    const std::int64_t W = melFrames, T = frames;
    BundleWriter writer;
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, 128, W});
    auto length = f.input("mel_length", DataType::int32, {1});
    auto row0 = coreml::testing::pooledFrameEnergies(f, mel, W, T, 0);
    auto zeros = f.constant("zeros", BundleWriter::tensor(DataType::fp32, {1, 2, T},
                                                          std::vector<double>(static_cast<std::size_t>(2 * T), 0.0)));
    std::vector<double> index(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) index[static_cast<std::size_t>(t)] = static_cast<double>(t);
    auto row3 = f.constant("row3", BundleWriter::tensor(DataType::fp32, {1, 1, T}, index));
    f.output(f.op("concat",
                  {{"values", std::vector<Var>{row0, zeros, row3}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
                  "encoder"));
    // `encoder_length` is floor(mel_length / 8). For example, 1501 gives floor(187.625) = 187.
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto frameCount = f.op(
        "floor", {{"x", f.op("mul", {{"x", lengthF}, {"y", BundleWriter::scalar(DataType::fp32, 0.125)}}, "eighth")}},
        "frames_f");
    f.output(f.op("cast", {{"x", frameCount}, {"dtype", BundleWriter::string("int32")}}, "encoder_length"));
    writer.writeCompiled(bundle);
}

// A small fixed pseudo-random table, the same on every run.
std::vector<double> table(std::size_t count, double scale, std::uint32_t seed) {
    std::vector<double> values(count);
    for (auto& value : values) {
        // A linear congruential step, wrapping modulo 2^32 in uint32. The top 24 bits, divided by
        // 2^24, lie in [0, 1), so values fall in [-scale/2, scale/2).
        seed = seed * 1664525u + 1013904223u;
        value = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * scale;
    }
    return values;
}

// The token is gathered from a 1025 × 8 embedding. For each layer, the first 8 values of h and c
// go into an LSTM. The new 8 values are concatenated with the untouched 632, and the layers are
// stacked back to (2, 1, 640).
void writeDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto token = f.input("targets", DataType::int32, {1, 1});
    f.input("target_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {layers, 1, hidden});
    auto c = f.input("c_in", DataType::fp32, {layers, 1, hidden});
    auto embedding =
        f.constant("embedding", BundleWriter::tensor(DataType::fp32, {blank + 1, lstmWidth},
                                                     table(static_cast<std::size_t>((blank + 1) * lstmWidth), 1.0, 3)));
    auto x = f.op("gather", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"indices", token}, {"x", embedding}},
                  "x0");
    std::vector<Var> hs, cs;
    for (std::int32_t l = 0; l < layers; ++l) {
        const std::string n = std::to_string(l);
        // Slices layer l, batch 0 and columns [from, to) of a (2, 1, 640) state. The squeeze drops
        // the layer axis, giving (1, to - from).
        auto part = [&](const Var& state, std::int32_t from, std::int32_t to, const std::string& name) {
            return f.op("slice_by_index",
                        {{"begin", BundleWriter::int32s({l, 0, from})},
                         {"end", BundleWriter::int32s({l + 1, 1, to})},
                         {"squeeze_mask", BundleWriter::bools({true, false, false})},
                         {"x", state}},
                        name);
        };
        const auto w = static_cast<std::int32_t>(lstmWidth), all = static_cast<std::int32_t>(hidden);
        auto outs = f.opMulti(
            "lstm",
            {{"bias", f.constant("b" + n, BundleWriter::tensor(DataType::fp32, {4 * lstmWidth},
                                                               table(4 * lstmWidth, 0.2, 5 + l)))},
             {"direction", BundleWriter::string("forward")},
             {"initial_c", part(c, 0, w, "c_lstm" + n)},
             {"initial_h", part(h, 0, w, "h_lstm" + n)},
             {"output_sequence", BundleWriter::boolean(true)},
             {"weight_hh", f.constant("whh" + n, BundleWriter::tensor(DataType::fp32, {4 * lstmWidth, lstmWidth},
                                                                      table(4 * lstmWidth * lstmWidth, 0.5, 7 + l)))},
             {"weight_ih", f.constant("wih" + n, BundleWriter::tensor(DataType::fp32, {4 * lstmWidth, lstmWidth},
                                                                      table(4 * lstmWidth * lstmWidth, 0.5, 9 + l)))},
             {"x", x}},
            {"y" + n, "h_new" + n, "c_new" + n});
        // The output sequence of layer l is the input of layer l + 1.
        x = outs[0];
        auto axis1 = BundleWriter::scalar(DataType::int32, 1);
        hs.push_back(f.op("concat",
                          {{"values", std::vector<Var>{outs[1], part(h, w, all, "h_rest" + n)}}, {"axis", axis1}},
                          "h_layer" + n));
        cs.push_back(f.op("concat",
                          {{"values", std::vector<Var>{outs[2], part(c, w, all, "c_rest" + n)}}, {"axis", axis1}},
                          "c_layer" + n));
    }
    // "decoder": the token, then the LSTM's output, then zeros, as (1, 640, 1).
    auto tokenF = f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("fp32")}}, "token_f");
    // The row is the token, 8 LSTM outputs and 640 - 1 - 8 = 631 zeros, 640 values in all.
    auto y = f.op("reshape", {{"x", x}, {"shape", BundleWriter::int32s({1, static_cast<std::int32_t>(lstmWidth)})}},
                  "y_flat");
    auto padding = f.constant("padding", BundleWriter::tensor(DataType::fp32, {1, hidden - 1 - lstmWidth},
                                                              std::vector<double>(hidden - 1 - lstmWidth, 0.0)));
    auto row =
        f.op("concat",
             {{"values", std::vector<Var>{tokenF, y, padding}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
             "decoder_row");
    f.output(f.op("reshape", {{"x", row}, {"shape", BundleWriter::int32s({1, static_cast<std::int32_t>(hidden), 1})}},
                  "decoder"));
    auto stack = [&](const std::vector<Var>& parts, const std::string& name) {
        return f.op("stack", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"values", parts}}, name);
    };
    f.output(stack(hs, "h_out"));
    f.output(stack(cs, "c_out"));
    writer.writeCompiled(bundle);
}

// Takes entry `row` of a (1, N, 1) tensor as a (1, 1, 1) tensor.
Var element(BundleWriter::Function& f, const Var& x, std::int32_t row, const std::string& name) {
    return f.op(
        "slice_by_index",
        {{"x", x}, {"begin", BundleWriter::int32s({0, row, 0})}, {"end", BundleWriter::int32s({1, row + 1, 1})}}, name);
}

void writeJoint(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto frame = f.input("encoder_step", DataType::fp32, {1, width, 1});
    auto decoder = f.input("decoder_step", DataType::fp32, {1, hidden, 1});
    auto e = element(f, frame, 0, "e");
    auto t = element(f, frame, 3, "t");
    auto p = element(f, decoder, 0, "p");
    // The candidate is (t mod 5) + 1, so frame indexes 0..4 map to tokens 1..5 and frame 7 maps to
    // 3.
    auto candidate =
        plus(f, f.op("mod", {{"x", t}, {"y", BundleWriter::scalar(DataType::fp32, 5.0)}}, "cycled"), 1.0, "candidate");
    auto loud = f.op("greater", {{"x", e}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "loud");
    // It speaks only when row 0 is positive and the previous token differs from the candidate. For
    // example, at frame 7 with previous token 3 the result is blank 1024; with previous token 2 it
    // emits 3.
    auto fresh = f.op("logical_not", {{"x", f.op("equal", {{"x", p}, {"y", candidate}}, "same")}}, "fresh");
    auto speak = f.op("logical_and", {{"x", loud}, {"y", fresh}}, "speak");
    auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(blank)}));
    auto chosen = f.op("select", {{"cond", speak}, {"a", candidate}, {"b", blankCube}}, "chosen");
    auto flat = f.op("reshape", {{"x", chosen}, {"shape", BundleWriter::int32s({1})}}, "chosen_flat");
    f.output(f.op("cast", {{"x", flat}, {"dtype", BundleWriter::string("int32")}}, "token_id"));
    // `token_prob` is `tokenProbability` when a token is emitted and 0.9375 for blank.
    auto tokenP = f.constant("p_token", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(tokenProbability)}));
    auto blankP = f.constant("p_blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {0.9375}));
    auto prob = f.op("select", {{"cond", speak}, {"a", tokenP}, {"b", blankP}}, "prob");
    f.output(f.op("reshape", {{"x", prob}, {"shape", BundleWriter::int32s({1})}}, "token_prob"));
    writer.writeCompiled(bundle);
}

}  // namespace

void writeRelease(const fs::path& folder) {
    fs::create_directories(folder);
    // Each pair builds a config whose encoder sees left + chunk + right frames over windowSamples
    // / 160 + 1 mel frames.
    for (const auto& [chunk, right] : {std::pair{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
        const auto config = UnifiedConfig::withContext(chunk, right);
        const std::int64_t frames = config.leftFrames + config.chunkFrames + config.rightFrames;
        const fs::path first = folder / sonaric::ModelNames::ParakeetUnified::streamingEncoderFile(
                                            sonaric::UnifiedEncoderPrecision::int8, config.contextSuffix());
        writeEncoder(first, config.windowSamples() / 160 + 1, frames);
        // The fp16 encoder is a copy of the int8 bundle, so both precisions give identical
        // results.
        fs::copy(first,
                 folder / sonaric::ModelNames::ParakeetUnified::streamingEncoderFile(
                              sonaric::UnifiedEncoderPrecision::fp16, config.contextSuffix()),
                 fs::copy_options::recursive);
    }
    // The offline encoder takes 1501 mel frames and produces 188 frames.
    writeEncoder(folder / std::string(sonaric::ModelNames::ParakeetUnified::offlineEncoderInt8File), 1501, 188);
    writeDecoder(folder / std::string(sonaric::ModelNames::ParakeetUnified::decoderFile));
    writeJoint(folder / std::string(sonaric::ModelNames::ParakeetUnified::jointDecisionFile));
    // Ids 1..5 are exactly the tokens the joint can emit, and 1024 is blank.
    platform::FileIO::writeFile(folder / "vocab.json",
                                R"({"0": "<unk>", "1": "▁one", "2": "▁two", "3": "▁three", "4": "▁four", )"
                                R"("5": "▁five", "1024": "<blank>"})");
    platform::FileIO::writeFile(folder / "metadata.json", R"({"model": "parakeet-unified-tiny", "blank_idx": 1024})");
}

}  // namespace unifiedtest
