#pragma once
// What the audio conversion benchmarks share: child programs with their peak memory, this
// process's peak, medians, and the long input recording they convert.

#include <filesystem>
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

}  // namespace sonaric::bench
