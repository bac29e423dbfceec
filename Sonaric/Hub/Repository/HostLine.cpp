/*
 * Builds a one-line host summary from uname, /proc/cpuinfo and sysconf, and logs it at most once
 * per process. Each field falls back to fixed text when its source fails.
 */
#include "Sonaric/Hub/Repository/HostLine.hpp"

#include <sys/utsname.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace sonaric::ModelHub::detail {

namespace {

std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        // Only lines starting with "model name" count. The first one with a non-blank value after
        // the colon wins, so "model name\t: Foo CPU" gives "Foo CPU".
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto start = line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos) return line.substr(start);
    }
    return "UnknownChip";
}

std::string memorySize() {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return "Zero KB";
    // Example: 4,194,304 pages of 4096 bytes is 16 GiB, printed rounded to a whole number as "16
    // GB".
    double gib = static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024.0 * 1024.0);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f GB", gib);
    return text;
}

}  // namespace

std::string hostSummary() {
    struct utsname name {};
    std::string system = "Linux", release = "unknown", machine = "unknown";
    if (::uname(&name) == 0) {
        system = name.sysname;
        release = name.release;
        machine = name.machine;
    }
    return system + " " + release + ", arch=" + machine + ", chip=" + cpuModel() +
           ", cores=" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + "/" +
           std::to_string(::sysconf(_SC_NPROCESSORS_CONF)) + ", mem=" + memorySize() + ", rosetta=false";
}

void logHostOnce(const AppLogger& logger) {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the single log line is written; only the
    // first caller's logger is ever used.
    std::call_once(once, [&] { logger.info("Host environment: " + hostSummary()); });
}

}  // namespace sonaric::ModelHub::detail
