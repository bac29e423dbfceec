/*
 * Makes sure the StyleTTS2 engine's files exist under a models root; each function checks for its
 * files first and calls the model hub only for what is absent. Every hub call is wrapped by
 * asDownloadFailure, so failures share one error kind while cancellation still propagates.
 * ensureEnglishFrontEndAssets chains the G2P and lexicon steps, and ensureDefaultModels and
 * ensureBucket fill the styletts2 folder, the latter one token bucket at a time.
 */
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/EnglishFrontEndAssets.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric::StyleTTS2ResourceDownloader {

namespace {

std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory) {
    // An explicit folder always wins; defaultTtsModelsDirectory() is called only when none is
    // given, so its errors can arise only then.
    return directory ? *directory : defaultTtsModelsDirectory();
}

// Runs a download; a failure becomes downloadFailed(prefix + the error's value text), a cancellation
// stays what it is.
template <class Download>
void asDownloadFailure(const std::string& prefix, Download&& download) {
    SynthesisRuntime::rethrowingWrapped(download, [&](const std::exception_ptr& error) {
        return StyleTTS2Error::downloadFailed(prefix + platform::describing(error));
    });
}

// `folder` less one trailing component per "/"-separated component of the repository's folder name.
std::filesystem::path repositoryRoot(std::filesystem::path folder, Repo repo) {
    // A trailing separator leaves an empty filename, and parent_path would then only strip the
    // separator, so it is dropped first and each later step removes one real component. Example:
    // "/m/styletts2/" becomes "/m/styletts2", and for a one-component folder name one more step
    // leaves "/m".
    if (!folder.has_filename()) folder = folder.parent_path();
    const std::string_view name = folderName(repo);
    const auto components = 1 + std::count(name.begin(), name.end(), '/');
    for (std::ptrdiff_t i = 0; i < components; ++i) folder = folder.parent_path();
    return folder;
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger shared("StyleTTS2ResourceDownloader");
    return shared;
}

void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler) {
    const auto root = modelsRoot(directory);
    // When the assets are present the call ends without touching the network or the progress
    // handler.
    if (EnglishFrontEndAssets::g2pAssetsPresent(root)) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    asDownloadFailure("kokoro G2P assets: ", [&] { EnglishFrontEndAssets::downloadG2PAssets(root, progressHandler); });
}

std::filesystem::path ensureLexiconCache() {
    const auto folder = EnglishFrontEndAssets::kokoroFolder(defaultTtsModelsDirectory());
    // The folder must exist before the root file is fetched into it.
    platform::FileManager::createDirectory(folder, true);
    asDownloadFailure(std::string(LexiconAssetCache::fileName) + ": ", [&] {
        EnglishFrontEndAssets::ensureKokoroRootFile(folder, LexiconAssetCache::fileName, logger());
    });
    return folder;
}

std::filesystem::path ensureEnglishFrontEndAssets(const std::optional<std::filesystem::path>& directory) {
    ensureG2PAssets(directory);
    auto lexiconFolder = ensureLexiconCache();
    if (directory) ensureG2PAssets();
    return lexiconFolder;
}

std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler) {
    const auto root = modelsRoot(directory);
    const auto folder = root / folderName(Repo::styletts2);
    // The download is skipped only when every required model is already present; a single missing
    // file leads to a hub download for the repository with no variant.
    if (ModelHub::missingFiles(ModelNames::StyleTTS2::requiredModels(), folder).empty()) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    asDownloadFailure({}, [&] {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    });
    return folder;
}

void ensureBucket(std::int64_t t, const std::filesystem::path& repoDirectory) {
    const auto names = ModelNames::StyleTTS2::bucketModels(t);
    // An empty list from bucketModels means T is not a known bucket.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::size_t missing = ModelHub::missingFiles(names, repoDirectory).size();
    if (missing == 0) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing) + " bundles)");
    const std::string variant = "t" + std::to_string(t);
    asDownloadFailure("bucket T=" + std::to_string(t) + " \u2014 ", [&] {
        // The hub takes the models root rather than the styletts2 folder, so the root is recovered
        // from repoDirectory. The variant selects the bucket; for example, T=128 asks for "t128".
        // No progress handler is passed.
        ModelHub::download(Repo::styletts2, repositoryRoot(repoDirectory, Repo::styletts2), variant, {},
                           DownloadConfig::defaultConfig(), nullptr);
    });
}

}  // namespace sonaric::StyleTTS2ResourceDownloader
