// Converts a long 44.1 kHz stereo recording to 16 kHz mono floats through the disk-backed path and
// through the ffmpeg program (the same conversion to a raw float file), and prints both times and
// the peak memory of each.
//
//   DiskBackedConversionBench [--minutes 60] [--runs 3]
//
// The input is generated with ffmpeg in a private temporary directory and removed at the end. Our
// peak is the growth of this process's peak resident set during the conversion (reset before each
// run); ffmpeg's is its whole process's peak.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ConversionBenchSupport.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"

using namespace sonaric::bench;

int main(int argc, char** argv) {
    int minutes = 60;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") minutes = std::atoi(argv[i + 1]);
        if (option == "--runs") runs = std::atoi(argv[i + 1]);
    }
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::warning);

    char pattern[] = "/tmp/sonaric-audio-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto input = dir / "input.wav";
    const auto ffmpegOutput = dir / "ffmpeg.raw";

    std::printf("Generating %d min of 44.1 kHz stereo int16 ...\n", minutes);
    if (!generateStereoInput(input, minutes)) {
        std::fprintf(stderr, "ffmpeg could not generate the input\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::printf("Input: %.1f MB\n", static_cast<double>(std::filesystem::file_size(input)) / 1e6);

    std::vector<double> ours;
    std::vector<double> theirs;
    long ourPeak = 0;
    long theirPeak = 0;
    std::int64_t samples = 0;
    const sonaric::AudioSourceFactory factory;
    for (int r = 0; r < runs; ++r) {
        resetPeak();
        const long before = statusKilobytes("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        auto result = factory.makeDiskBackedSource(input, 16000);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ourPeak = std::max(ourPeak, statusKilobytes("VmHWM:") - before);
        samples = result.source.sampleCount();
        result.source.cleanup();

        const auto ffmpegStart = std::chrono::steady_clock::now();
        const auto child = run(ffmpegConversion(input, ffmpegOutput));
        theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - ffmpegStart).count());
        theirPeak = std::max(theirPeak, child.peakKilobytes);
        std::filesystem::remove(ffmpegOutput);
    }
    std::printf("Samples out: %lld (expected about %lld)\n", static_cast<long long>(samples),
                static_cast<long long>(minutes) * 60 * 16000);
    std::printf("disk-backed source: median %.3f s, best %.3f s, peak memory growth %.1f MB\n", median(ours),
                *std::min_element(ours.begin(), ours.end()), static_cast<double>(ourPeak) / 1024.0);
    std::printf("ffmpeg program:     median %.3f s, best %.3f s, peak memory (whole process) %.1f MB\n", median(theirs),
                *std::min_element(theirs.begin(), theirs.end()), static_cast<double>(theirPeak) / 1024.0);
    std::printf("ratio (median): %.2f\n", median(ours) / median(theirs));
    std::filesystem::remove_all(dir);
    return 0;
}
