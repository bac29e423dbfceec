/*
 * Builds a repository file's hub URL. fetch then downloads the whole body through the shared hub
 * session and hands it to the downloader's writer.
 */
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"

#include "Platform/Foundation/URL.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"

namespace sonaric::HubAssetFetch {

std::string fileURL(std::string_view repo, std::string_view path) {
    return ModelRegistry::resolveModel(repo, platform::percentEncodePath(path), "main");
}

std::size_t fetch(const std::string& description, const std::string& url, const std::filesystem::path& destination,
                  const AppLogger& logger) {
    const auto bytes = AssetDownloader::fetchData(url, description, ModelHub::session(), logger);
    AssetDownloader::defaultDataWriter(bytes, destination);
    // Integer division rounds down, so 1535 bytes log as 1 KB and anything under 1024 bytes logs
    // as 0 KB.
    logger.info("Cached " + description + " (" + std::to_string(bytes.size() / 1024) + " KB)");
    return bytes.size();
}

}  // namespace sonaric::HubAssetFetch
