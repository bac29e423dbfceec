#pragma once
// What the long-recording benchmarks share: their "--minutes M --runs N" options, the processor time of
// the whole process (every thread) and a reset of the peak resident memory, so that a run's peak can
// be read afterwards.

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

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

// Makes the kernel's peak resident size start again from the current one.
inline void resetPeakResidentMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace benchsupport
