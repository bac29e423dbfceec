/*
 * Downloads a single asset from a URL into a destination path. In data mode the body is buffered
 * and handed to a writer; in file mode it is downloaded to a temporary file that is handed to a
 * mover. ensure may return early when the destination exists, otherwise checks offline mode,
 * creates the parent folder, rejects any status outside 200–299 with Error::invalidResponse, then
 * calls the descriptor's callback or the default one. fetchData does the same GET and status check
 * but returns the bytes instead of storing them.
 */
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"

namespace sonaric::AssetDownloader {

namespace {

// Turns a filesystem exception into a POSIX PlatformError that names the exception's first path.
platform::PlatformError fileError(const std::filesystem::filesystem_error& e) {
    return platform::PlatformError::posix(e.code().value(), e.path1().string());
}

}  // namespace

Error::Error(std::string description, std::int64_t statusCode)
    : ErrorEnumeration("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                       description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(std::string description, std::int64_t statusCode) {
    return Error(std::move(description), statusCode);
}

std::string Error::describing() const {
    // The description in plain quotation marks, without escaping.
    return describeCase("invalidResponse",
                        {"description: \"" + description_ + "\"", "statusCode: " + std::to_string(statusCode_)});
}

void defaultDataWriter(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination) {
    // The process umask sets the new file's mode, as for any file the program writes.
    platform::FileIO::writeFile(destination,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                {.atomic = true, .ownerOnly = false});
}

void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
    // The destination is removed first, so the rename never meets an existing item there.
    platform::FileManager::removeItem(destination);
    std::error_code ec;
    std::filesystem::rename(temporary, destination, ec);
    // Only a cross-device error falls back to copying; any other rename error is thrown below.
    if (ec == std::errc::cross_device_link) {
        // The session's temporary folder may be on another file system: copy, then drop the source.
        try {
            std::filesystem::copy_file(temporary, destination);
        } catch (const std::filesystem::filesystem_error& e) {
            std::error_code ignored;
            // A partial copy is removed, so no half-written file stays at the destination.
            std::filesystem::remove(destination, ignored);
            throw fileError(e);
        }
        // A failure to remove the temporary file is ignored, because the destination is already
        // complete.
        std::filesystem::remove(temporary, ec);
        ec.clear();
    }
    if (ec) throw platform::PlatformError::posix(ec.value(), destination.string());
}

std::filesystem::path ensure(const Descriptor& descriptor, const std::shared_ptr<platform::URLSession>& session,
                             const AppLogger& logger) {
    const auto& destination = descriptor.destinationURL;
    // An existing item returns before the offline check, so a cached asset stays usable offline.
    if (descriptor.skipIfExists && platform::FileManager::itemExists(destination)) return destination;
    ModelHub::checkOnline("ensure", descriptor.description);
    if (destination.has_parent_path()) platform::FileManager::createDirectory(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");
    platform::URLRequest request(descriptor.remoteURL);
    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        auto [bytes, response] = session->data(request);
        // A status outside 200–299 throws before the writer runs, so a failed response never
        // replaces the destination.
        if (response.statusCode < 200 || response.statusCode > 299)
            throw Error::invalidResponse(descriptor.description, response.statusCode);
        (descriptor.transferMode.writer ? descriptor.transferMode.writer : DataWriter(defaultDataWriter))(bytes,
                                                                                                          destination);
    } else {
        auto result = session->download(request);
        if (result.response.statusCode < 200 || result.response.statusCode > 299)
            throw Error::invalidResponse(descriptor.description, result.response.statusCode);
        (descriptor.transferMode.mover ? descriptor.transferMode.mover : FileMover(defaultFileMover))(
            result.file.path(), destination);
    }
    logger.info("Cached " + descriptor.description + " to " + destination.string());
    return destination;
}

std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                    const std::shared_ptr<platform::URLSession>& session, const AppLogger& logger) {
    ModelHub::checkOnline("fetchData", description);
    logger.debug("Fetching " + description + " from " + url);
    auto [bytes, response] = session->data(platform::URLRequest(url));
    if (response.statusCode < 200 || response.statusCode > 299)
        throw Error::invalidResponse(description, response.statusCode);
    return std::move(bytes);
}

}  // namespace sonaric::AssetDownloader
