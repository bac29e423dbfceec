// Ten minutes of generated speech-like audio (tone bursts with pauses) through the disk-backed
// long-audio road of a tiny real release, with 1 and 4 chunk workers. Reports the wall time per
// transcription and the process's peak resident memory, which must stay flat in the length of the
// audio. Target: 4 workers at least 2.5x faster than 1 on 4 cores. Run with the executor limited to
// one thread per prediction:
//   SONARIC_COREML_THREADS=1 build/release/bench/Sonaric/ASR/Batch/LongAudioBench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <vector>

#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;

struct Fixture {
    fs::path root;
    fs::path audio;
    std::optional<AsrModels> models;
};

const Fixture& fixture() {
    static const Fixture made = [] {
        AppLogger::setMirrorsToConsole(false);
        Fixture f;
        f.root = fs::temp_directory_path() / ("sonaric-long-audio-bench-" + std::to_string(::getpid()));
        const fs::path folder = f.root / "parakeet-zarin";
        asrtest::writeTinyRelease(folder, AsrModelVersion::zarin);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        f.models = AsrModels::loadLocal(folder, AsrModelVersion::zarin, configuration);
        // 600 s: a 0.5-amplitude tone for 0.6 s in every second, silence in between.
        std::vector<float> samples(600 * 16000, 0.0f);
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (i % 16000 < 9600) samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
        f.audio = f.root / "ten-minutes.wav";
        sonaric::testing::writeWav(f.audio, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        return f;
    }();
    return made;
}

void BM_LongAudioDiskBacked(benchmark::State& state) {
    const Fixture& f = fixture();
    ASRConfig config;
    config.parallelChunkConcurrency = state.range(0);
    AsrManager manager(config, *f.models);
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribeDiskBacked(f.audio, decoderState);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["peakRSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LongAudioDiskBacked)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("sonaric-long-audio-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}
