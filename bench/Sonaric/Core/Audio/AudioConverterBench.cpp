// Converts a long 44.1 kHz stereo recording to 16 kHz mono floats with the converter's whole-file
// conversion and with the ffmpeg program (the same conversion to a raw float file), and prints both
// times and the peak memory of each.
//
//   AudioConverterBench [--minutes 60] [--runs 3]
//   AudioConverterBench --convert INPUT OUTPUT
//
// The first form generates its input with ffmpeg in a private temporary directory and removes it at
// the end. Our time includes writing the samples to a raw file, as ffmpeg does; our peak is the
// growth of this process's peak resident set during the conversion (reset before each run), and
// ffmpeg's is its whole process's peak. The second form converts one file and writes its samples
// raw (32-bit float, little-endian), for timing the whole process from outside (/usr/bin/time -v).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConversionBenchSupport.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"

using namespace sonaric::bench;

namespace {

std::size_t convert(const std::filesystem::path& input, const std::filesystem::path& output) {
    const sonaric::AudioConverter converter;
    const auto samples = converter.resampleAudioFile(input);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!file) throw std::runtime_error("could not write " + output.string());
    return samples.size();
}

}  // namespace

int main(int argc, char** argv) {
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::warning);
    if (argc == 4 && std::string(argv[1]) == "--convert") {
        try {
            convert(argv[2], argv[3]);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    int minutes = 60;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") minutes = std::atoi(argv[i + 1]);
        if (option == "--runs") runs = std::atoi(argv[i + 1]);
    }
    if (minutes < 1 || runs < 1) {
        std::fprintf(stderr, "usage: AudioConverterBench [--minutes M] [--runs R] | --convert INPUT OUTPUT\n");
        return 2;
    }

    char pattern[] = "/tmp/sonaric-converter-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    const auto input = dir / "input.wav";
    const auto ourOutput = dir / "ours.raw";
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
    std::size_t samples = 0;
    for (int r = 0; r < runs; ++r) {
        resetPeak();
        const long before = statusKilobytes("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        samples = convert(input, ourOutput);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ourPeak = std::max(ourPeak, statusKilobytes("VmHWM:") - before);
        std::filesystem::remove(ourOutput);

        const auto ffmpegStart = std::chrono::steady_clock::now();
        const auto child = run(ffmpegConversion(input, ffmpegOutput));
        theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - ffmpegStart).count());
        theirPeak = std::max(theirPeak, child.peakKilobytes);
        std::filesystem::remove(ffmpegOutput);
    }
    std::printf("Samples out: %zu (exactly %lld expected)\n", samples, static_cast<long long>(minutes) * 60 * 16000);
    std::printf("whole-file conversion: median %.3f s, best %.3f s, peak memory growth %.1f MB\n", median(ours),
                *std::min_element(ours.begin(), ours.end()), static_cast<double>(ourPeak) / 1024.0);
    std::printf("ffmpeg program:        median %.3f s, best %.3f s, peak memory (whole process) %.1f MB\n",
                median(theirs), *std::min_element(theirs.begin(), theirs.end()),
                static_cast<double>(theirPeak) / 1024.0);
    std::printf("ratio (median): %.2f\n", median(ours) / median(theirs));
    std::filesystem::remove_all(dir);
    return samples == static_cast<std::size_t>(minutes) * 60 * 16000 ? 0 : 1;
}
