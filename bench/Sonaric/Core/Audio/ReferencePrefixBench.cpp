// Loads a voice-cloning reference (24 kHz mono, the first ten seconds) from a long 44.1 kHz stereo
// recording, once through the whole-file conversion and once reading only the first seconds, and
// prints each one's time and peak memory. A reference that takes as long to load as the recording
// is long shows the whole file being read.
//
//   ReferencePrefixBench [--minutes 60] [--runs 3]
//
// The input is generated with ffmpeg in a private temporary directory, removed at the end. The peak
// is the growth of this process's peak resident set during the load (reset before each run).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "ConversionBenchSupport.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"

using namespace sonaric::bench;

namespace {

constexpr double referenceSeconds = 10.0;

void time(const char* name, int runs, const std::function<std::size_t()>& load) {
    std::vector<double> seconds;
    long peak = 0;
    std::size_t samples = 0;
    for (int run = 0; run < runs; ++run) {
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        samples = load();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, statusKilobytes("VmHWM:") - before);
    }
    std::printf("%-22s median %8.3f s, peak growth %8ld KB, %zu samples\n", name, median(seconds), peak, samples);
}

}  // namespace

int main(int argc, char** argv) {
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::warning);
    const Options options = parseOptions(argc, argv);
    BenchInput input;
    if (!input.generate(options.minutes)) return 1;
    const sonaric::AudioConverter converter(24000.0);
    time("first seconds only", options.runs,
         [&] { return converter.resampleAudioFilePrefix(input.input(), referenceSeconds).samples.size(); });
    time("whole file, then cut", options.runs, [&] {
        auto samples = converter.resampleAudioFile(input.input());
        samples.resize(std::min<std::size_t>(samples.size(), static_cast<std::size_t>(referenceSeconds * 24000)));
        return samples.size();
    });
    return 0;
}
