/*
 * Finds the user's standard folders from the environment at each call. Application support and
 * caches take their XDG variable when it is absolute, and otherwise a folder under the checked
 * home directory. The temporary folder falls back to /tmp.
 */
#include "Platform/Foundation/Directories.hpp"

#include <cstdlib>
#include <string>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform::Directories {

namespace {
// Environment variables are read at each call, so that a host or a test may change them.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An unset or empty variable, like a relative one below, counts as absent, so the caller falls
    // back.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}
}  // namespace

std::filesystem::path homeDirectory() {
    const char* value = std::getenv("HOME");
    std::filesystem::path path = value ? value : "";
    // Normalizing before the comparison refuses disguised roots too: "/home/.." normalizes to "/".
    if (path.empty() || !path.is_absolute() || path.lexically_normal() == "/") {
        throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileNoSuchFile,
                            "The home directory is not usable: HOME must be an absolute path other than \"/\".");
    }
    // Returned normalized, so "/home/./me" becomes "/home/me".
    return path.lexically_normal();
}

std::filesystem::path applicationSupportDirectory() {
    if (auto path = absoluteFromEnvironment("XDG_DATA_HOME")) return path->lexically_normal();
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path cachesDirectory() {
    if (auto path = absoluteFromEnvironment("XDG_CACHE_HOME")) return path->lexically_normal();
    return homeDirectory() / ".cache";
}

std::filesystem::path temporaryDirectory() {
    if (auto path = absoluteFromEnvironment("TMPDIR")) return path->lexically_normal();
    return "/tmp";
}

}  // namespace platform::Directories
