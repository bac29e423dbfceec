#include "RealSizeRelease.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "bench/Platform/CoreML/BenchBundles.hpp"
#include "bench/Platform/CoreML/SyntheticEncoder.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace asrbench {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::bench::randomTensor;
using coreml::mil::DataType;
using Var = BundleWriter::Var;

constexpr std::int64_t kWindow = 240000, kHop = 160, kFft = 512, kWindowLength = 400, kMelBands = 128,
                       kMelFrames = 1500, kBins = kFft / 2 + 1, kEncoder = 1024, kPredictor = 640, kLayers = 2,
                       kTokens = 8193, kDurations = 5;

Var fp32Constant(BundleWriter::Function& f, const std::string& name, std::vector<std::int64_t> shape,
                 const std::vector<double>& values) {
    return f.constant(name, BundleWriter::tensor(DataType::fp32, std::move(shape), values));
}

Var reduceMeanOverTime(BundleWriter::Function& f, const Var& x, const std::string& name) {
    return f.op("reduce_mean",
                {{"x", x}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}}, name);
}

// "audio_signal" [1, 240000], "audio_length" [1] -> "mel" [1, 128, 1500], "mel_length" [1].
void writePreprocessor(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio_signal", DataType::fp32, {1, kWindow});
    auto length = f.input("audio_length", DataType::int32, {1});
    auto signal = f.op("reshape", {{"x", audio}, {"shape", BundleWriter::int32s({1, 1, kWindow})}}, "signal");
    // Real and imaginary DFT rows of a Hann window of 400 samples centred in 512: 1,500 frames of a
    // hop of 160 over the window padded by 176 samples on each side.
    std::vector<double> basis(static_cast<std::size_t>(2 * kBins * kFft), 0.0);
    const std::int64_t offset = (kFft - kWindowLength) / 2;
    for (std::int64_t k = 0; k < kBins; ++k)
        for (std::int64_t n = 0; n < kWindowLength; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kWindowLength);
            const double angle = 2 * std::numbers::pi * static_cast<double>(k * (n + offset)) / kFft;
            basis[static_cast<std::size_t>(k * kFft + n + offset)] = hann * std::cos(angle);
            basis[static_cast<std::size_t>((kBins + k) * kFft + n + offset)] = -hann * std::sin(angle);
        }
    auto spectrum = f.op("conv",
                         {{"x", signal},
                          {"weight", fp32Constant(f, "dft", {2 * kBins, 1, kFft}, basis)},
                          {"strides", BundleWriter::int32s({kHop})},
                          {"pad_type", BundleWriter::string("custom")},
                          {"pad", BundleWriter::int32s({176, 176})},
                          {"dilations", BundleWriter::int32s({1})},
                          {"groups", BundleWriter::scalar(DataType::int32, 1)}},
                         "spectrum");
    auto power = f.op("mul", {{"x", spectrum}, {"y", spectrum}}, "power");
    // Triangular filters on the mel scale, each applied to the squared real and imaginary parts.
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> filters(static_cast<std::size_t>(kMelBands * 2 * kBins), 0.0);
    for (std::int64_t b = 0; b < kMelBands; ++b) {
        const double low = hz(mel(8000.0) * static_cast<double>(b) / (kMelBands + 1));
        const double centre = hz(mel(8000.0) * static_cast<double>(b + 1) / (kMelBands + 1));
        const double high = hz(mel(8000.0) * static_cast<double>(b + 2) / (kMelBands + 1));
        for (std::int64_t k = 0; k < kBins; ++k) {
            const double at = 8000.0 * static_cast<double>(k) / (kBins - 1);
            const double w = std::max(0.0, std::min((at - low) / (centre - low), (high - at) / (high - centre)));
            filters[static_cast<std::size_t>(b * 2 * kBins + k)] = w;
            filters[static_cast<std::size_t>(b * 2 * kBins + kBins + k)] = w;
        }
    }
    auto bands =
        f.op("matmul", {{"x", fp32Constant(f, "filters", {1, kMelBands, 2 * kBins}, filters)}, {"y", power}}, "bands");
    auto logBands = f.op(
        "log", {{"x", f.op("add", {{"x", bands}, {"y", BundleWriter::scalar(DataType::fp32, 5.96e-8)}}, "floored")}},
        "log_bands");
    auto centred = f.op("sub", {{"x", logBands}, {"y", reduceMeanOverTime(f, logBands, "band_mean")}}, "centred");
    auto variance = reduceMeanOverTime(f, f.op("mul", {{"x", centred}, {"y", centred}}, "squared"), "variance");
    auto deviation = f.op(
        "sqrt", {{"x", f.op("add", {{"x", variance}, {"y", BundleWriter::scalar(DataType::fp32, 1e-5)}}, "var_e")}},
        "deviation");
    f.output(f.op("real_div", {{"x", centred}, {"y", deviation}}, "mel"));
    f.output(asrtest::ceilDivided(f, length, static_cast<double>(kHop), "mel_length"));
    writer.writeCompiled(bundle);
}

// "targets" [1, 1], "target_length" [1], "h_in"/"c_in" [2, 1, 640] -> "decoder" [1, 1, 640], "h_out", "c_out".
// With `weights` fp16 the program computes in half precision behind a single-precision interface, as a
// converter leaves it: the states are cast down on the way in and the outputs back up on the way out.
void writePredictor(const fs::path& bundle, DataType weights) {
    BundleWriter writer;
    auto& f = writer.function();
    const bool half = weights == DataType::fp16;
    const auto toHalf = [&](const Var& x, const std::string& name) {
        return half ? f.op("cast", {{"dtype", BundleWriter::string("fp16")}, {"x", x}}, name) : x;
    };
    const auto toSingle = [&](const Var& x, const std::string& name) {
        return half ? f.op("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", x}}, name)
                    : f.op("identity", {{"x", x}}, name);
    };
    auto token = f.input("targets", DataType::int32, {1, 1});
    f.input("target_length", DataType::int32, {1});
    auto h = toHalf(f.input("h_in", DataType::fp32, {kLayers, 1, kPredictor}), "h_half");
    auto c = toHalf(f.input("c_in", DataType::fp32, {kLayers, 1, kPredictor}), "c_half");
    auto table = f.constant("embedding", randomTensor(weights, {kTokens, kPredictor}, 0.5f, 11));
    Var x = f.op("gather", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"indices", token}, {"x", table}},
                 "embedded");
    std::vector<Var> hs, cs;
    for (std::int64_t l = 0; l < kLayers; ++l) {
        const std::string n = std::to_string(l);
        const auto layer = static_cast<std::int32_t>(l);
        const auto stateRow = [&](const Var& state, const std::string& name) {
            return f.op("slice_by_index",
                        {{"x", state},
                         {"begin", BundleWriter::int32s({layer, 0, 0})},
                         {"end", BundleWriter::int32s({layer + 1, 1, static_cast<std::int32_t>(kPredictor)})},
                         {"squeeze_mask", BundleWriter::bools({true, false, false})}},
                        name);
        };
        const unsigned seed = 20 + 3 * static_cast<unsigned>(l);
        auto outputs = f.opMulti(
            "lstm",
            {{"x", x},
             {"initial_h", stateRow(h, "h" + n)},
             {"initial_c", stateRow(c, "c" + n)},
             {"weight_ih", f.constant("wih" + n, randomTensor(weights, {4 * kPredictor, kPredictor}, 0.04f, seed))},
             {"weight_hh", f.constant("whh" + n, randomTensor(weights, {4 * kPredictor, kPredictor}, 0.04f, seed + 1))},
             {"bias", f.constant("b" + n, randomTensor(weights, {4 * kPredictor}, 0.05f, seed + 2))},
             {"direction", BundleWriter::string("forward")},
             {"output_sequence", BundleWriter::boolean(true)}},
            {"y" + n, "h_last" + n, "c_last" + n});
        x = outputs[0];
        hs.push_back(outputs[1]);
        cs.push_back(outputs[2]);
    }
    f.output(toSingle(x, "decoder"));
    const auto stack = [&](const std::vector<Var>& parts, const std::string& name) {
        return f.op("stack", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"values", parts}}, name);
    };
    f.output(half ? toSingle(stack(hs, "h_out_half"), "h_out") : stack(hs, "h_out"));
    f.output(half ? toSingle(stack(cs, "c_out_half"), "c_out") : stack(cs, "c_out"));
    writer.writeCompiled(bundle);
}

// "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1] -> "token_id", "token_prob", "duration" [1, 1, 1].
// With generated weights every one of the 8,193 logits is alike, so the blank (the last) wins about one
// step in 8,193 and a token comes out at every step (JointTokens::dense). A trained recogniser on speech
// says blank on about half the steps (JointTokens::speechLike). Generated weights give logits that
// differ little from frame to frame (their biases decide the order), so the blank's logit cannot be
// a generated one: it is the largest of the others plus a margin that is positive on about half the
// steps, sin(10,000 x (sum of the encoder frame + sum of the predictor output)) x the spread of the
// other logits (their largest less their mean). The sine of a large multiple is a fair coin for each
// frame and predictor state (a token emitted changes the state, so the frame is decided again),
// whatever the scale of the encoder's output, and a deterministic one: equal inputs, equal decisions.
// The duration logits, as alike, would give every step the same duration; they are five more such
// sines, so that durations 0-4 come about equally often. With blank on half the steps, a blank
// advancing 2.2 frames on average and a token 2, that is a token every 4.2 frames (80 ms each): about
// 3 tokens a second, the rate of conversational speech (some 150 words a minute).
// With `weights` fp16 the three products compute in half precision and their logits are cast back up:
// the decision itself stays in single precision, where the sine of a large multiple keeps its meaning.
void writeJoint(const fs::path& bundle, JointTokens tokens, DataType weights) {
    BundleWriter writer;
    auto& f = writer.function();
    const auto rowOf = [&](const Var& column, const std::string& name) {
        return f.op("transpose", {{"x", column}, {"perm", BundleWriter::int32s({0, 2, 1})}}, name);
    };
    auto encoderStep = rowOf(f.input("encoder_step", DataType::fp32, {1, kEncoder, 1}), "encoder_row");
    auto decoderStep = rowOf(f.input("decoder_step", DataType::fp32, {1, kPredictor, 1}), "decoder_row");
    const bool half = weights == DataType::fp16;
    const auto cast = [&](const Var& x, const char* type, const std::string& name) {
        return f.op("cast", {{"dtype", BundleWriter::string(type)}, {"x", x}}, name);
    };
    // The rows go into the products in their precision; the state sums below read them as they came.
    const auto product = [&](const Var& row) { return half ? cast(row, "fp16", row.name + "_half") : row; };
    const auto linear = [&](const Var& x, std::int64_t out, std::int64_t in, unsigned seed, const std::string& name,
                            float biasScale) {
        return f.op("linear",
                    {{"x", x},
                     {"weight", f.constant(name + "_w", randomTensor(weights, {out, in}, 0.03f, seed))},
                     {"bias", f.constant(name + "_b", randomTensor(weights, {out}, biasScale, seed + 1))}},
                    name);
    };
    auto sum = f.op("add",
                    {{"x", linear(product(encoderStep), kPredictor, kEncoder, 30, "encoder_projection", 0.05f)},
                     {"y", linear(product(decoderStep), kPredictor, kPredictor, 32, "decoder_projection", 0.05f)}},
                    "sum");
    Var logits = linear(f.op("relu", {{"x", sum}}, "activation"), kTokens + kDurations, kPredictor, 34,
                        half ? "logits_half" : "logits", 0.05f);
    if (half) logits = cast(logits, "fp32", "logits");
    const auto part = [&](std::int32_t begin, std::int32_t end, const std::string& name) {
        return f.op(
            "slice_by_index",
            {{"x", logits}, {"begin", BundleWriter::int32s({0, 0, begin})}, {"end", BundleWriter::int32s({1, 1, end})}},
            name);
    };
    const auto vocabulary = static_cast<std::int32_t>(kTokens);
    Var durationLogits = part(vocabulary, vocabulary + static_cast<std::int32_t>(kDurations), "duration_logits");
    const auto speechLike = [&] {
        const auto overLast = [&](const std::string& reduction, const Var& x, const std::string& name) {
            return f.op(reduction,
                        {{"x", x}, {"axes", BundleWriter::int32s({-1})}, {"keep_dims", BundleWriter::boolean(true)}},
                        name);
        };
        auto others = part(0, vocabulary - 1, "other_logits");
        auto largest = overLast("reduce_max", others, "others_max");
        auto spread = f.op("sub", {{"x", largest}, {"y", overLast("reduce_mean", others, "others_mean")}}, "spread");
        auto state = f.op("add",
                          {{"x", overLast("reduce_sum", encoderStep, "encoder_sum")},
                           {"y", overLast("reduce_sum", decoderStep, "decoder_sum")}},
                          "state_sum");
        auto coin = f.op(
            "sin", {{"x", f.op("mul", {{"x", state}, {"y", BundleWriter::scalar(DataType::fp32, 1e4)}}, "scaled")}},
            "coin");
        auto blankLogit =
            f.op("add", {{"x", largest}, {"y", f.op("mul", {{"x", coin}, {"y", spread}}, "margin")}}, "blank_logit");
        // The durations likewise: five more sines of the same state, one a bin, the largest wins.
        durationLogits = f.op("sin",
                              {{"x", f.op("mul",
                                          {{"x", state},
                                           {"y", fp32Constant(f, "duration_rates", {1, 1, kDurations},
                                                              {1.37e4, 1.73e4, 2.11e4, 2.59e4, 3.07e4})}},
                                          "duration_phases")}},
                              "speech_duration_logits");
        return f.op("concat",
                    {{"axis", BundleWriter::scalar(DataType::int32, -1)}, {"values", std::vector{others, blankLogit}}},
                    "token_logits");
    };
    auto tokenLogits = tokens == JointTokens::dense ? part(0, vocabulary, "token_logits") : speechLike();
    const auto argmax = [&](const Var& x, const std::string& name) {
        return f.op(
            "reduce_argmax",
            {{"x", x}, {"axis", BundleWriter::scalar(DataType::int32, -1)}, {"keep_dims", BundleWriter::boolean(true)}},
            name);
    };
    f.output(argmax(tokenLogits, "token_id"));
    auto probabilities =
        f.op("softmax", {{"x", tokenLogits}, {"axis", BundleWriter::scalar(DataType::int32, -1)}}, "probabilities");
    f.output(
        f.op("reduce_max",
             {{"x", probabilities}, {"axes", BundleWriter::int32s({-1})}, {"keep_dims", BundleWriter::boolean(true)}},
             "token_prob"));
    f.output(argmax(durationLogits, "duration"));
    writer.writeCompiled(bundle);
}

// Runs `write` in a child process: the gigabytes a writer allocates and frees never become part of
// the measuring process's heap.
void writeApart(const std::function<void()>& write) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("could not start the process that writes the release");
    if (child == 0) {
        int code = 0;
        try {
            write();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "writing the release failed: %s\n", error.what());
            code = 1;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("writing the release failed");
}

// Left in a release folder once its last bundle is in place.
constexpr const char* kWrittenMark = ".real-size-release-written";

// Writes the bundle beside its place and swaps it in whole: another run reading the same release
// folder meets the old bundle or the new one, never one half written, and a write cut short leaves
// the old bundle (or none) rather than a truncated one that a later run would take as written.
void replaceBundle(const fs::path& bundle, const std::function<void(const fs::path&)>& write) {
    // The staged name keeps the bundle's extension, which its writer may look at.
    const fs::path staged =
        bundle.parent_path() / (".staged-" + std::to_string(::getpid()) + "-" + bundle.filename().string());
    fs::remove_all(staged);
    try {
        write(staged);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        throw;
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staged);  // the old bundle, swapped out
        return;
    }
    const int error = errno;
    // No bundle there yet; or a file system that cannot swap: the old one goes first.
    if (error != ENOENT) {
        if (error != EINVAL && error != ENOSYS) {
            fs::remove_all(staged);
            throw std::runtime_error("could not put " + bundle.string() + " in place: " + std::strerror(error));
        }
        fs::remove_all(bundle);
    }
    fs::rename(staged, bundle);
}

}  // namespace

void writeRealSizeRelease(const fs::path& folder, sonaric::AsrModelVersion version, bool halfActivations,
                          JointTokens tokens, bool halfDecoder) {
    // The tiny release gives the file names and the vocabulary; its bundles are replaced.
    asrtest::writeTinyRelease(folder, version);
    fs::remove(folder / kWrittenMark);  // until the last bundle is in place again
    // Bundles a write cut short left staged (a gigabyte for the encoder's).
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".staged-")) fs::remove_all(entry.path());
    const auto files = sonaric::AsrModels::modelFileNames(version, sonaric::ParakeetEncoderPrecision::int8);
    replaceBundle(folder / "Preprocessor.mlmodelc", writePreprocessor);
    writeRealSizeDecoder(folder, version, tokens, halfDecoder);
    replaceBundle(folder / files.encoder, [&](const fs::path& bundle) {
        coreml::bench::writeSyntheticEncoder(realSizeEncoderConfig(halfActivations), bundle);
    });
    std::ofstream mark(folder / kWrittenMark);
    mark << "written\n";
    if (!mark.flush()) throw std::runtime_error("could not mark " + folder.string() + " as written whole");
}

bool realSizeReleaseWritten(const fs::path& folder) {
    return fs::is_regular_file(folder / kWrittenMark);
}

coreml::bench::EncoderConfig realSizeEncoderConfig(bool halfActivations) {
    coreml::bench::EncoderConfig config;
    config.melBins = kMelBands;
    config.frames = kMelFrames;
    config.hidden = kEncoder;
    config.recogniserInterface = true;
    config.halfActivations = halfActivations;
    return config;
}

void writeRealSizeDecoder(const fs::path& folder, sonaric::AsrModelVersion version, JointTokens tokens,
                          bool halfDecoder) {
    const auto files = sonaric::AsrModels::modelFileNames(version, sonaric::ParakeetEncoderPrecision::int8);
    const DataType weights = halfDecoder ? DataType::fp16 : DataType::fp32;
    replaceBundle(folder / files.decoder, [&](const fs::path& bundle) { writePredictor(bundle, weights); });
    replaceBundle(folder / files.joint, [&](const fs::path& bundle) { writeJoint(bundle, tokens, weights); });
}

void writeRealSizeReleaseApart(const fs::path& folder, sonaric::AsrModelVersion version, bool halfActivations,
                               JointTokens tokens, bool halfDecoder) {
    writeApart([&] { writeRealSizeRelease(folder, version, halfActivations, tokens, halfDecoder); });
}

void writeRealSizeDecoderApart(const fs::path& folder, sonaric::AsrModelVersion version, JointTokens tokens,
                               bool halfDecoder) {
    writeApart([&] { writeRealSizeDecoder(folder, version, tokens, halfDecoder); });
}

std::vector<float> speechLikeAudio(double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> syllable(0.12, 0.35), gap(0.03, 0.12), pause(0.4, 1.2);
    std::vector<std::pair<double, bool>> pieces;
    double total = 0;
    for (int k = 0; total < seconds; ++k) {
        const double loud = syllable(random), quiet = k % 7 == 6 ? pause(random) : gap(random);
        pieces.push_back({loud, true});
        pieces.push_back({quiet, false});
        total += loud + quiet;
    }
    auto samples = sonaric::testing::noiseBursts(pieces, seed);
    samples.resize(static_cast<std::size_t>(seconds * 16000), 0.0f);
    return samples;
}

}  // namespace asrbench
