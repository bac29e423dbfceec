// How the machine itself scales, apart from how the chunk workers share one process: the same work
// run by one process alone and by several processes at once. Each process prepares first (tiny
// release, audio), then waits for a common start instant, so that the measured stretches overlap;
// it prints one line of its own processor time (user and system, every thread), wall time, page
// faults and context switches over the measured stretch only.
//
//   LongAudioScalingProbe transcribe SECONDS WORKERS RUNS [START_EPOCH_MS]
//       transcribes SECONDS of generated speech-like audio RUNS times on the disk-backed road with
//       WORKERS chunk workers (one process per quarter of ten minutes: SECONDS = 150).
//   LongAudioScalingProbe spin MILLIONS [START_EPOCH_MS]
//       a dependent chain of integer multiplies and adds, MILLIONS million steps, in registers only:
//       processor time per step against one process alone shows whether the clock drops when more
//       cores are busy.
//   LongAudioScalingProbe stream MEGABYTES PASSES [START_EPOCH_MS]
//       sums a buffer of MEGABYTES, PASSES times: the same against a shared memory bus and cache.
//
// bench/Sonaric/ASR/Batch/long-audio-scaling-probe.sh runs 1 and 4 of each side by side.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "bench/Sonaric/ASR/Batch/ToneBursts.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;

struct Usage {
    double userMs = 0;
    double systemMs = 0;
    long minorFaults = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

Usage usageNow() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime), ms(usage.ru_stime), usage.ru_minflt, usage.ru_nvcsw, usage.ru_nivcsw};
}

void waitUntil(std::optional<std::int64_t> epochMs) {
    if (!epochMs) return;
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(*epochMs));
    std::this_thread::sleep_until(at);
}

std::optional<std::int64_t> startArgument(int argc, char** argv, int at) {
    if (argc > at) return std::atoll(argv[at]);
    return std::nullopt;
}

// Runs `work` after the start instant and prints what it cost; `units` and `unit` name what one
// figure per unit is given for.
template <typename Work>
void measure(const char* mode, std::optional<std::int64_t> start, double units, const char* unit, Work&& work) {
    waitUntil(start);
    const Usage before = usageNow();
    const auto started = std::chrono::steady_clock::now();
    work();
    const double wallMs = benchsupport::secondsSince(started) * 1e3;
    const Usage after = usageNow();
    const double cpuMs = (after.userMs - before.userMs) + (after.systemMs - before.systemMs);
    std::printf(
        "%s pid=%d cpu_ms=%.1f user_ms=%.1f sys_ms=%.1f wall_ms=%.1f cpu_per_%s=%.4f minflt=%ld nvcsw=%ld nivcsw=%ld\n",
        mode, static_cast<int>(::getpid()), cpuMs, after.userMs - before.userMs, after.systemMs - before.systemMs,
        wallMs, unit, cpuMs / units, after.minorFaults - before.minorFaults,
        after.voluntarySwitches - before.voluntarySwitches, after.involuntarySwitches - before.involuntarySwitches);
    std::fflush(stdout);
}

int transcribe(int argc, char** argv) {
    if (argc < 5) return 2;
    const double seconds = std::atof(argv[2]);
    const std::int64_t workers = std::atoll(argv[3]);
    const int runs = std::atoi(argv[4]);
    if (!(seconds > 0) || workers < 1 || runs < 1) return 2;
    AppLogger::setMirrorsToConsole(false);
    const fs::path root = fs::temp_directory_path() / ("sonaric-scaling-probe-" + std::to_string(::getpid()));
    const fs::path folder = root / "parakeet-zarin";
    asrtest::writeTinyRelease(folder, AsrModelVersion::zarin);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const AsrModels models = AsrModels::loadLocal(folder, AsrModelVersion::zarin, configuration);
    // The same tone bursts as the long-audio benchmark.
    const std::vector<float> samples = asrbench::toneBursts(static_cast<std::size_t>(seconds * 16000));
    const fs::path audio = root / "audio.wav";
    sonaric::testing::writeWav(audio, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    AsrManager manager(config, models);
    {  // one run before the start, as the benchmark's first iteration follows its warm-up
        auto state = TdtDecoderState::make(2);
        (void)manager.transcribeDiskBacked(audio, state);
    }
    std::size_t tokens = 0;
    measure("transcribe", startArgument(argc, argv, 5), seconds / 60.0 * runs, "audio_minute", [&] {
        for (int r = 0; r < runs; ++r) {
            auto state = TdtDecoderState::make(2);
            const ASRResult result = manager.transcribeDiskBacked(audio, state);
            tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        }
    });
    std::printf("tokens=%zu\n", tokens);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

int spin(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::int64_t millions = std::atoll(argv[2]);
    if (millions < 1) return 2;
    volatile std::uint64_t sink = 0;
    measure("spin", startArgument(argc, argv, 3), static_cast<double>(millions), "million_steps", [&] {
        std::uint64_t x = 88172645463325252ull;
        for (std::int64_t i = 0; i < millions * 1000000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
        sink = x;
    });
    return sink == 1 ? 1 : 0;
}

int stream(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::int64_t megabytes = std::atoll(argv[2]);
    const int passes = std::atoi(argv[3]);
    if (megabytes < 1 || passes < 1) return 2;
    std::vector<std::uint64_t> buffer(static_cast<std::size_t>(megabytes) << 17, 1);
    volatile std::uint64_t sink = 0;
    measure("stream", startArgument(argc, argv, 4), static_cast<double>(megabytes * passes), "megabyte", [&] {
        std::uint64_t sum = 0;
        for (int p = 0; p < passes; ++p)
            for (const std::uint64_t v : buffer) sum += v;
        sink = sum;
    });
    return sink == 1 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int status = 2;
    if (mode == "transcribe") status = transcribe(argc, argv);
    if (mode == "spin") status = spin(argc, argv);
    if (mode == "stream") status = stream(argc, argv);
    if (status == 2)
        std::fprintf(stderr,
                     "usage: %s transcribe SECONDS WORKERS RUNS [START_EPOCH_MS] | spin MILLIONS [START_EPOCH_MS] | "
                     "stream MEGABYTES PASSES [START_EPOCH_MS]\n",
                     argv[0]);
    return status;
}
