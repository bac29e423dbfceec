#pragma once
// This process's mappings and what of each is in memory, from the kernel's report of them
// (/proc/self/smaps), for tests of what a mapping keeps resident.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"

namespace testsupport {

struct ResidentMapping {
    std::uintptr_t start = 0, end = 0;
    std::string path;  // the mapped file's, or empty
    std::int64_t residentKilobytes = 0;
};

// Every mapping of this process, in the report's order.
inline std::vector<ResidentMapping> residentMappings() {
    // A test program's report runs to some hundred kilobytes; the cap only guards the read.
    const std::string report = platform::FileIO::readKernelReport("/proc/self/smaps", std::size_t{16} << 20);
    std::vector<ResidentMapping> mappings;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        // A mapping's first line starts with its address range ("start-end perms offset dev inode
        // path"); the lines of its figures with a name and a colon.
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find_first_not_of("0123456789abcdef") == dash) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            ResidentMapping mapping;
            mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
            mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
            std::getline(fields >> std::ws, mapping.path);
            mappings.push_back(std::move(mapping));
        } else if (!mappings.empty() && line.rfind("Rss:", 0) == 0) {
            mappings.back().residentKilobytes = std::stoll(line.substr(4));
        }
    }
    return mappings;
}

// The resident kilobytes of the mapping holding `address`; -1 when none holds it.
inline std::int64_t residentKilobytesAt(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const ResidentMapping& mapping : residentMappings())
        if (mapping.start <= at && at < mapping.end) return mapping.residentKilobytes;
    return -1;
}

// The resident kilobytes of all this process's mappings of the file at `path`.
inline std::int64_t residentKilobytesOf(const std::string& path) {
    std::int64_t kilobytes = 0;
    for (const ResidentMapping& mapping : residentMappings())
        if (mapping.path == path) kilobytes += mapping.residentKilobytes;
    return kilobytes;
}

}  // namespace testsupport
