/*
 * Builds the host summary line from /proc and /sys files, the process-information service and
 * compile-time architecture checks. It also reads the process's memory counters from its status
 * file. Each file read goes through readFile, which turns a platform error into nothing, so an
 * unreadable file leaves a field absent rather than throwing. currentHost gathers the facts and
 * summary formats them. SystemInfoReporter's lock-held flag lets the log line appear at most once
 * per process.
 */
#include "Sonaric/Core/SystemInfo.hpp"

#include <sstream>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/TaskPort.hpp"

namespace sonaric {

namespace SystemInfo {

namespace {

constexpr std::string_view whiteSpace = " \t\r\n\v\f";

// Returns a view into text; empty or all-white-space input gives an empty view.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

// /proc/cpuinfo grows with the processors (some 1.5 KB each); this leaves room for thousands.
constexpr std::size_t kSystemFileBytes = std::size_t{8} << 20;

std::optional<std::string> readFile(const std::filesystem::path& path) {
    try {
        return platform::FileIO::readKernelReport(path, kSystemFileBytes);
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
}

// Chosen at compile time from the target's predefined macros, not from the running machine.
constexpr std::string_view architectureName() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// A "<Name>:   <n> kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> statusKilobytes(std::string_view name) {
    // Rereads the whole status file on every call, so each counter query sees fresh values.
    const auto status = readFile("/proc/" + std::to_string(get_current_task_port()) + "/status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        // The name must be followed directly by a colon, so "VmRSS" does not match a line such as
        // "VmRSSx:".
        if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':') continue;
        std::string_view value = trimmed(std::string_view(line).substr(name.size() + 1));
        // A matching line without the " kB" unit ends the search with nothing rather than looking
        // further.
        if (value.size() < 3 || value.substr(value.size() - 3) != " kB") return std::nullopt;
        const auto kilobytes = platform::NumberText::parseInt(trimmed(value.substr(0, value.size() - 3)));
        // Negative values, or values whose byte count would overflow 64 bits, give nothing.
        // Example: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616.
        if (!kilobytes || *kilobytes < 0 || static_cast<std::uint64_t>(*kilobytes) > UINT64_MAX / 1024)
            return std::nullopt;
        return static_cast<std::uint64_t>(*kilobytes) * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readSystemValue(const std::filesystem::path& path) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    const std::size_t nul = bytes->find('\0');
    // Everything from the first NUL byte on is dropped, so a NUL-terminated value reads as its
    // text alone.
    if (nul != std::string::npos) bytes->resize(nul);
    // Repairing comes before trimming so the result is valid UTF-8; a value that trims to empty
    // then gives nothing.
    std::string text(trimmed(platform::Unicode::repairingUTF8(*bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> cpuModelName(std::string_view cpuinfo) {
    std::size_t position = 0;
    while (position < cpuinfo.size()) {
        std::size_t end = cpuinfo.find('\n', position);
        // A last line without a newline runs to the end of the text; position then passes the size
        // and the loop stops.
        if (end == std::string_view::npos) end = cpuinfo.size();
        const std::string_view line = cpuinfo.substr(position, end - position);
        position = end + 1;
        const std::size_t colon = line.find(':');
        // The key is compared after trimming, so "model name\t: X" matches; lines without a colon
        // are skipped.
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "model name") continue;
        std::string value(trimmed(platform::Unicode::repairingUTF8(line.substr(colon + 1))));
        // The first matching line decides: an empty value gives nothing instead of trying later
        // processors' lines.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Host currentHost() {
    Host host;
    host.operatingSystem = platform::ProcessInfo::operatingSystemVersionString();
    host.architecture = std::string(architectureName());
    // Without cpuinfo, cpuBrand stays empty and summary falls back to the machine model.
    if (const auto cpuinfo = readFile("/proc/cpuinfo")) host.cpuBrand = cpuModelName(*cpuinfo);
    // The machine's model: what the firmware calls the product, or what the device tree names.
    host.machineModel = readSystemValue("/sys/devices/virtual/dmi/id/product_name");
    if (!host.machineModel) host.machineModel = readSystemValue("/proc/device-tree/model");
    host.activeProcessors = platform::ProcessInfo::activeProcessorCount();
    host.totalProcessors = platform::ProcessInfo::processorCount();
    host.physicalMemory = platform::ProcessInfo::physicalMemory();
    host.translated = false;
    return host;
}

std::string summary(const Host& host) {
    std::string line = host.operatingSystem;
    line += ", arch=" + host.architecture;
    // Fallback order is the CPU brand, then the machine model, then the literal "UnknownChip".
    line += ", chip=" + (host.cpuBrand ? *host.cpuBrand : host.machineModel ? *host.machineModel : "UnknownChip");
    line += ", cores=" + std::to_string(host.activeProcessors) + "/" + std::to_string(host.totalProcessors);
    line += ", mem=" + platform::NumberText::byteCount(host.physicalMemory);
    line += std::string(", rosetta=") + (host.translated ? "true" : "false");
    return line;
}

std::string summary() {
    // Rereads every host fact on each call; nothing is cached.
    return summary(currentHost());
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    return statusKilobytes("VmRSS");
}
std::optional<std::uint64_t> peakResidentMemoryBytes() {
    return statusKilobytes("VmHWM");
}

void logOnce(const AppLogger& logger) {
    SystemInfoReporter::shared().logOnce(logger);
}

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    // The function-local static is initialized once even under concurrent first calls, and never
    // being deleted keeps it usable during exit.
    static SystemInfoReporter* reporter = new SystemInfoReporter;  // lives for the whole process
    return *reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    // Logging is a plain synchronous write, so it stays inside: a second caller returns only once the
    // line is out.
    didLog_.withLock([&](bool& didLog) {
        if (didLog) return;
        // The flag is checked and set under the same lock, so two concurrent callers cannot both
        // log.
        didLog = true;
        logger.info("Host environment: " + SystemInfo::summary());
    });
}

bool SystemInfoReporter::didLog() const {
    return didLog_.withLock([](const bool& didLog) { return didLog; });
}

}  // namespace sonaric
