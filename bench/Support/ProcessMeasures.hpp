#pragma once
// What the benchmarks measure of the whole process: processor time (every thread) and a reset of
// the peak resident memory, so that a run's peak can be read afterwards.

#include <sys/resource.h>

#include <fstream>

namespace benchsupport {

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
