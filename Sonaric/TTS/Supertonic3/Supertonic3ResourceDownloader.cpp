/*
 * Finds or fetches Supertonic-3 assets under a models root, which is either the given directory or
 * defaultTtsModelsDirectory(), inside the repository's folder. ensureModels checks the file list
 * required for the chosen estimator variant and downloads the repository only when a file is
 * missing. downloadVoiceStyle fetches a single voice file from the voice_styles subdirectory, and
 * loadVoiceStyle parses the result. Download errors of every kind are rewrapped as downloadFailed,
 * with a prefix naming the voice where there is one.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <exception>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonaric::Supertonic3ResourceDownloader {

namespace {

std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory) {
    const auto root = directory ? *directory : defaultTtsModelsDirectory();
    return root / folderName(Repo::supertonic3);
}

// Gives rethrowingWrapped a handler that builds downloadFailed from the prefix followed by the
// error's description.
template <class Download>
void asDownloadFailure(const std::string& prefix, Download&& download) {
    SynthesisRuntime::rethrowingWrapped(download, [&](const std::exception_ptr& error) {
        return Supertonic3Error::downloadFailed(prefix + platform::describing(error));
    });
}

}  // namespace

const AppLogger& logger() {
    // A function-local static, built once on first use; C++ makes that first initialization
    // thread-safe.
    static const AppLogger shared("Supertonic3ResourceDownloader");
    return shared;
}

std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler) {
    const auto root = directory ? *directory : defaultTtsModelsDirectory();
    const auto folder = root / folderName(Repo::supertonic3);
    const auto required =
        ModelNames::Supertonic3::requiredFiles(veVariant ? std::optional<std::string_view>(*veVariant) : std::nullopt);
    // An empty list of missing files means no network access at all.
    if (ModelHub::missingFiles(required, folder).empty()) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    asDownloadFailure({}, [&] {
        ModelHub::download(Repo::supertonic3, root,
                           veVariant ? std::optional<std::string_view>(*veVariant) : std::nullopt, {},
                           DownloadConfig::defaultConfig(), progressHandler);
    });
    // After a download that returned without error, the folder is returned without checking the
    // files again.
    return folder;
}

std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler) {
    const std::string raw(rawValue(voice));
    const auto folder = repositoryFolder(directory);
    const std::string relative = fileName(voice);
    const auto file = folder / relative;
    std::error_code error;
    // An error while checking counts as "absent" and leads to a download.
    if (std::filesystem::exists(file, error)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    asDownloadFailure("voice " + raw + ": ", [&] {
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, DownloadConfig::defaultConfig(),
                                       progressHandler, [&](const std::string& path) { return path != relative; });
    });
    // Checked again because the subdirectory download can finish without producing this voice's
    // file.
    if (!std::filesystem::exists(file, error))
        throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace sonaric::Supertonic3ResourceDownloader
