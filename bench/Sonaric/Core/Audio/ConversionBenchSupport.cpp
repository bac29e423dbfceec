/*
 * Implements the shared helpers of the conversion benchmarks. Child programs are started with
 * posix_spawnp and reaped with wait4, which yields their peak resident set, while this process's
 * own peak is reset and read through benchsupport. BenchInput owns a mkdtemp directory, generate
 * fills it with input made by ffmpeg, and the destructor deletes it. compareWithFFmpeg alternates
 * the in-process conversion with an ffmpeg run on each pass, then prints the median and best
 * times, the peaks and the ratio.
 */
#include "ConversionBenchSupport.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bench/Support/ProcessMeasures.hpp"

// Passed to the child so that it inherits this process's environment, including the PATH used for
// lookup.
extern char** environ;

namespace sonaric::bench {

ChildResult run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // If the spawn fails, the default ChildResult is returned: status -1 and peak 0.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A child that did not exit normally, for example one killed by a signal, gets status -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

long statusKilobytes(const char* field) {
    return static_cast<long>(benchsupport::statusKiB("self", field));
}

void resetPeak() {
    benchsupport::resetPeakResidentMemory();
}

// The values are taken by copy, so sorting leaves the caller's order alone. For an even count this
// picks the upper middle, so four values give index 2. Callers rely on runs being at least 1, so
// the vector is never empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool generateStereoInput(const std::filesystem::path& path, int minutes) {
    // The duration in seconds, so 60 minutes becomes "3600".
    const std::string seconds = std::to_string(minutes * 60);
    return run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100:duration=" + seconds, "-f", "lavfi", "-i",
                "anoisesrc=color=pink:sample_rate=44100:amplitude=0.2:duration=" + seconds, "-filter_complex",
                "[0:a][1:a]join=inputs=2:channel_layout=stereo", "-c:a", "pcm_s16le", path.string()})
               .status == 0;
}

std::vector<std::string> ffmpegConversion(const std::filesystem::path& input, const std::filesystem::path& output) {
    return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",    "-i",           input.string(),
            "-ac",    "1",        "-ar",          "16000",     "-f",    "f32le", output.string()};
}

Options parseOptions(int argc, char** argv, int first) {
    Options options;
    // Arguments are read in pairs, so an unrecognised flag also skips the word after it, and a
    // final flag with no value is ignored.
    for (int i = first; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") options.minutes = std::atoi(argv[i + 1]);
        if (option == "--runs") options.runs = std::atoi(argv[i + 1]);
    }
    // atoi returns 0 for text that is not a number, and that 0, like any negative value, is raised
    // to 1 here.
    options.minutes = std::max(options.minutes, 1);
    options.runs = std::max(options.runs, 1);
    return options;
}

BenchInput::BenchInput() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/sonaric-audio-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
}

BenchInput::~BenchInput() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

bool BenchInput::generate(int minutes) {
    std::printf("Generating %d min of 44.1 kHz stereo int16 ...\n", minutes);
    if (!generateStereoInput(input(), minutes)) {
        std::fprintf(stderr, "ffmpeg could not generate the input\n");
        return false;
    }
    // The size is printed in decimal megabytes.
    std::printf("Input: %.1f MB\n", static_cast<double>(std::filesystem::file_size(input())) / 1e6);
    return true;
}

void compareWithFFmpeg(const BenchInput& input, int runs, const char* ourName, const std::function<void()>& ours) {
    const auto ffmpegOutput = input.directory() / "ffmpeg.raw";
    std::vector<double> ourTimes;
    std::vector<double> theirTimes;
    long ourPeak = 0;
    long theirPeak = 0;
    for (int r = 0; r < runs; ++r) {
        // The peak is reset before the baseline is read, so the growth measured belongs to this
        // run alone.
        resetPeak();
        const long before = statusKilobytes("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        ours();
        ourTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ourPeak = std::max(ourPeak, statusKilobytes("VmHWM:") - before);

        const auto ffmpegStart = std::chrono::steady_clock::now();
        const auto child = run(ffmpegConversion(input.input(), ffmpegOutput));
        theirTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - ffmpegStart).count());
        theirPeak = std::max(theirPeak, child.peakKilobytes);
        // Deleting ffmpeg's output after each run means every run starts from the same state on
        // disk.
        std::filesystem::remove(ffmpegOutput);
    }
    std::printf("%s: median %.3f s, best %.3f s, peak memory growth %.1f MB\n", ourName, median(ourTimes),
                *std::min_element(ourTimes.begin(), ourTimes.end()), static_cast<double>(ourPeak) / 1024.0);
    std::printf("ffmpeg program: median %.3f s, best %.3f s, peak memory (whole process) %.1f MB\n", median(theirTimes),
                *std::min_element(theirTimes.begin(), theirTimes.end()), static_cast<double>(theirPeak) / 1024.0);
    // A ratio above 1 means our conversion was slower than the ffmpeg program.
    std::printf("ratio (median): %.2f\n", median(ourTimes) / median(theirTimes));
}

}  // namespace sonaric::bench
