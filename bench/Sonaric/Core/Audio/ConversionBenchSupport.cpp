#include "ConversionBenchSupport.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace sonaric::bench {

ChildResult run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool generateStereoInput(const std::filesystem::path& path, int minutes) {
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

}  // namespace sonaric::bench
