#pragma once
// Fetches single asset files (lexicon caches, grapheme-to-phoneme resources, model resources)
// from a URL into a fixed place on disk, for model families that need files outside the
// repository download. No retry, no resume, no content check: callers that need them wrap it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Networking/URLSession.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric::AssetDownloader {

// Puts fetched bytes at the destination (data mode).
using DataWriter =
    std::function<void(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination)>;
// Puts a downloaded temporary file at the destination (file mode).
using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::data;
    DataWriter writer;
    FileMover mover;

    static TransferMode data(DataWriter writer) { return TransferMode{Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return TransferMode{Kind::file, {}, std::move(mover)}; }
};

struct Descriptor {
    std::string description;  // names the asset in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = false;  // an existing item at the destination counts as fetched
    TransferMode transferMode;
};

class Error : public sonaric::ErrorEnumeration<Error> {
public:
    enum class Case { invalidResponse };

    // `statusCode` is -1 when the response was not an HTTP response.
    static Error invalidResponse(std::string description, std::int64_t statusCode);

    Case errorCase() const noexcept { return Case::invalidResponse; }
    const std::string& description() const noexcept { return description_; }
    std::int64_t statusCode() const noexcept { return statusCode_; }
    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&, const std::int64_t&> payload() const noexcept { return {description_, statusCode_}; }

private:
    Error(std::string description, std::int64_t statusCode);
    std::string description_;
    std::int64_t statusCode_;
};

// Writes the bytes to a temporary file beside the destination that then replaces it, so a
// reader never sees a half-written file.
void defaultDataWriter(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination);
// Removes whatever is at the destination, then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// Makes sure the asset is at its destination and returns the destination. Refused while the
// hub is offline ("ensure(<description>)"), unless the asset is already there and may be kept.
std::filesystem::path ensure(const Descriptor& descriptor, const std::shared_ptr<platform::URLSession>& session,
                             const AppLogger& logger);
// The asset's bytes, not stored. Refused while the hub is offline ("fetchData(<description>)").
std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                    const std::shared_ptr<platform::URLSession>& session, const AppLogger& logger);

}  // namespace sonaric::AssetDownloader
