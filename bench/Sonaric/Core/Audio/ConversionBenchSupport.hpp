#pragma once
// What the audio conversion benchmarks share: child programs with their peak memory, this
// process's peak, medians, and the long input recording they convert.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonaric::bench {

struct ChildResult {
    int status = -1;
    long peakKilobytes = 0;
};

// Runs a program (looked up on PATH, no shell) and waits for it.
ChildResult run(const std::vector<std::string>& arguments);
// A field of /proc/self/status in kilobytes ("VmHWM:", "VmRSS:").
long statusKilobytes(const char* field);
// Starts this process's peak resident set afresh.
void resetPeak();
double median(std::vector<double> values);
// `minutes` of 44.1 kHz stereo 16-bit audio (a tone on the left, pink noise on the right) made
// with the ffmpeg program. False when ffmpeg fails.
bool generateStereoInput(const std::filesystem::path& path, int minutes);
// The same conversion with the ffmpeg program: 16 kHz mono 32-bit float, raw.
std::vector<std::string> ffmpegConversion(const std::filesystem::path& input, const std::filesystem::path& output);

// --minutes M (default 60) and --runs R (default 3) from the command line.
struct Options {
    int minutes = 60;
    int runs = 3;
};
Options parseOptions(int argc, char** argv, int first = 1);

// A private temporary directory holding the generated input, removed with everything in it.
class BenchInput {
public:
    BenchInput();
    ~BenchInput();
    BenchInput(const BenchInput&) = delete;
    BenchInput& operator=(const BenchInput&) = delete;
    // Generates `minutes` of input and prints its size; false when that fails.
    bool generate(int minutes);
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path input() const { return directory_ / "input.wav"; }

private:
    std::filesystem::path directory_;
};

// Runs `ours` (a conversion of the input in this process) and the ffmpeg program's conversion in
// turn, `runs` times, and prints the median and best times, each side's peak memory and the ratio
// of the medians, `ourName` naming our side.
void compareWithFFmpeg(const BenchInput& input, int runs, const char* ourName, const std::function<void()>& ours);

}  // namespace sonaric::bench
