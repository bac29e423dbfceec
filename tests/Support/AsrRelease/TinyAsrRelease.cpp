/*
 * Builds tiny Core ML bundles standing in for an ASR release's preprocessor, encoder, decoder,
 * joint and CTC head, plus the helpers that publish such a release as a fake hub repository or a
 * static mirror. The graphs reduce audio to frame energies so a test can predict the decode: on a
 * loud encoder frame the joint emits the next cycling token with duration 2, on a quiet one the
 * blank with duration 1. referenceFrameEnergies and referenceToken repeat that arithmetic on the
 * CPU. Each distinct bundle is compiled once by builtBundle and then copied into every release
 * folder that writeTinyRelease fills.
 */
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "tests/Support/Scratch/ScratchFolder.hpp"

namespace asrtest {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using sonaric::AsrModelVersion;

namespace {

// The sizes are tied together: 1500 mel frames of 160 samples fill the 240000-sample window, and
// padding the 1500 mel values by 4 gives 1504 = 188 groups of 8.
constexpr std::int64_t windowSamples = 240000, hop = 160, melFrames = 1500, encoderFrames = 188, predictor = 640;

// Shape [1, 1, 1] matches the [1, 1, 1] energy and slice values in the joint graph, so the selects
// combine like shapes.
BundleWriter::Var scalarConstant(BundleWriter::Function& f, const std::string& name, double value) {
    return f.constant(name, BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {value}));
}

// audio -> mel ([1, 1, 1500]) and its length.
std::pair<BundleWriter::Var, BundleWriter::Var> melStage(BundleWriter::Function& f) {
    // Audio is fixed at the full window length, so the reshape below needs no padding.
    auto audio = f.input("audio_signal", DataType::fp32, {1, windowSamples});
    auto length = f.input("audio_length", DataType::int32, {1});
    // Splits the window into 1500 consecutive hops of 160 samples; each mel value is the mean
    // square of one hop.
    auto hops = f.op("reshape", {{"x", audio}, {"shape", BundleWriter::int32s({1, melFrames, hop})}}, "hops");
    auto squares = f.op("mul", {{"x", hops}, {"y", hops}}, "squares");
    auto energy = f.op(
        "reduce_mean",
        {{"x", squares}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}}, "energy");
    // Moves the [1, 1500, 1] energies to [1, 1, 1500], the layout the encoder input declares.
    auto mel = f.op("transpose", {{"x", energy}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "mel");
    // Example: audio_length 240000 gives mel_length 1500, and a single sample gives 1.
    return {mel, ceilDivided(f, length, static_cast<double>(hop), "mel_length")};
}

void encoderStage(BundleWriter::Function& f, const BundleWriter::Var& mel, const BundleWriter::Var& melLength,
                  std::int64_t hidden) {
    // Pads only the end of the last axis with 4 zeros, 1500 to 1504, so it reshapes evenly into
    // 188 groups of 8.
    auto padded = f.op("pad",
                       {{"x", mel},
                        {"pad", BundleWriter::int32s({0, 0, 0, 0, 0, 4})},
                        {"mode", BundleWriter::string("constant")},
                        {"constant_val", BundleWriter::scalar(DataType::fp32, 0.0)}},
                       "padded");
    auto groups = f.op("reshape", {{"x", padded}, {"shape", BundleWriter::int32s({1, encoderFrames, 8})}}, "groups");
    auto frames = f.op("reduce_mean",
                       {{"x", groups}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}},
                       "frames");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1, hidden},
                                                        std::vector<double>(static_cast<std::size_t>(hidden), 1.0)));
    // Broadcasting [1, 188, 1] against [1, 1, hidden] copies each frame's energy into every hidden
    // channel, so the joint's mean over the hidden axis gives back that energy.
    f.output(f.op("mul", {{"x", frames}, {"y", ones}}, "encoder"));
    // Example: mel_length 1500 gives ceil(187.5) = 188 encoder frames.
    f.output(ceilDivided(f, melLength, 8.0, "encoder_length"));
}

void buildPreprocessor(BundleWriter& writer, bool fused, std::int64_t hidden) {
    auto& f = writer.function();
    auto [mel, melLength] = melStage(f);
    // A fused release's preprocessor goes straight from audio to encoder output, with no separate
    // mel outputs.
    if (fused) {
        encoderStage(f, mel, melLength, hidden);
    } else {
        f.output(mel);
        f.output(melLength);
    }
}

void buildEncoder(BundleWriter& writer, std::int64_t hidden) {
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, 1, melFrames});
    auto melLength = f.input("mel_length", DataType::int32, {1});
    encoderStage(f, mel, melLength, hidden);
}

void buildDecoder(BundleWriter& writer, std::int64_t layers) {
    auto& f = writer.function();
    auto targets = f.input("targets", DataType::int32, {1, 1});
    f.input("target_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {layers, 1, predictor});
    auto c = f.input("c_in", DataType::fp32, {layers, 1, predictor});
    // Every element of the decoder output equals the input token id, which the joint reads back as
    // its previous token.
    auto token = f.op("cast", {{"x", targets}, {"dtype", BundleWriter::string("fp32")}}, "token");
    auto shaped = f.op("reshape", {{"x", token}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "token3");
    auto ones = f.constant(
        "ones", BundleWriter::tensor(DataType::fp32, {1, 1, predictor}, std::vector<double>(predictor, 1.0)));
    f.output(f.op("mul", {{"x", shaped}, {"y", ones}}, "decoder"));
    // h_out grows by one on each call while c_out passes through unchanged.
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
}

void buildJoint(BundleWriter& writer, std::int64_t hidden, std::int64_t blank) {
    auto& f = writer.function();
    auto encoderStep = f.input("encoder_step", DataType::fp32, {1, hidden, 1});
    auto decoderStep = f.input("decoder_step", DataType::fp32, {1, predictor, 1});
    // Averaging the encoder step over its hidden axis recovers the frame energy written by
    // encoderStage.
    auto energy = f.op(
        "reduce_mean",
        {{"x", encoderStep}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}}, "e");
    // Takes element [0, 0, 0] of the decoder step, which holds the previous token id.
    auto last =
        f.op("slice_by_index",
             {{"x", decoderStep}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}},
             "p");
    // With mod 7 then plus 1 the emitted tokens stay in 1..7; for example a previous token 3 gives
    // 4, and 7 gives 1.
    auto cycled = f.op("mod", {{"x", last}, {"y", BundleWriter::scalar(DataType::fp32, 7.0)}}, "cycled");
    auto next = f.op("add", {{"x", cycled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "next");
    // A NaN energy fails the comparison and so yields the blank, as referenceToken does.
    auto loud = f.op("greater", {{"x", energy}, {"y", BundleWriter::scalar(DataType::fp32, loudThreshold)}}, "loud");
    auto token = f.op("select", {{"cond", loud}, {"a", next}, {"b", scalarConstant(f, "blank", double(blank))}}, "tf");
    f.output(f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("int32")}}, "token_id"));
    f.output(f.op("select",
                  {{"cond", loud},
                   {"a", scalarConstant(f, "p_token", tokenProbability)},
                   {"b", scalarConstant(f, "p_blank", blankProbability)}},
                  "token_prob"));
    auto duration = f.op(
        "select", {{"cond", loud}, {"a", scalarConstant(f, "two", 2.0)}, {"b", scalarConstant(f, "one", 1.0)}}, "df");
    f.output(f.op("cast", {{"x", duration}, {"dtype", BundleWriter::string("int32")}}, "duration"));
}

void buildCtcHead(BundleWriter& writer) {
    auto& f = writer.function();
    auto x = f.input("encoder", DataType::fp32, {1, 4});
    f.output(f.op("add", {{"x", x}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "logits"));
}

enum class Kind { preprocessor, fusedPreprocessor, encoder, decoder, joint, ctcHead };

// Bundles are written once per process into the program's scratch folder and copied from there.
fs::path builtBundle(Kind kind, std::int64_t parameter, std::int64_t second) {
    static std::mutex mutex;
    static std::map<std::tuple<int, std::int64_t, std::int64_t>, fs::path> built;
    std::lock_guard lock(mutex);
    const auto key = std::make_tuple(static_cast<int>(kind), parameter, second);
    if (auto found = built.find(key); found != built.end()) return found->second;
    const fs::path scratch = sonaric::testing::processScratchFolder() / "tiny-asr";
    fs::create_directories(scratch);
    const fs::path bundle = scratch / ("b" + std::to_string(built.size()) + ".mlmodelc");
    // Clears anything already at this path before the writer compiles the new bundle there.
    fs::remove_all(bundle);
    BundleWriter writer;
    switch (kind) {
        case Kind::preprocessor:
            buildPreprocessor(writer, false, parameter);
            break;
        case Kind::fusedPreprocessor:
            buildPreprocessor(writer, true, parameter);
            break;
        case Kind::encoder:
            buildEncoder(writer, parameter);
            break;
        case Kind::decoder:
            buildDecoder(writer, parameter);
            break;
        case Kind::joint:
            buildJoint(writer, parameter, second);
            break;
        case Kind::ctcHead:
            buildCtcHead(writer);
            break;
    }
    // Kind::ctcHead ignores both parameters, so writeTinyCtcHead passes zeros and every call
    // shares one cache entry.
    writer.writeCompiled(bundle);
    built.emplace(key, bundle);
    return bundle;
}

void copyBundle(const fs::path& bundle, const fs::path& destination) {
    // The old destination is deleted first, because a recursive copy onto existing files without
    // an overwrite option fails rather than replacing them.
    fs::remove_all(destination);
    fs::create_directories(destination.parent_path());
    fs::copy(bundle, destination, fs::copy_options::recursive);
}

std::string readAll(const fs::path& path) {
    // Reads the bytes unchanged in binary mode; a file that cannot be opened gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

BundleWriter::Var ceilDivided(BundleWriter::Function& f, const BundleWriter::Var& length, double divisor,
                              const std::string& output) {
    // Casts through fp32 so real_div and ceil round up; the result is cast back to int32.
    auto asFloat = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, output + "_f");
    auto divided =
        f.op("real_div", {{"x", asFloat}, {"y", BundleWriter::scalar(DataType::fp32, divisor)}}, output + "_d");
    auto rounded = f.op("ceil", {{"x", divided}}, output + "_c");
    return f.op("cast", {{"x", rounded}, {"dtype", BundleWriter::string("int32")}}, output);
}

std::vector<std::string> tinyVocabulary(AsrModelVersion version) {
    const std::int64_t blank = sonaric::blankId(version);
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<std::size_t>(blank));
    // The two adjacent literals on the "a" line join into one string, so this array holds eight
    // entries, matching the id < 8 test below.
    const char* fixed[] = {"\xE2\x96\x81t0",
                           "\xE2\x96\x81he",
                           "llo",
                           "\xE2\x96\x81wor",
                           "ld",
                           ".",
                           "\xE2\x96\x81"
                           "a",
                           "b"};
    // Ids 0 to blank - 1 are written, so the blank id itself has no piece; if blank is below 8,
    // only the first blank fixed entries are used.
    for (std::int64_t id = 0; id < blank; ++id)
        pieces.push_back(id < 8 ? fixed[id] : "\xE2\x96\x81t" + std::to_string(id));
    return pieces;
}

void writeTinyBundle(const fs::path& folder, const std::string& name, AsrModelVersion version) {
    const std::int64_t hidden = sonaric::encoderHiddenSize(version);
    // Bundle names come from the int8 file list, and names not matched below fall through to the
    // encoder.
    const auto files = sonaric::AsrModels::modelFileNames(version, sonaric::ParakeetEncoderPrecision::int8);
    fs::path bundle;
    if (name == "Preprocessor.mlmodelc")
        bundle =
            builtBundle(sonaric::hasFusedEncoder(version) ? Kind::fusedPreprocessor : Kind::preprocessor, hidden, 0);
    else if (name == files.decoder)
        bundle = builtBundle(Kind::decoder, sonaric::decoderLayers(version), 0);
    else if (name == files.joint)
        bundle = builtBundle(Kind::joint, hidden, sonaric::blankId(version));
    else
        bundle = builtBundle(Kind::encoder, hidden, 0);
    copyBundle(bundle, folder / name);
}

void writeTinyCtcHead(const fs::path& folder) {
    copyBundle(builtBundle(Kind::ctcHead, 0, 0), folder / "CtcHead.mlmodelc");
}

void writeTinyRelease(const fs::path& folder, AsrModelVersion version, TinyReleaseOptions options) {
    fs::create_directories(folder);
    // Writes one bundle for each file the release requires; the CTC head and vocabulary are added
    // only when the options ask for them.
    for (const auto& name : sonaric::AsrModels::requiredModelFiles(version, sonaric::ParakeetEncoderPrecision::int8))
        writeTinyBundle(folder, name, version);
    if (options.ctcHead) writeTinyCtcHead(folder);
    if (options.vocabulary) {
        const auto files = sonaric::AsrModels::modelFileNames(version, sonaric::ParakeetEncoderPrecision::int8);
        // The vocabulary is stored as a JSON array of strings, listed by token id.
        writeAll(folder / files.vocabulary, nlohmann::json(tinyVocabulary(version)).dump());
    }
}

fakehub::HubRepository publishFolder(const fs::path& folder, const std::string& repositoryID,
                                     const std::string& revision) {
    fakehub::HubRepository repository(repositoryID, revision);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Only regular files are published; directories appear through the relative paths of the
        // files inside them.
        if (!entry.is_regular_file()) continue;
        // generic_string uses forward slashes, so repository paths look the same on every
        // platform.
        const std::string path = fs::relative(entry.path(), folder).generic_string();
        // Only .json and .mil files are stored as text; every other file, including compiled
        // weights, is marked binary.
        const bool text = path.ends_with(".json") || path.ends_with(".mil");
        repository.addFile(path, readAll(entry.path()), !text);
    }
    return repository;
}

void writeNginxMirror(const fakehub::HubRepository& repository, const fs::path& root) {
    // The empty string stands for the repository root, which always gets a listing.
    std::set<std::string> directories{""};
    for (const auto& [path, file] : repository.files()) {
        writeAll(root / repository.id() / "resolve" / repository.revision() / path, file.content);
        // Records every ancestor directory of the path; for example "a/b/c.bin" adds "a" and
        // "a/b".
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            directories.insert(path.substr(0, slash));
    }
    for (const auto& directory : directories) {
        std::string body = "[";
        // body starts as "[", so a comma goes before every entry except the first.
        for (const auto& entry : repository.entriesAt(directory)) body += (body.size() > 1 ? "," : "") + entry;
        // The root listing sits at tree/<revision>.json and a subdirectory's at
        // tree/<revision>/<dir>.json.
        const fs::path listing = root / "api/models" / repository.id() / "tree" /
                                 (directory.empty() ? repository.revision() : repository.revision() + "/" + directory);
        writeAll(listing.string() + ".json", body + "]");
    }
}

// Mirrors the joint graph: a loud frame gives lastToken % 7 + 1, and anything else, NaN included,
// gives blankId.
std::int64_t referenceToken(float energy, std::int64_t lastToken, std::int64_t blankId) {
    if (!(energy > loudThreshold)) return blankId;
    return lastToken % 7 + 1;
}

// Precondition: window has at least 240000 samples, since the loop indexes it without bounds
// checks.
std::vector<float> referenceFrameEnergies(const std::vector<float>& window) {
    // The four extra zero entries play the role of the encoder's end padding, so the last frame
    // averages mel values 1496 to 1499 with four zeros, still dividing by 8.
    std::vector<double> mel(melFrames + 4, 0.0);
    for (std::int64_t m = 0; m < melFrames; ++m) {
        double sum = 0;
        for (std::int64_t k = 0; k < hop; ++k) {
            const double x = window[static_cast<std::size_t>(m * hop + k)];
            sum += x * x;
        }
        mel[static_cast<std::size_t>(m)] = sum / hop;
    }
    std::vector<float> frames(encoderFrames);
    for (std::int64_t f = 0; f < encoderFrames; ++f) {
        double sum = 0;
        for (std::int64_t k = 0; k < 8; ++k) sum += mel[static_cast<std::size_t>(f * 8 + k)];
        frames[static_cast<std::size_t>(f)] = static_cast<float>(sum / 8);
    }
    return frames;
}

void writeEnergyPreprocessor(const fs::path& folder, const std::string& name, bool package) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    // The waveform length is flexible, marked -1, so the stated type and shape of each op below
    // also carry -1 on the frame axis.
    auto waveform = f.input("waveform", DataType::fp32, {1, -1});
    // Windows of 960 with a stride of 960 do not overlap; for example 9600 samples give 10 frames.
    auto frames = f.op("sliding_windows",
                       {{"x", waveform},
                        {"axis", BundleWriter::scalar(DataType::int32, 1)},
                        {"size", BundleWriter::scalar(DataType::int32, 960)},
                        {"stride", BundleWriter::scalar(DataType::int32, 960)}},
                       "frames", DataType::fp32, {1, -1, 960});
    auto squares = f.op("mul", {{"x", frames}, {"y", frames}}, "squares", DataType::fp32, {1, -1, 960});
    auto energy =
        f.op("reduce_mean",
             {{"x", squares}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}},
             "energy", DataType::fp32, {1, -1, 1});
    // Each frame's energy is repeated across 560 feature channels.
    f.output(f.op("tile", {{"x", energy}, {"reps", BundleWriter::int32s({1, 1, 560})}}, "features", DataType::fp32,
                  {1, -1, 560}));
    // Accepted waveform lengths run from one 960-sample frame up to 16000 * 60 samples.
    writer.setShapeRange("waveform", {{1, 1}, {960, 16000 * 60}});
    // package selects an uncompiled .mlpackage instead of a compiled .mlmodelc.
    if (package)
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.writeCompiled(folder / (name + ".mlmodelc"));
}

}  // namespace asrtest
