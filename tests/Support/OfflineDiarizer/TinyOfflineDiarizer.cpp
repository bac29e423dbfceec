/*
 * Builds a tiny speaker-diarization model set and synthetic recordings for it. Each speaker is a
 * pure tone at speakerFrequencies; the segmentation and fbank bundles project audio frames onto
 * cos and sin of both tones to measure each speaker's energy, the embedding turns weighted mean
 * log-energies into a multiple of one fixed direction, and PldaRho scales its head to length 16.
 * writeBundleSet writes the four compiled bundles plus the PLDA parameter JSON; hubRepository
 * writes them into a fresh staging folder and wraps them as a fake hub repository at the diarizer
 * repo's revision. recording produces deterministic noise with tone turns added.
 */
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace tinydiarizer {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

constexpr std::int64_t windowSamples = 160000;
constexpr std::int64_t segmentationFrames = 100;  // 0.1 s each
constexpr std::int64_t fbankHop = 160;            // 10 ms
// 160000 / 160 = 1000 feature frames per window.
constexpr std::int64_t fbankFrames = windowSamples / fbankHop;
constexpr std::int64_t embeddingSize = 256;
constexpr std::int64_t rhoSize = 128;

// +1 on even feature frames, -1 on odd ones. The pipeline re-centres each feature row of a window
// that ends in padding on its voiced frames; where those hold one steady tone, that mean is the very
// level the embedding reads, and subtracting it left nothing of the speaker. Carried on an alternating
// sign, the level averages out of the row's mean instead, and the embedding multiplies it back.
std::vector<double> featureCarrier() {
    std::vector<double> carrier(static_cast<std::size_t>(fbankFrames));
    for (std::size_t j = 0; j < carrier.size(); ++j) carrier[j] = j % 2 == 0 ? 1.0 : -1.0;
    return carrier;
}

void writeSegmentation(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    // 160000 / 100 = 1600 samples per segmentation frame, the same 1600 hard-coded in the reshape
    // below.
    const std::int64_t frameLength = windowSamples / segmentationFrames;
    auto audio = f.input("audio", DataType::fp32, {-1, 1, windowSamples});
    auto frames = f.op("reshape", {{"x", audio}, {"shape", BundleWriter::int32s({-1, 100, 1600})}}, "frames",
                       DataType::fp32, {-1, segmentationFrames, frameLength});
    auto projection =
        f.constant("projection", BundleWriter::tensor(DataType::fp32, {frameLength, 4}, toneProjections(frameLength)));
    auto parts =
        f.op("matmul", {{"x", frames}, {"y", projection}}, "parts", DataType::fp32, {-1, segmentationFrames, 4});
    // Squaring the cos and sin projections lets the pairing matmul add them, giving a tone's
    // squared amplitude whatever its phase.
    auto squared = f.op("mul", {{"x", parts}, {"y", parts}}, "squared", DataType::fp32, {-1, segmentationFrames, 4});
    // Class 1 is the energy of tone 0, class 2 that of tone 1; the others stay at their floor.
    std::vector<double> pairing(4 * 7, 0.0);
    // Rows are the four projection columns and columns the seven classes, so rows 0 and 1 feed
    // class 1 and rows 2 and 3 feed class 2. A 0.3 tone 0 gives class 1 about log(0.09) = -2.41
    // against class 0's log(1e-3) = -6.91.
    pairing[0 * 7 + 1] = pairing[1 * 7 + 1] = 1;
    pairing[2 * 7 + 2] = pairing[3 * 7 + 2] = 1;
    auto pairs = f.constant("pairing", BundleWriter::tensor(DataType::fp32, {4, 7}, pairing));
    auto energies =
        f.op("matmul", {{"x", squared}, {"y", pairs}}, "energies", DataType::fp32, {-1, segmentationFrames, 7});
    // Class 0 (silence) wins below a tone amplitude of about 0.03.
    auto floors =
        f.constant("floors", BundleWriter::tensor(DataType::fp32, {7}, {1e-3, 1e-6, 1e-6, 1e-9, 1e-9, 1e-9, 1e-9}));
    auto shifted =
        f.op("add", {{"x", energies}, {"y", floors}}, "shifted", DataType::fp32, {-1, segmentationFrames, 7});
    f.output(f.op("log", {{"x", shifted}}, "segments", DataType::fp32, {-1, segmentationFrames, 7}));
    // The batch axis may hold 1 to 32 windows; the window length is fixed.
    writer.setShapeRange("audio", {{1, 32}, {1, 1}, {windowSamples, windowSamples}});
    writer.writeCompiled(bundle);
}

void writeFbank(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio", DataType::fp32, {1, 1, windowSamples});
    // Splits the single window into 1000 rows of 160 samples, one per 10 ms hop.
    auto frames =
        f.op("reshape",
             {{"x", audio},
              {"shape",
               BundleWriter::int32s({static_cast<std::int32_t>(fbankFrames), static_cast<std::int32_t>(fbankHop)})}},
             "frames");
    auto projection =
        f.constant("projection", BundleWriter::tensor(DataType::fp32, {fbankHop, 4}, toneProjections(fbankHop)));
    auto parts = f.op("matmul", {{"x", frames}, {"y", projection}}, "parts");
    auto squared = f.op("mul", {{"x", parts}, {"y", parts}}, "squared");
    // Read row-major as four rows of two, this sums rows 0 and 1 into column 0 (tone 0) and rows 2
    // and 3 into column 1 (tone 1).
    auto pairs = f.constant("pairing", BundleWriter::tensor(DataType::fp32, {4, 2}, {1, 0, 1, 0, 0, 1, 0, 1}));
    auto energies = f.op("matmul", {{"x", squared}, {"y", pairs}}, "energies");
    // The 1e-6 floor keeps log finite in silence, bottoming out near -13.8.
    auto shifted = f.op("add", {{"x", energies}, {"y", BundleWriter::scalar(DataType::fp32, 1e-6)}}, "shifted");
    auto logs = f.op("log", {{"x", shifted}}, "logs");
    // Transposing gives one row per tone across the 1000 frames, so the carrier multiplies along
    // time.
    auto rows = f.op("transpose", {{"x", logs}, {"perm", BundleWriter::int32s({1, 0})}}, "rows");
    auto carrier = f.constant("carrier", BundleWriter::tensor(DataType::fp32, {fbankFrames}, featureCarrier()));
    auto carried = f.op("mul", {{"x", rows}, {"y", carrier}}, "carried");
    f.output(f.op("reshape",
                  {{"x", carried}, {"shape", BundleWriter::int32s({1, 1, 2, static_cast<std::int32_t>(fbankFrames)})}},
                  "fbank_features"));
    writer.writeCompiled(bundle);
}

void writeEmbedding(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto features = f.input("fbank_features", DataType::fp32, {1, 1, 2, fbankFrames});
    auto weights = f.input("weights", DataType::fp32, {1, fbankFrames});
    auto rows =
        f.op("reshape", {{"x", features}, {"shape", BundleWriter::int32s({2, static_cast<std::int32_t>(fbankFrames)})}},
             "rows");
    auto carrier = f.constant("carrier", BundleWriter::tensor(DataType::fp32, {fbankFrames}, featureCarrier()));
    // The carrier is ±1, so carrier times carrier is 1: multiplying the carried rows by
    // carrier-signed weights recovers weight times plain log-energy in each frame.
    auto signedWeights = f.op("mul", {{"x", weights}, {"y", carrier}}, "signed_weights");
    auto weighted = f.op("mul", {{"x", rows}, {"y", signedWeights}}, "weighted");
    auto sums = f.op(
        "reduce_sum",
        {{"x", weighted}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(false)}}, "sums");
    auto total = f.op(
        "reduce_sum",
        {{"x", weights}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(false)}}, "total");
    // With all weights zero the sums are zero too, and the 1e-6 turns 0/0 into means of 0 and a
    // zero embedding.
    auto safeTotal = f.op("add", {{"x", total}, {"y", BundleWriter::scalar(DataType::fp32, 1e-6)}}, "safe_total");
    auto means = f.op("real_div", {{"x", sums}, {"y", safeTotal}}, "means");
    // linear takes the two tone means as one row of two inputs.
    auto meanRow = f.op("reshape", {{"x", means}, {"shape", BundleWriter::int32s({1, 2})}}, "mean_row");
    f.output(opposedEmbedding(f, meanRow));
    writer.writeCompiled(bundle);
}

void writePldaRho(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto embeddings = f.input("embeddings", DataType::fp32, {-1, embeddingSize});
    // end_mask true on axis 0 ignores that end index, so every batch row is kept while axis 1 is
    // cut to the first 128 entries.
    auto head = f.op("slice_by_index",
                     {{"x", embeddings},
                      {"begin", BundleWriter::int32s({0, 0})},
                      {"end", BundleWriter::int32s({0, static_cast<std::int32_t>(rhoSize)})},
                      {"end_mask", BundleWriter::bools({true, false})}},
                     "head", DataType::fp32, {-1, rhoSize});
    auto squared = f.op("mul", {{"x", head}, {"y", head}}, "squared", DataType::fp32, {-1, rhoSize});
    auto norm = f.op("reduce_sum",
                     {{"x", squared}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}},
                     "norm", DataType::fp32, {-1, 1});
    // The 1e-12 keeps rsqrt finite for a zero head, which then stays zero instead of becoming NaN.
    auto safeNorm = f.op("add", {{"x", norm}, {"y", BundleWriter::scalar(DataType::fp32, 1e-12)}}, "safe_norm",
                         DataType::fp32, {-1, 1});
    auto inverse = f.op("rsqrt", {{"x", safeNorm}}, "inverse", DataType::fp32, {-1, 1});
    auto unit = f.op("mul", {{"x", head}, {"y", inverse}}, "unit", DataType::fp32, {-1, rhoSize});
    // Every nonzero row leaves with Euclidean length 16.
    f.output(f.op("mul", {{"x", unit}, {"y", BundleWriter::scalar(DataType::fp32, 16.0)}}, "rho", DataType::fp32,
                  {-1, rhoSize}));
    writer.setShapeRange("embeddings", {{1, 32}, {embeddingSize, embeddingSize}});
    writer.writeCompiled(bundle);
}

std::string base64(const std::string& bytes) {
    // Standard base64: each 3-byte group becomes four characters, with '=' for missing bytes, so 4
    // bytes give 8 characters ending in "==".
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

void writeParameters(const fs::path& file) {
    std::string bytes;
    for (std::int64_t i = 0; i < rhoSize; ++i) {
        // Bytes are taken low to high by shifting, so the file holds little-endian float32 ones
        // whatever the host's byte order.
        const auto word = std::bit_cast<std::uint32_t>(1.0f);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // psi is 128 float32 ones, matching rhoSize.
    out << R"({"tensors":{"psi":{"dtype":"float32","shape":[128],"data_base64":")" << base64(bytes) << "\"}}}";
}

}  // namespace

// Columns (cos f0, sin f0, cos f1, sin f1) scaled by 2 / n, so that a tone of amplitude a at either
// frequency gives a^2 as the sum of its two squared projections over a frame of n samples (n holds a
// whole number of periods of both tones, which keeps the two bands apart).
std::vector<double> toneProjections(std::int64_t n) {
    // Row-major n by 4: row i holds the cos and sin of tone 0 in columns 0 and 1 and those of tone
    // 1 in columns 2 and 3, sampled at i / sampleRate seconds.
    std::vector<double> weights(static_cast<std::size_t>(n * 4));
    for (std::int64_t i = 0; i < n; ++i)
        for (int speaker = 0; speaker < 2; ++speaker) {
            const double phase = 2 * std::numbers::pi * speakerFrequencies[speaker] * static_cast<double>(i) /
                                 static_cast<double>(sampleRate);
            weights[static_cast<std::size_t>(i * 4 + 2 * speaker)] = 2.0 / static_cast<double>(n) * std::cos(phase);
            weights[static_cast<std::size_t>(i * 4 + 2 * speaker + 1)] = 2.0 / static_cast<double>(n) * std::sin(phase);
        }
    return weights;
}

BundleWriter::Var opposedEmbedding(BundleWriter::Function& f, const BundleWriter::Var& means) {
    // Column 0 is a fixed direction, column 1 its opposite: the embedding is (mean 0 - mean 1) times it.
    std::vector<double> direction(static_cast<std::size_t>(embeddingSize * 2));
    for (std::int64_t i = 0; i < embeddingSize; ++i) {
        // Values cycle 0.5, 1.0, 1.5 by i mod 3. A recording louder in tone 0 gives mean 0 above
        // mean 1 and a positive multiple, one louder in tone 1 a negative multiple, so the two
        // speakers' embeddings point in opposite directions.
        const double value = 0.5 + 0.5 * static_cast<double>(i % 3);
        direction[static_cast<std::size_t>(2 * i)] = value;
        direction[static_cast<std::size_t>(2 * i + 1)] = -value;
    }
    auto w = f.constant("direction", BundleWriter::tensor(DataType::fp32, {embeddingSize, 2}, direction));
    auto b =
        f.constant("bias", BundleWriter::tensor(DataType::fp32, {embeddingSize},
                                                std::vector<double>(static_cast<std::size_t>(embeddingSize), 0.0)));
    return f.op("linear", {{"x", means}, {"weight", w}, {"bias", b}}, "embedding");
}

void writeBundleSet(const fs::path& folder) {
    // All five files land side by side in one folder, which diarizerRepository then walks.
    fs::create_directories(folder);
    writeSegmentation(folder / "Segmentation.mlmodelc");
    writeFbank(folder / "FBank.mlmodelc");
    writeEmbedding(folder / "Embedding.mlmodelc");
    writePldaRho(folder / "PldaRho.mlmodelc");
    writeParameters(folder / "plda-parameters.json");
}

fakehub::HubRepository hubRepository(const fs::path& staging) {
    fs::path folder = staging / "tiny-offline-diarizer";
    // Appends -1, -2 and so on until the name is unused, so repeated calls in one staging folder
    // never overwrite an earlier set.
    for (int i = 1; fs::exists(folder); ++i) folder = staging / ("tiny-offline-diarizer-" + std::to_string(i));
    writeBundleSet(folder);
    return diarizerRepository(folder);
}

fakehub::HubRepository diarizerRepository(const fs::path& folder) {
    fakehub::HubRepository repository("Kestrow/speaker-diarization-coreml",
                                      std::string(sonaric::revision(sonaric::Repo::diarizer)));
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Paths are relative to the folder and use forward slashes whatever the platform; the last
        // argument flags files inside a .mlmodelc bundle.
        const std::string path = entry.path().lexically_relative(folder).generic_string();
        repository.addFile(path, std::move(content), path.find(".mlmodelc/") != std::string::npos);
    }
    return repository;
}

std::vector<float> recording(const std::vector<Turn>& turns, double seconds) {
    const auto count = static_cast<std::size_t>(seconds * static_cast<double>(sampleRate));
    std::vector<float> samples(count);
    // The fixed seed and linear congruential step make every call produce the same noise.
    std::uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits scaled to [-1, 1) and then by 0.001, well under the roughly 0.03
        // amplitude below which segmentation reports silence.
        sample = 0.001f * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    for (const auto& turn : turns) {
        const auto first = static_cast<std::size_t>(turn.start * static_cast<double>(sampleRate));
        // end is clamped to the recording's length; a start past the end leaves the loop empty.
        const auto last = std::min(count, static_cast<std::size_t>(turn.end * static_cast<double>(sampleRate)));
        for (std::size_t i = first; i < last; ++i)
            samples[i] += 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * speakerFrequencies[turn.speaker] *
                                                             static_cast<double>(i) / static_cast<double>(sampleRate)));
    }
    return samples;
}

std::vector<Turn> twoSpeakerTurns() {
    // Three 7-second turns for speakers 0, 1, 0, with one-second gaps of noise between them.
    return {{0, 0.5, 7.5}, {1, 8.5, 15.5}, {0, 16.5, 23.5}};
}

}  // namespace tinydiarizer
