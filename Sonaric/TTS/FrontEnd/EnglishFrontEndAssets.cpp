/*
 * Locates and fetches the shared Kokoro front-end files under a models root. The G2P set is
 * checked by file existence alone and fetched as the hub's "g2p-only" variant of the kokoro
 * repository. Single root files go through the one-file asset downloader from the repository's
 * "main" revision. ensureKokoroRootFile takes the folder that kokoroFolder returns, not the models
 * root itself.
 */
#include "Sonaric/TTS/FrontEnd/EnglishFrontEndAssets.hpp"

#include <string>
#include <system_error>

#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"

namespace sonaric::EnglishFrontEndAssets {

namespace {
constexpr std::string_view kKokoroRepository = "Kestrow/kokoro-82m-coreml";
constexpr std::string_view kMainRevision = "main";
constexpr std::string_view kG2POnlyVariant = "g2p-only";
}  // namespace

std::filesystem::path kokoroFolder(const std::filesystem::path& modelsRoot) {
    return modelsRoot / folderName(Repo::kokoro);
}

bool g2pAssetsPresent(const std::filesystem::path& modelsRoot) {
    return ModelHub::missingFiles(ModelNames::G2P::requiredModels(), kokoroFolder(modelsRoot)).empty();
}

void downloadG2PAssets(const std::filesystem::path& modelsRoot, const DownloadProgressHandler& progressHandler) {
    ModelHub::download(Repo::kokoro, modelsRoot, kG2POnlyVariant, {}, DownloadConfig::defaultConfig(), progressHandler);
}

std::filesystem::path ensureKokoroRootFile(const std::filesystem::path& kokoroFolder, std::string_view fileName,
                                           const AppLogger& logger) {
    // The folder is created before the existence test, so the download below always has a folder
    // to write into.
    platform::FileManager::createDirectory(kokoroFolder, true);
    const auto destination = kokoroFolder / fileName;
    std::error_code error;
    // The error_code overload keeps a failed existence check from throwing. Such a failure counts
    // as absent and falls through to the download, which checks again through skipIfExists.
    if (std::filesystem::exists(destination, error)) return destination;
    AssetDownloader::Descriptor descriptor;
    descriptor.description = std::string(fileName);
    descriptor.remoteURL = ModelRegistry::resolveModel(kKokoroRepository, fileName, kMainRevision);
    descriptor.destinationURL = destination;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
    return AssetDownloader::ensure(descriptor, ModelHub::session(), logger);
}

}  // namespace sonaric::EnglishFrontEndAssets
