// The greedy decode loop on trivial bundles of the tiny test release (a predictor and a joint of a
// few operations each), so that what is measured is the loop's own cost: one joint prediction and
// its bookkeeping per encoder frame, plus a predictor step per token. Target: under 20 µs per
// encoder frame on one core (the executor is limited to one thread). Run with the release preset:
//   build/release/bench/Sonaric/ASR/Batch/TdtDecodeLoopBench

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/Batch/TdtDecoder.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

namespace {

namespace fs = std::filesystem;
using sonaric::AsrModelVersion;

constexpr std::int64_t frames = 188, hidden = 1024;

struct Models {
    std::shared_ptr<coreml::MLModel> decoder, joint;
};

const Models& models() {
    static const Models loaded = [] {
        const fs::path folder = fs::temp_directory_path() / ("sonaric-decode-bench-" + std::to_string(::getpid()));
        asrtest::writeTinyBundle(folder, "Decoder.mlmodelc", AsrModelVersion::zarin);
        asrtest::writeTinyBundle(folder, "JointDecisionv3.mlmodelc", AsrModelVersion::zarin);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        Models m{coreml::MLModel::load(folder / "Decoder.mlmodelc", configuration),
                 coreml::MLModel::load(folder / "JointDecisionv3.mlmodelc", configuration)};
        fs::remove_all(folder);
        return m;
    }();
    return loaded;
}

// An encoder output [1, 188, 1024] whose frames are loud (a token) every `period` frames, quiet
// (a blank) otherwise; period 0 is all quiet.
std::shared_ptr<coreml::MLMultiArray> encoderOutput(std::int64_t period) {
    auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, frames, hidden},
                                                        coreml::MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(array->dataPointer());
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t h = 0; h < hidden; ++h) data[t * hidden + h] = (period > 0 && t % period == 0) ? 0.5f : 0.0f;
    return array;
}

void BM_DecodeWindow(benchmark::State& state) {
    const auto& [decoder, joint] = models();
    const auto encoder = encoderOutput(state.range(0));
    const sonaric::TdtDecoderV3 decoderValue{sonaric::ASRConfig()};
    sonaric::TdtDecodeArguments arguments;
    arguments.isLastChunk = true;
    std::size_t tokens = 0;
    for (auto _ : state) {
        sonaric::TdtDecoderState decoderState(2);
        const auto hypothesis = decoderValue.decode(encoder, frames, frames, *decoder, *joint, decoderState, arguments);
        tokens = hypothesis.ySequence.size();
        benchmark::DoNotOptimize(hypothesis.score);
    }
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(std::to_string(tokens) + " tokens in " + std::to_string(frames) + " frames");
}
BENCHMARK(BM_DecodeWindow)->Arg(0)->Arg(8)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("SONARIC_COREML_THREADS", "1", 0);  // one core, as the target is stated
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
