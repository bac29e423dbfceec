// Converts a long 44.1 kHz stereo recording to 16 kHz mono floats through the disk-backed path and
// through the ffmpeg program (the same conversion to a raw float file), and prints both times and
// the peak memory of each.
//
//   DiskBackedConversionBench [--minutes 60] [--runs 3]
//
// The input is generated with ffmpeg in a private temporary directory and removed at the end. Our
// peak is the growth of this process's peak resident set during the conversion (reset before each
// run); ffmpeg's is its whole process's peak.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ConversionBenchSupport.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"

using namespace sonaric::bench;

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::warning);
    BenchInput input;
    // The disk-backed source's temporary files go to the same private directory.
    ::setenv("TMPDIR", input.directory().c_str(), 1);
    if (!input.generate(options.minutes)) return 1;

    std::int64_t samples = 0;
    const sonaric::AudioSourceFactory factory;
    compareWithFFmpeg(input, options.runs, "disk-backed source", [&] {
        auto result = factory.makeDiskBackedSource(input.input(), 16000);
        samples = result.source.sampleCount();
        result.source.cleanup();
    });
    std::printf("Samples out: %lld (expected about %lld)\n", static_cast<long long>(samples),
                static_cast<long long>(options.minutes) * 60 * 16000);
    return 0;
}
