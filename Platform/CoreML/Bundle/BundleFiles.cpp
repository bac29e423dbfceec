/*
 * Builds model bundles on disk: a directory is filled in a hidden staging directory beside its
 * destination and then renamed into place, so a partly written bundle never appears under the
 * final name. Files are written whole or reported as I/O model errors, linked where possible, else
 * copied, and relative paths from a program or manifest are checked to stay inside their
 * directory.
 */
#include "Platform/CoreML/Bundle/BundleFiles.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml::bundle {

namespace fs = std::filesystem;

void writeDirectoryAtomically(const fs::path& destination, const std::function<void(const fs::path&)>& fill) {
    std::error_code ec;
    if (fs::exists(destination, ec))
        throwModelError(MLModelErrorCode::io, destination.string() + " already exists.", destination.string());
    // A bare file name stages in the current directory, so the staging directory and destination
    // share a parent.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    fs::create_directories(parent, ec);
    if (ec)
        throwModelError(MLModelErrorCode::io, "Cannot create " + parent.string() + ": " + ec.message() + ".",
                        parent.string());
    std::random_device random;
    fs::path staging;
    for (int attempt = 0;; ++attempt) {
        // A random suffix avoids clashes between concurrent writers; a name already taken just
        // tries again, and any other error, or eighteen failed attempts, throws.
        staging = parent / ("." + destination.filename().string() + ".partial-" + std::to_string(random()));
        if (fs::create_directory(staging, ec)) break;
        if (attempt > 16 || (ec && ec != std::errc::file_exists))
            throwModelError(MLModelErrorCode::io, "Cannot create a staging directory in " + parent.string() + ".",
                            parent.string());
    }
    try {
        fill(staging);
        fs::rename(staging, destination, ec);
        if (ec)
            throwModelError(MLModelErrorCode::io,
                            "Cannot move the new bundle into " + destination.string() + ": " + ec.message() + ".",
                            destination.string());
    } catch (...) {
        // Cleanup errors are swallowed into `ec` so that the original failure from `fill` or the
        // rename is the one rethrown.
        fs::remove_all(staging, ec);
        throw;
    }
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Checking after close catches a failed open, write or flush alike.
    out.close();
    if (!out) throwModelError(MLModelErrorCode::io, "Cannot write " + path.string() + ".", path.string());
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void linkOrCopyFile(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    // If linking fails for any reason, the copy overwrites whatever is already at the destination.
    if (::link(source.c_str(), destination.c_str()) == 0) return;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throwModelError(MLModelErrorCode::io,
                        "Cannot copy " + source.string() + " to " + destination.string() + ": " + ec.message() + ".",
                        source.string());
}

fs::path containedRelativePath(const std::string& path, const std::string& what) {
    std::string normalised = path;
    for (char& c : normalised)
        if (c == '\\') c = '/';
    // For example, "a\..\..\b" becomes "a/../../b", which normalises to "../b"; its first element
    // is "..", so it throws.
    fs::path relative = fs::path(normalised).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        throwModelError(MLModelErrorCode::generic, what + " '" + path + "' points outside its directory.");
    return relative;
}

}  // namespace coreml::bundle
