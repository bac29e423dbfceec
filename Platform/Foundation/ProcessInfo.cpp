/*
 * Answers questions about the process and its host: environment variables, the emulated platform
 * version, the distribution and kernel names, the host name, processor and memory counts, uptime
 * and the process's own identity. Each function asks the system afresh: getenv and environ, the
 * os-release files, uname, sysconf and the scheduler's affinity mask. The version comes from the
 * environment variable when parseVersion accepts it, and from the emulated constant otherwise.
 */
#include "Platform/Foundation/ProcessInfo.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/NumberText.hpp"

// The process's environment block, a null-terminated array of "NAME=value" strings, walked by
// environment().
extern char** environ;

namespace platform::ProcessInfo {

namespace {

std::optional<OperatingSystemVersion> parseVersion(std::string_view text) {
    OperatingSystemVersion version;
    std::int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    std::size_t part = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        // At most nine digits always fit in an int64, so the parseInt below can neither fail nor
        // overflow.
        if (piece.empty() || piece.size() > 9) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        *parts[part] = *NumberText::parseInt(piece);
        if (dot == std::string_view::npos) break;
        if (++part == 3) return std::nullopt;
        text.remove_prefix(dot + 1);
    }
    return version;
}

// The os-release values may be in single or double quotes. One matching pair is stripped:
// "\"Debian\"" becomes Debian, while "\"Debian'" is left unchanged.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // An entry without '=' or with an empty name is skipped. emplace keeps the first entry of
        // a duplicated name.
        if (equals == std::string_view::npos || equals == 0) continue;
        out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

OperatingSystemVersion operatingSystemVersion() {
    if (auto value = environmentValue(platformVersionVariable))
        if (auto version = parseVersion(*value)) return *version;
    return emulatedPlatformVersion;
}

bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) {
    return operatingSystemVersion() >= version;
}

std::string operatingSystemVersionString() {
    std::string distribution;
    // The first file that has a non-empty PRETTY_NAME wins. A missing file simply yields no lines.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                distribution = unquote(line.substr(12));
                break;
            }
        }
        if (!distribution.empty()) break;
    }
    utsname names{};
    std::string kernel;
    if (uname(&names) == 0) kernel = std::string(names.sysname) + " " + names.release;
    // With neither name available, the result falls back to "Linux".
    if (distribution.empty()) return kernel.empty() ? "Linux" : kernel;
    return kernel.empty() ? distribution : distribution + ", " + kernel;
}

std::string hostName() {
    char buffer[256] = {};
    // Passing one byte less than the zeroed buffer leaves a terminating NUL even if the name is
    // truncated. On failure the result is "localhost".
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
    return buffer;
}

int processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? static_cast<int>(count) : 1;
}

int activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may use. If it cannot be read, the
    // count of online processors is used, and 1 if that is unknown too.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // When sysconf cannot tell, the result is 0 rather than a wrapped product.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

double systemUptime() {
    // uptimeNanoseconds is scaled to seconds, so 1500000000 ns gives 1.5.
    return static_cast<double>(uptimeNanoseconds()) * 1e-9;
}

int processIdentifier() {
    return static_cast<int>(getpid());
}

std::string processName() {
    // The GNU C library's name of the running program, without its directory.
    return program_invocation_short_name;
}

}  // namespace platform::ProcessInfo
