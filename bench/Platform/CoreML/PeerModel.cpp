// The synthetic encoder for a side-by-side run against onnxruntime: the same network and weights as
// our fp32 and fp16 bundles, written as ONNX, with one input window to feed both.
//
//   CoreMLPeerModel write DIR [--layers 24] [--frames 1500]
//       DIR/Encoder-L24-F1500-fp32-wfp32.mlmodelc  fp32 weights and activations
//       DIR/Encoder-L24-F1500-fp16-wfp16.mlmodelc  fp16 weights and activations, as converters emit it
//       DIR/encoder.onnx + DIR/encoder.onnx.data   the fp32 bundle's program (input "mel", output "encoded")
//       DIR/input_mel.npy                          one window of normal noise, fp32 [1, 128, frames]
//   CoreMLPeerModel compare REFERENCE.npy OUTPUT.npy...
//       the largest absolute difference of each output from the reference, and that relative to the
//       reference's largest magnitude
//   CoreMLPeerModel probe
//       the machine's single-precision FMA peak at this moment, on the executor's threads
//
// Bundles already in DIR are kept (their names say their configuration and the weights come from a
// fixed seed); the ONNX files and the input are written anew each time. bench/Platform/CoreML/
// peer_side_by_side.sh times them.

#include <CLI/CLI.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "bench/Platform/CoreML/FmaProbe.hpp"
#include "bench/Platform/CoreML/OnnxExport.hpp"
#include "bench/Platform/CoreML/SyntheticEncoder.hpp"
#include "tools/model-runner/Npy.hpp"

namespace {

namespace fs = std::filesystem;
using coreml::bench::EncoderConfig;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path ensureBundle(const fs::path& dir, const EncoderConfig& config) {
    const fs::path bundle = dir / coreml::bench::bundleName(config);
    if (fs::exists(bundle)) {
        std::printf("kept %s\n", bundle.c_str());
        return bundle;
    }
    const auto start = std::chrono::steady_clock::now();
    coreml::bench::writeSyntheticEncoder(config, bundle);
    ::malloc_trim(0);
    std::printf("wrote %s in %.1f s\n", bundle.c_str(), secondsSince(start));
    return bundle;
}

int write(const fs::path& dir, EncoderConfig config) {
    fs::create_directories(dir);
    config.weights = EncoderConfig::Weights::fp32;
    config.halfActivations = false;
    const fs::path fp32 = ensureBundle(dir, config);
    config.weights = EncoderConfig::Weights::fp16;
    config.halfActivations = true;
    ensureBundle(dir, config);

    auto start = std::chrono::steady_clock::now();
    coreml::bench::writeOnnxFromBundle(fp32, dir / "encoder.onnx");
    std::printf("wrote %s (+ .data, %.2f GB) in %.1f s\n", (dir / "encoder.onnx").c_str(),
                static_cast<double>(fs::file_size(dir / "encoder.onnx.data")) / 1e9, secondsSince(start));

    coreml::MLMultiArray input({1, config.melBins, config.frames}, coreml::MLMultiArrayDataType::Float32);
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::int64_t i = 0; i < input.count(); ++i) input.set(i, coreml::Number(static_cast<double>(normal(random))));
    modelrunner::writeNpy(dir / "input_mel.npy", input);
    std::printf("wrote %s\n", (dir / "input_mel.npy").c_str());
    return 0;
}

int compare(const fs::path& reference, const std::vector<fs::path>& outputs) {
    const auto expected = modelrunner::readNpy(reference);
    double largest = 0;
    for (std::int64_t i = 0; i < expected->count(); ++i)
        largest = std::max(largest, std::fabs(expected->get(i).doubleValue()));
    int status = 0;
    for (const auto& path : outputs) {
        const auto actual = modelrunner::readNpy(path);
        if (actual->count() != expected->count()) {
            std::printf("%s: %lld values, the reference has %lld\n", path.c_str(),
                        static_cast<long long>(actual->count()), static_cast<long long>(expected->count()));
            status = 1;
            continue;
        }
        double worst = 0;
        for (std::int64_t i = 0; i < actual->count(); ++i) {
            const double d = std::fabs(actual->get(i).doubleValue() - expected->get(i).doubleValue());
            worst = std::isnan(d) ? INFINITY : std::max(worst, d);
        }
        std::printf("%s: max abs error %.3e, relative to the reference's largest value (%.3g) %.3e\n", path.c_str(),
                    worst, largest, largest > 0 ? worst / largest : worst);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The synthetic encoder as bundles and ONNX, and the comparison of their outputs"};
    app.require_subcommand(1);
    EncoderConfig config;
    std::string dir;
    auto* writeCommand = app.add_subcommand("write", "Write the bundles, the ONNX model and an input window");
    writeCommand->add_option("dir", dir, "Folder of the artefacts")->required();
    writeCommand->add_option("--layers", config.layers, "Conformer layers")->check(CLI::PositiveNumber);
    writeCommand->add_option("--frames", config.frames, "Feature frames per window")->check(CLI::Range(16, 100000));
    std::string reference;
    std::vector<std::string> outputs;
    auto* compareCommand = app.add_subcommand("compare", "Compare outputs (.npy) with a reference output");
    compareCommand->add_option("reference", reference, "Reference output (.npy)")->required();
    compareCommand->add_option("outputs", outputs, "Outputs (.npy)")->required();
    auto* probeCommand = app.add_subcommand("probe", "Print the FMA peak of this moment");
    CLI11_PARSE(app, argc, argv);
    try {
        if (*writeCommand) return write(dir, config);
        if (*probeCommand) {
            const auto peak = coreml::bench::measureFmaPeak();
            std::printf("FMA peak %.0f GFLOP/s on %d threads (%d-bit vectors)\n", peak.gflops, peak.threads,
                        peak.vectorBits);
            return 0;
        }
        return compare(reference, std::vector<fs::path>(outputs.begin(), outputs.end()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CoreMLPeerModel: %s\n", e.what());
        return 1;
    }
}
