#pragma once
// What the long-recording benchmarks share: their "--minutes M --runs N" options, the processor time of
// the whole process (every thread), its page faults and a probe of what one costs, wall seconds since an
// instant, the machine's load average, a reset of the peak resident memory with a reader for the peak
// that follows, the processor time and peak memory of another process (a service), and a deterministic
// noise source that makes a recording piece by piece.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace benchsupport {

struct RecordingRuns {
    double minutes = 60;
    int runs = 1;
};

inline RecordingRuns parseRecordingRuns(int argc, char** argv) {
    RecordingRuns options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0) options.minutes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::atoi(argv[i + 1]);
    }
    return options;
}

inline double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Page faults the process has taken (pages first touched, or given back and touched again).
inline long minorPageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cost of the page faults that first touch fresh anonymous memory, on this thread: microseconds
// per 4 KB page (or per 2 MB page with `hugePages`, where the system grants them), over `bytes`.
// A start that lays out or reads in hundreds of MB meets thousands of them; on a virtual machine whose
// host backs the guest's memory lazily one can cost ten times what it does on bare metal, and the
// start's figures are then the host's as much as the program's. 0 when the memory cannot be had.
inline double pageFaultMicroseconds(bool hugePages, std::size_t bytes = std::size_t{256} << 20) {
    const std::size_t page = hugePages ? std::size_t{2} << 20 : 4096;
    void* block = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return 0.0;
    // Aligned to the page size asked for, so that every touch below meets a page of its own.
    auto* start = reinterpret_cast<volatile char*>((reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page);
    ::madvise(const_cast<char*>(start), bytes, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const auto begin = std::chrono::steady_clock::now();
    std::size_t touched = 0;
    for (std::size_t at = 0; at < bytes; at += page, ++touched) start[at] = 1;
    const double seconds = secondsSince(begin);
    ::munmap(block, bytes + page);
    return touched ? seconds * 1e6 / static_cast<double>(touched) : 0.0;
}

// A report of the kernel's (/proc) read whole and bounded; empty when the process it is about is gone.
inline std::string kernelReport(const std::filesystem::path& path) {
    try {
        return platform::FileIO::readKernelReport(path, platform::FileIO::kKernelReportBytes);
    } catch (const platform::PlatformError&) {
        return {};
    }
}

// "1.02 0.87 0.66": the run queue's averages over 1, 5 and 15 minutes (other work lowers every figure).
inline std::string loadAverage() {
    std::istringstream in(kernelReport("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Makes the kernel's peak resident size start again from the current one.
inline void resetPeakResidentMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A memory field of /proc/<process>/status in KiB ("VmHWM:" the peak resident memory, "VmRSS:" the
// current one, "RssAnon:", "RssFile:"); `process` is "self" or a process id. 0 when the process is
// gone or has no such field.
inline double statusKiB(const std::string& process, const std::string& field, const char* file = "status") {
    std::istringstream status(kernelReport("/proc/" + process + "/" + file));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr);
    return 0.0;
}

// The file pages (cached weights, weight files) a process maps 2 MB at a time, in KiB: what of its
// mapped files the processor reaches through 2 MB page-table entries rather than 4 KB ones.
inline double filePmdMappedKiB(const std::string& process) {
    return statusKiB(process, "FilePmdMapped:", "smaps_rollup");
}

// The peak resident memory since the last reset, in MiB (VmHWM).
inline double peakResidentMiB() {
    return statusKiB("self", "VmHWM:") / 1024.0;
}

// The fields of /proc/<pid>/stat after the command name (the first is the state), or none when the
// process is gone.
inline std::vector<std::string> processStatFields(pid_t pid) {
    std::istringstream in(kernelReport("/proc/" + std::to_string(pid) + "/stat"));
    std::string line;
    if (!std::getline(in, line)) return {};
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// The processor time of another process (every thread), in seconds; 0 when it is gone.
inline double processorSecondsOf(pid_t pid) {
    const auto fields = processStatFields(pid);
    if (fields.size() < 13) return 0.0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The peak resident memory of another process, in MiB (VmHWM); 0 when it is gone.
inline double peakResidentMiBOf(pid_t pid) {
    return statusKiB(std::to_string(pid), "VmHWM:") / 1024.0;
}

// The first process of process group `group` whose command name is `name`; -1 when there is none.
inline pid_t processInGroup(pid_t group, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(id));
        std::istringstream comm(kernelReport(entry.path() / "comm"));
        std::string command;
        std::getline(comm, command);
        const auto fields = processStatFields(pid);
        if (command == name && fields.size() > 2 && std::stol(fields[2]) == group) return pid;
    }
    return -1;
}

// Deterministic uniform noise of the given amplitude, made piece by piece so that a streaming run never
// holds the whole recording.
class NoiseSource {
public:
    explicit NoiseSource(unsigned seed = 17, float amplitude = 0.3f) : random_(seed), amplitude_(amplitude) {}
    void fill(std::vector<float>& out) {
        for (float& v : out) v = unit_(random_) * amplitude_;
    }

private:
    std::mt19937 random_;
    float amplitude_;
    std::uniform_real_distribution<float> unit_{-1.0f, 1.0f};
};

}  // namespace benchsupport
