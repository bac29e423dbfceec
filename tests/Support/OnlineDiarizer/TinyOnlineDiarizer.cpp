/*
 * Builds the two online-diarizer bundles with BundleWriter. Both graphs cut each 160000-sample
 * window into 589 frames of 270 samples and project every frame on the two tones' cosine and sine
 * columns. Squaring those projections and summing them in pairs gives each tone's energy.
 * Segmentation turns the energies into per-class log scores, while the embedding averages log
 * energies under a mask and passes them to the offline set's opposedEmbedding. hubRepository
 * writes the set into a fresh folder and wraps it as the offline diarizer repository.
 */
#include "tests/Support/OnlineDiarizer/TinyOnlineDiarizer.hpp"

#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace tinyonline {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

constexpr std::int64_t windowSamples = 160000;
// Only 589 * 270 = 159030 samples are kept; the last 970 of each window are sliced off, so the
// rest reshapes exactly into frames.
constexpr std::int64_t usedSamples = frames * frameSamples;

// Narrows shape values for int32 tensors; the values used here are at most 159030, which fits.
std::int32_t i32(std::int64_t value) {
    return static_cast<std::int32_t>(value);
}

void writeSegmentation(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio", DataType::fp32, {1, 1, windowSamples});
    auto used = f.op("slice_by_index",
                     {{"x", audio},
                      {"begin", BundleWriter::int32s({0, 0, 0})},
                      {"end", BundleWriter::int32s({1, 1, i32(usedSamples)})}},
                     "used");
    auto framed =
        f.op("reshape", {{"x", used}, {"shape", BundleWriter::int32s({1, i32(frames), i32(frameSamples)})}}, "framed");
    auto projection = f.constant("projection", BundleWriter::tensor(DataType::fp32, {frameSamples, 4},
                                                                    tinydiarizer::toneProjections(frameSamples)));
    auto parts = f.op("matmul", {{"x", framed}, {"y", projection}}, "parts");
    auto squared = f.op("mul", {{"x", parts}, {"y", parts}}, "squared");
    // Maps the four squared projections onto the seven classes: column 1 sums the tone-0 pair,
    // column 2 sums the tone-1 pair, and every other class gets zero energy.
    std::vector<double> pairing(4 * 7, 0.0);
    pairing[0 * 7 + 1] = pairing[1 * 7 + 1] = 1;
    pairing[2 * 7 + 2] = pairing[3 * 7 + 2] = 1;
    auto pairs = f.constant("pairing", BundleWriter::tensor(DataType::fp32, {4, 7}, pairing));
    auto energies = f.op("matmul", {{"x", squared}, {"y", pairs}}, "energies");
    // Class 0 (silence) wins below a tone amplitude of about 0.03.
    auto floors =
        f.constant("floors", BundleWriter::tensor(DataType::fp32, {7}, {1e-3, 1e-6, 1e-6, 1e-9, 1e-9, 1e-9, 1e-9}));
    // Class 0 always scores log(1e-3), about -6.9. A tone at amplitude 0.3 gives about 0.09, whose
    // log is about -2.4, so its class wins. Classes 3 to 6 stay at log(1e-9), about -20.7, below
    // class 0.
    auto shifted = f.op("add", {{"x", energies}, {"y", floors}}, "shifted");
    f.output(f.op("log", {{"x", shifted}}, "segments"));
    writer.writeCompiled(bundle);
}

void writeEmbedding(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto waveform = f.input("waveform", DataType::fp32, {3, windowSamples});
    auto mask = f.input("mask", DataType::fp32, {3, frames});
    auto used = f.op("slice_by_index",
                     {{"x", waveform},
                      {"begin", BundleWriter::int32s({0, 0})},
                      {"end", BundleWriter::int32s({3, i32(usedSamples)})}},
                     "used");
    auto framed =
        f.op("reshape", {{"x", used}, {"shape", BundleWriter::int32s({3, i32(frames), i32(frameSamples)})}}, "framed");
    auto projection = f.constant("projection", BundleWriter::tensor(DataType::fp32, {frameSamples, 4},
                                                                    tinydiarizer::toneProjections(frameSamples)));
    auto parts = f.op("matmul", {{"x", framed}, {"y", projection}}, "parts");
    auto squared = f.op("mul", {{"x", parts}, {"y", parts}}, "squared");
    // Row-major [4, 2]: rows 0 and 1 feed column 0 (tone 0), and rows 2 and 3 feed column 1 (tone
    // 1).
    auto pairs = f.constant("pairing", BundleWriter::tensor(DataType::fp32, {4, 2}, {1, 0, 1, 0, 0, 1, 0, 1}));
    auto energies = f.op("matmul", {{"x", squared}, {"y", pairs}}, "energies");
    auto shifted = f.op("add", {{"x", energies}, {"y", BundleWriter::scalar(DataType::fp32, 1e-6)}}, "shifted");
    auto logs = f.op("log", {{"x", shifted}}, "logs");
    // The mask becomes [3, 589, 1], so each frame's weight broadcasts over both tone columns.
    auto weights = f.op("reshape", {{"x", mask}, {"shape", BundleWriter::int32s({3, i32(frames), 1})}}, "weights");
    auto weighted = f.op("mul", {{"x", logs}, {"y", weights}}, "weighted");
    auto sums = f.op(
        "reduce_sum",
        {{"x", weighted}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(false)}}, "sums");
    auto total =
        f.op("reduce_sum",
             {{"x", mask}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}}, "total");
    // The 1e-6 keeps a row whose mask is all zero from dividing by zero; that row's means come out
    // as 0.
    auto safeTotal = f.op("add", {{"x", total}, {"y", BundleWriter::scalar(DataType::fp32, 1e-6)}}, "safe_total");
    auto means = f.op("real_div", {{"x", sums}, {"y", safeTotal}}, "means");
    f.output(tinydiarizer::opposedEmbedding(f, means));
    writer.writeCompiled(bundle);
}

}  // namespace

void writeBundleSet(const fs::path& folder) {
    fs::create_directories(folder);
    writeSegmentation(folder / "pyannote_segmentation.mlmodelc");
    writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

fakehub::HubRepository hubRepository(const fs::path& staging) {
    fs::path folder = staging / "tiny-online-diarizer";
    // Tries tiny-online-diarizer-1, -2 and so on until a name is free, because writeBundleSet
    // needs bundles that do not exist yet.
    for (int i = 1; fs::exists(folder); ++i) folder = staging / ("tiny-online-diarizer-" + std::to_string(i));
    writeBundleSet(folder);
    return tinydiarizer::diarizerRepository(folder);
}

}  // namespace tinyonline
