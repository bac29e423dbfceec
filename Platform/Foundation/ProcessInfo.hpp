#pragma once
// Information about this process and the machine it runs on.
//
// The environment is read at each call, never cached, so that a host program or a test can change
// it while the process runs. The operating-system version is that of the platform the stand-ins
// emulate: 27.3.0, unless the environment variable "SONARIC_PLATFORM_VERSION" names another
// ("14.6.0", "15.1", "26"), read at each call, so that tests reach the paths for older systems.
// operatingSystemVersionString() on the other hand describes the real host.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct OperatingSystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;

    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

namespace ProcessInfo {

inline constexpr std::string_view platformVersionVariable = "SONARIC_PLATFORM_VERSION";
inline constexpr OperatingSystemVersion emulatedPlatformVersion{27, 3, 0};

// The value of one environment variable, nullopt when it is not set.
std::optional<std::string> environmentValue(std::string_view name);
// The whole environment.
std::map<std::string, std::string> environment();

// The emulated platform version; a variable that does not read as "major[.minor[.patch]]" with
// decimal numbers is ignored.
OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeast(const OperatingSystemVersion& version);
inline bool isOperatingSystemAtLeast(std::int64_t major, std::int64_t minor = 0, std::int64_t patch = 0) {
    return isOperatingSystemAtLeast(OperatingSystemVersion{major, minor, patch});
}

// The real host: its distribution's name and the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
std::string operatingSystemVersionString();
std::string hostName();

// Processors configured in the machine, and those this process may run on (its affinity).
int processorCount();
int activeProcessorCount();
// Physical memory of the machine in bytes.
std::uint64_t physicalMemory();
// Seconds since boot, not counting suspend.
double systemUptime();

int processIdentifier();
std::string processName();

}  // namespace ProcessInfo
}  // namespace platform
