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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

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
    const Options options = parseOptions(argc, argv);
    BenchInput input;
    if (!input.generate(options.minutes)) return 1;
    std::size_t samples = 0;
    compareWithFFmpeg(input, options.runs, "whole-file conversion",
                      [&] { samples = convert(input.input(), input.directory() / "ours.raw"); });
    const auto expected = static_cast<std::size_t>(options.minutes) * 60 * 16000;
    std::printf("Samples out: %zu (exactly %zu expected)\n", samples, expected);
    return samples == expected ? 0 : 1;
}
