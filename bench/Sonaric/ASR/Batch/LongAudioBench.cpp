// Ten minutes of generated speech-like audio (tone bursts with pauses) through the disk-backed
// long-audio road of a tiny real release, with 1 and 4 chunk workers. Reports the wall time per
// transcription, the processor time of the whole process per transcription (every thread: the CPU
// column of the table is the calling thread's only, which waits while the workers decode), the
// cores kept busy, the page faults and context switches of the process per transcription, and the
// growth of the process's peak resident memory over what it held before the transcriptions, which
// must stay flat in the length of the audio (a 40-minute recording is run for that); then the
// speed-up of 4 workers over 1 in this run. Target: 4 workers at least 3x faster than 1 on an idle
// machine. The first transcription of each worker count also pays for what a process does once
// (the chunk workers' first predictions on their threads, their window buffers): it is reported
// apart as well (first_ms), beside the mean of the others (warm_ms), and the speed-up is printed
// for both, with the first's processor time (first_cpu_ms: on a busy machine it moves far less than
// the wall time does). Run with the executor limited to one thread per prediction:
//   SONARIC_COREML_THREADS=1 build/release/bench/Sonaric/ASR/Batch/LongAudioBench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "bench/Sonaric/ASR/Batch/ToneBursts.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;

struct Fixture {
    fs::path root;
    std::optional<AsrModels> models;
    std::map<std::int64_t, fs::path> audio;  // by minutes
};

Fixture& fixture() {
    static Fixture made = [] {
        AppLogger::setMirrorsToConsole(false);
        Fixture f;
        f.root = fs::temp_directory_path() / ("sonaric-long-audio-bench-" + std::to_string(::getpid()));
        const fs::path folder = f.root / "parakeet-zarin";
        asrtest::writeTinyRelease(folder, AsrModelVersion::zarin);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        f.models = AsrModels::loadLocal(folder, AsrModelVersion::zarin, configuration);
        return f;
    }();
    return made;
}

// The tone bursts (ToneBursts.hpp), written once per length.
const fs::path& audioOf(std::int64_t minutes) {
    Fixture& f = fixture();
    auto found = f.audio.find(minutes);
    if (found != f.audio.end()) return found->second;
    const std::vector<float> samples = asrbench::toneBursts(static_cast<std::size_t>(minutes * 60 * 16000));
    const fs::path file = f.root / (std::to_string(minutes) + "-minutes.wav");
    sonaric::testing::writeWav(file, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
    return f.audio.emplace(minutes, file).first->second;
}

double residentMiB() {
    return benchsupport::statusKiB("self", "VmRSS:") / 1024.0;
}

// Context switches of the whole process, voluntary (a wait) and not (preempted): each costs both
// sides of a hand-off between threads far more than the hand-off itself.
long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Mean wall seconds of one transcription, by worker count, for the speed-up printed at the end: of
// every transcription, and of those after the first.
struct Walls {
    double all = 0;
    double warm = 0;
};
std::map<std::int64_t, Walls>& wallByWorkers() {
    static std::map<std::int64_t, Walls> walls;
    return walls;
}

void BM_LongAudioDiskBacked(benchmark::State& state) {
    const Fixture& f = fixture();
    const fs::path& audio = audioOf(state.range(1));
    ASRConfig config;
    config.parallelChunkConcurrency = state.range(0);
    AsrManager manager(config, *f.models);
    std::size_t tokens = 0;
    double wall = 0;
    double processor = 0;
    long faults = 0;
    long switches = 0;
    double first = 0;
    double firstProcessor = 0;
    benchsupport::resetPeakResidentMemory();
    const double residentBefore = residentMiB();
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        const double processorBefore = benchsupport::processorSeconds();
        const long faultsBefore = benchsupport::minorPageFaults();
        const long switchesBefore = contextSwitches();
        const auto started = std::chrono::steady_clock::now();
        const ASRResult result = manager.transcribeDiskBacked(audio, decoderState);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double used = benchsupport::processorSeconds() - processorBefore;
        if (wall == 0) {
            first = took;
            firstProcessor = used;
        }
        wall += took;
        processor += used;
        faults += benchsupport::minorPageFaults() - faultsBefore;
        switches += contextSwitches() - switchesBefore;
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["process_cpu_ms"] = processor / runs * 1000.0;
    state.counters["cores_busy"] = wall > 0 ? processor / wall : 0.0;
    state.counters["page_faults"] = static_cast<double>(faults) / runs;
    state.counters["switches"] = static_cast<double>(switches) / runs;
    state.counters["peak_growth_MB"] = benchsupport::peakResidentMiB() - residentBefore;
    const double warm = runs > 1 ? (wall - first) / (runs - 1) : wall;
    state.counters["first_ms"] = first * 1000.0;
    state.counters["first_cpu_ms"] = firstProcessor * 1000.0;
    state.counters["warm_ms"] = warm * 1000.0;
    if (state.range(1) == 10) wallByWorkers()[state.range(0)] = {wall / runs, warm};
}
// The conversion alone, from the call to the file's last sample and back to no file: what the chunk
// workers of a long recording wait for at most, and what the end of a run costs to give back.
void BM_DiskBackedConversion(benchmark::State& state) {
    const fs::path& audio = audioOf(state.range(0));
    const AudioSourceFactory factory;
    double wall = 0;
    double processor = 0;
    std::int64_t samples = 0;
    for (auto _ : state) {
        const double processorBefore = benchsupport::processorSeconds();
        const auto started = std::chrono::steady_clock::now();
        {
            const DiskBackedAudioSampleSource source = factory.startDiskBackedSource(audio, 16000);
            samples = source.sampleCount();
            source.cleanup();
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        processor += benchsupport::processorSeconds() - processorBefore;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["process_cpu_ms"] = processor / runs * 1000.0;
    state.counters["cores_busy"] = wall > 0 ? processor / wall : 0.0;
}
BENCHMARK(BM_DiskBackedConversion)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same conversion of a recording that has to be resampled and mixed down: 10 minutes of 44.1 kHz
// stereo 16-bit PCM (the form of most recordings), the converter's road rather than the copy's.
void BM_DiskBackedResampling(benchmark::State& state) {
    const fs::path file = fixture().root / "10-minutes-44k-stereo.wav";
    if (!fs::exists(file)) {
        const std::vector<float> mono = asrbench::toneBursts(static_cast<std::size_t>(10 * 60 * 44100));
        std::vector<float> stereo(mono.size() * 2);
        for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
        sonaric::testing::writeWav(file, stereo, 2, 44100, sonaric::testing::WavSampleType::int16);
    }
    const AudioSourceFactory factory;
    double processor = 0;
    for (auto _ : state) {
        const double processorBefore = benchsupport::processorSeconds();
        {
            const DiskBackedAudioSampleSource source = factory.startDiskBackedSource(file, 16000);
            benchmark::DoNotOptimize(source.sampleCount());
            source.cleanup();
        }
        processor += benchsupport::processorSeconds() - processorBefore;
    }
    state.counters["process_cpu_ms"] = processor / static_cast<double>(state.iterations()) * 1000.0;
}
BENCHMARK(BM_DiskBackedResampling)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Opening the recording, the first step of every transcription of a file and all of it serial: 10
// minutes stored as 32-bit float (as above) and as 16-bit PCM (the most common WAV file, which the
// WAV demuxer probes for compressed audio stored as PCM).
void BM_OpenAudioFile(benchmark::State& state) {
    const bool int16 = state.range(0) == 16;
    const fs::path file = int16 ? fixture().root / "10-minutes-int16.wav" : audioOf(10);
    if (int16 && !fs::exists(file))
        sonaric::testing::writeWav(file, asrbench::toneBursts(10 * 60 * 16000), 1, 16000,
                                   sonaric::testing::WavSampleType::int16);
    double processor = 0;
    for (auto _ : state) {
        const double processorBefore = benchsupport::processorSeconds();
        const platform::AudioFile opened(file);
        benchmark::DoNotOptimize(opened.length());
        processor += benchsupport::processorSeconds() - processorBefore;
    }
    state.counters["process_cpu_ms"] = processor / static_cast<double>(state.iterations()) * 1000.0;
}
BENCHMARK(BM_OpenAudioFile)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The vocabulary tables the chunk merges use (word starts, case variants), for the release's
// vocabulary of 8192 pieces: made once per manager and vocabulary, on a task of their own beside
// the first long transcription's chunk workers, which they must not outlast.
void BM_ChunkMergeTables(benchmark::State& state) {
    const TokenVocabulary& vocabulary = fixture().models->vocabulary();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ChunkProcessor::wordStartTokenIds(vocabulary));
        benchmark::DoNotOptimize(ChunkProcessor::caseInsensitivePieceGroups(vocabulary));
    }
    state.counters["pieces"] = static_cast<double>(vocabulary.size());
}
BENCHMARK(BM_ChunkMergeTables)->Unit(benchmark::kMillisecond);

// {workers, minutes}
BENCHMARK(BM_LongAudioDiskBacked)
    ->Args({1, 10})
    ->Args({4, 10})
    ->Args({4, 40})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& walls = wallByWorkers();
    if (walls.contains(1) && walls.contains(4) && walls.at(4).all > 0 && walls.at(4).warm > 0)
        std::printf(
            "4 workers are %.2fx one worker (wall per transcription of 10 minutes), %.2fx after the first "
            "transcription; load %s\n",
            walls.at(1).all / walls.at(4).all, walls.at(1).warm / walls.at(4).warm,
            benchsupport::loadAverage().c_str());
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("sonaric-long-audio-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}
