#pragma once
// The host in one line, and the process's memory.
//
// The line keeps one shape everywhere, pieces separated by ", ":
//   "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13,
//    cores=8/8, mem=31.27 GB, rosetta=false"
// - the operating system and its version as the process-information service describes it;
// - arch: the architecture the framework is built for ("arm64" or "x86_64");
// - chip: the processor's brand name (/proc/cpuinfo "model name"), else the machine model (the
//   firmware's product name or the device tree's model), else "UnknownChip";
// - cores: processors available to the process / processors configured;
// - mem: physical memory in the byte-count formatter's binary style;
// - rosetta: whether the process runs under binary translation; Linux has no such flag to read, so
//   it is always "false".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Concurrency/SerialState.hpp"

namespace sonaric {

class AppLogger;

namespace SystemInfo {

#if defined(__aarch64__)
inline constexpr bool isAppleSilicon = true;
inline constexpr bool isIntelMac = false;
#elif defined(__x86_64__)
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = true;
#else
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;
#endif

std::string summary();

// Resident and peak resident memory of this process in bytes (VmRSS and VmHWM of the process found
// through get_current_task_port()); nothing when they cannot be read.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// Logs "Host environment: " + summary() at info level through `logger`, once per process.
void logOnce(const AppLogger& logger);

// The facts the line is made of, read from the host by `currentHost()`.
struct Host {
    std::string operatingSystem;
    std::string architecture;
    std::optional<std::string> cpuBrand;
    std::optional<std::string> machineModel;
    std::int64_t activeProcessors = 0;
    std::int64_t totalProcessors = 0;
    std::uint64_t physicalMemory = 0;
    bool translated = false;
};
Host currentHost();
std::string summary(const Host& host);

// A text value of the system, read from a file of /proc or /sys: the text up to the first NUL byte,
// ill-formed UTF-8 replaced, ends trimmed of white space; nothing when the file cannot be read or the
// text is empty.
std::optional<std::string> readSystemValue(const std::filesystem::path& path);
// The value of the first "model name" line of a /proc/cpuinfo text.
std::optional<std::string> cpuModelName(std::string_view cpuinfo);

}  // namespace SystemInfo

// Remembers, for the whole process, whether the host line was logged.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    // Logs the host line through `logger` unless it was logged before.
    void logOnce(const AppLogger& logger);
    bool didLog() const;

private:
    SystemInfoReporter() = default;
    platform::SerialState<bool> didLog_{false};
};

}  // namespace sonaric
