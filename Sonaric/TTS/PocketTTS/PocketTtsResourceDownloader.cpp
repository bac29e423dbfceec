/*
 * Makes sure a PocketTTS language pack, the two Mimi encoders and built-in voice files exist in
 * the local cache, fetching anything missing from the hub. Whole folders come through the hub's
 * subdirectory download, and single files come through a direct URL fetch. ensureModels checks the
 * pack's required set under the language root. A complete cache is tidied by deleting the other
 * precision's step file and then backfilled with files it may lack. A missing pack is downloaded
 * with shouldSkip as the filter. Backfill and optional-encoder failures are logged instead of
 * thrown, but cancellation is rethrown from every catch here.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"

namespace sonaric::PocketTtsResourceDownloader {

namespace {

namespace fs = std::filesystem;
namespace PocketNames = ModelNames::PocketTTS;

// Function-local static, so the logger is built once on first use, and C++ makes that
// initialisation thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

std::string lang(PocketTtsLanguage language) {
    return std::string(rawValue(language));
}

std::string precisionText(PocketTtsPrecision precision) {
    // Any precision other than int8 is shown as "fp16"; the text only feeds log messages.
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

std::string describe(const std::exception_ptr& error) {
    return platform::localizedDescription(error);
}

bool isCancellation(const std::exception_ptr& error) {
    return platform::isCancellation(error);
}

// With no directory given, TtsCacheDirectory::ensure supplies the base, and its errors reach the
// public callers unchanged.
fs::path baseDirectory(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure();
}

// One GET of a repository file at revision "main" through the synthesis runtime's direct fetch (the
// registry's revision overrides do not apply), its body written atomically to `destination`; returns
// the byte count. Refused while the hub is offline. `before` is the fetch's info line, when it has one.
std::size_t directFetch(const std::string& repositoryPath, const std::string& label, const fs::path& destination,
                        bool createFolder, const std::string& before = {}) {
    // Only the parent folder is created here; callers whose target folder should already exist
    // pass false.
    if (createFolder) platform::FileManager::createDirectory(destination.parent_path());
    const auto url = HubAssetFetch::fileURL(repoID, repositoryPath);
    if (!before.empty()) logger().info(before);
    return HubAssetFetch::fetch(label, url, destination, logger());
}

// Deletes the flowlm step file of the opposite precision: asking for int8 removes the fp16 file,
// and any other precision removes the int8 one. Only the chosen variant stays on disk, and a
// missing file is not an error.
void removeUnusedVariant(const fs::path& root, PocketTtsPrecision precision) {
    const std::string name(PocketNames::flowlmStepFile(
        precision == PocketTtsPrecision::int8 ? PocketTtsPrecision::fp16 : PocketTtsPrecision::int8));
    const auto path = root / name;
    if (!platform::FileManager::itemExists(path)) return;
    try {
        platform::FileManager::removeItem(path);
        logger().info("Removed unused PocketTTS variant on disk: " + name);
    } catch (...) {
        // Cancellation is rethrown so a cancelled caller stops; any other removal failure only
        // costs disk space, so it is logged as a warning.
        if (isCancellation(std::current_exception())) throw;
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                         describe(std::current_exception()));
    }
}

fs::path constantsFolder(const fs::path& languageRoot) {
    return languageRoot / std::string(PocketNames::constantsBinDir);
}

// Repository-relative path of a pack file: the language's subdirectory, a slash, then `file`, for
// example repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin".
std::string packPath(PocketTtsLanguage language, std::string_view file) {
    return repoSubdirectory(language) + "/" + std::string(file);
}

// Adds bos_before_voice.bin to an already cached pack's constants_bin. Unlike the other backfills,
// it lets every error escape, and ensureModels catches them. An existing file is never refetched.
void backfillBosBeforeVoice(const fs::path& root, PocketTtsLanguage language) {
    const auto destination = constantsFolder(root) / "bos_before_voice.bin";
    if (platform::FileManager::itemExists(destination)) return;
    const auto bytes = directFetch(packPath(language, "constants_bin/bos_before_voice.bin"),
                                   "bos_before_voice.bin (" + lang(language) + ")", destination, true,
                                   "Backfilling bos_before_voice.bin for cached " + lang(language) + " pack...");
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// The speaker projection file is optional per pack, so a failed fetch other than cancellation is
// logged only at debug level and the pack is still returned.
void backfillSpeakerProjection(const fs::path& root, PocketTtsLanguage language) {
    const std::string file(PocketNames::speakerProjWeightFile);
    const auto destination = constantsFolder(root) / file;
    if (platform::FileManager::itemExists(destination)) return;
    try {
        const auto bytes = directFetch(packPath(language, "constants_bin/" + file), file + " (" + lang(language) + ")",
                                       destination, true);
        logger().info("Backfilled speaker_proj_weight.bin for " + lang(language) + " (" + std::to_string(bytes) +
                      " bytes)");
    } catch (...) {
        if (isCancellation(std::current_exception())) throw;
        logger().debug("No speaker_proj_weight.bin for " + lang(language) + " (" + describe(std::current_exception()) +
                       "); voice cloning there is unaffected or unsupported.");
    }
}

// The reprojection matrix sits at the repository root rather than in a language root, so one copy
// serves every pack. Its repository path is the bare file name.
void backfillEncoderRecoverPinv(const fs::path& repoRoot) {
    const std::string file(PocketNames::encoderRecoverPinvFile);
    const auto destination = repoRoot / file;
    if (platform::FileManager::itemExists(destination)) return;
    try {
        const auto bytes = directFetch(file, file, destination, true,
                                       "Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
        logger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
    } catch (...) {
        if (isCancellation(std::current_exception())) throw;
        logger().warning("Failed to fetch encoder_recover_pinv.bin: " + describe(std::current_exception()) +
                         ". Non-English live voice cloning will not re-project correctly until it is available; other "
                         "paths are unaffected.");
    }
}

}  // namespace

// The four values are passed in DownloadConfig's initialisation order, so reordering that type's
// members changes their meaning here.
DownloadConfig downloadConfig() {
    return DownloadConfig{1800.0, 1048576, 120.0, 4};
}

// For example, a directory "/tmp/x" gives "/tmp/x/<defaultModelsSubdirectory>/pocket-tts"; with no
// directory, the synthesis cache folder replaces "/tmp/x".
fs::path repositoryRoot(const std::optional<fs::path>& directory) {
    return baseDirectory(directory) / std::string(PocketTtsConstants::defaultModelsSubdirectory) /
           std::string(repoFolder);
}

fs::path languageRoot(const fs::path& repositoryRoot, PocketTtsLanguage language) {
    return repositoryRoot / repoSubdirectory(language);
}

// Splits the path on '/'. An empty path or a trailing slash yields an empty final component, so
// components is never empty and back() is valid. For example, "p/foo.mlmodelc/weights/w.bin" has
// "foo.mlmodelc" as its first bundle component and is skipped unless "foo.mlmodelc" is in
// `required`.
bool shouldSkip(std::string_view path, const ModelNames::FileNameSet& required) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        components.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const auto last = components.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // A .mlpackage is skipped both as the item itself and as any folder above the file.
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    // Only the first .mlmodelc component decides; the break stops a nested bundle name from being
    // tested as well.
    for (const auto component : components) {
        if (component.ends_with(".mlmodelc")) {
            if (!required.contains(component)) return true;
            break;
        }
    }
    // Only a component exactly equal to "constants" matches, so files under "constants_bin" are
    // still downloaded.
    for (const auto component : components)
        if (component == "constants") return true;
    return false;
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const DownloadProgressHandler& progressHandler) {
    const auto repoRoot = repositoryRoot(directory);
    const auto root = languageRoot(repoRoot, language);
    const auto required = PocketNames::requiredModels(precision, placement);
    // Languages whose model has 24 transformer layers also get the speaker projection and
    // reprojection backfills.
    const bool deepPack = transformerLayers(language) == 24;

    // The cached path only checks that the files exist, unlike ensurePackMimiEncoder's
    // completeness check, so a truncated cached file is not detected here.
    if (ModelHub::missingFiles(required, root).empty()) {
        logger().info("PocketTTS " + lang(language) + " (" + precisionText(precision) + ") models found in cache");
        removeUnusedVariant(root, precision);
        // A failed bos backfill only breaks cloned-voice prefill, so it is downgraded to a
        // warning, apart from cancellation.
        try {
            backfillBosBeforeVoice(root, language);
        } catch (...) {
            if (isCancellation(std::current_exception())) throw;
            logger().warning("Failed to backfill bos_before_voice.bin for " + lang(language) + ": " +
                             describe(std::current_exception()) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        if (deepPack) {
            backfillSpeakerProjection(root, language);
            backfillEncoderRecoverPinv(repoRoot);
        }
        return root;
    }

    logger().info("Downloading PocketTTS " + lang(language) + " (" + precisionText(precision) +
                  ") language pack from HuggingFace (" + repoSubdirectory(language) + ")...");
    // The filter keeps only the bundles in `required`, so bundles for other placements or
    // precisions are never fetched.
    ModelHub::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(language), repoRoot, downloadConfig(),
                                   progressHandler,
                                   [&required](const std::string& path) { return shouldSkip(path, required); });
    // Clears the other precision's step file again, in case it is left over from an earlier
    // download of the same folder.
    removeUnusedVariant(root, precision);
    // Checked after the download because the hub does not publish this bundle; an aneState pack
    // without it cannot run.
    if (placement == PocketTtsModelPlacement::aneState &&
        !platform::FileManager::itemExists(root / std::string(PocketNames::pocketStateFile))) {
        throw PocketTTSError::modelNotFound(
            "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
            "Install the compiled pocket_state.mlmodelc bundle at " +
            root.string() + ".");
    }
    // After a fresh download only the repository-root reprojection file is backfilled; the bos and
    // speaker projection backfills run only on the cached path.
    if (deepPack) backfillEncoderRecoverPinv(repoRoot);
    return root;
}

// The shared encoder is accepted on existence alone. Download errors propagate, and a bundle still
// absent afterwards becomes downloadFailed.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const auto repoRoot = repositoryRoot(directory);
    const std::string file(PocketNames::mimiEncoderFile);
    const auto bundle = repoRoot / file;
    if (platform::FileManager::itemExists(bundle)) {
        logger().info("Mimi encoder found in cache");
        return bundle;
    }
    platform::FileManager::createDirectory(repoRoot);
    logger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, file, repoRoot, downloadConfig());
    if (platform::FileManager::itemExists(bundle)) return bundle;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// This returns nothing instead of throwing: every non-cancellation error, and a bundle still
// incomplete after one retry, becomes std::nullopt. Here the hub's completeness check is used, so
// a partially resumed bundle is caught.
std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<fs::path>& directory) {
    try {
        const auto repoRoot = repositoryRoot(directory);
        const std::string path = packPath(language, PocketNames::mimiEncoderV3File);
        const auto bundle = repoRoot / path;
        const ModelNames::FileNameSet names{path};
        if (ModelHub::missingOrIncompleteFiles(names, repoRoot).empty()) return bundle;
        platform::FileManager::createDirectory(repoRoot);
        logger().info("Downloading per-language Mimi encoder for " + lang(language) + " voice cloning...");
        ModelHub::downloadSubdirectory(Repo::pocketTts, path, repoRoot, downloadConfig());
        if (!ModelHub::missingOrIncompleteFiles(names, repoRoot).empty()) {
            logger().warning("Per-language Mimi encoder bundle for " + lang(language) +
                             " is corrupt after resume; clearing and re-downloading once...");
            std::error_code ignored;
            // The error_code overload keeps a failed removal from throwing, and the re-download is
            // attempted regardless.
            fs::remove_all(bundle, ignored);
            ModelHub::downloadSubdirectory(Repo::pocketTts, path, repoRoot, downloadConfig());
        }
        if (ModelHub::missingOrIncompleteFiles(names, repoRoot).empty()) return bundle;
        logger().warning("Per-language Mimi encoder unavailable or incomplete for " + lang(language) +
                         "; falling back to the shared encoder + reprojection.");
        return std::nullopt;
    } catch (...) {
        if (isCancellation(std::current_exception())) throw;
        logger().warning("Failed to fetch per-language Mimi encoder for " + lang(language) + ": " +
                         describe(std::current_exception()) + ". Falling back to the shared encoder + reprojection.");
        return std::nullopt;
    }
}

// An empty cleaned name is rejected before any disk or network access. The fetch passes
// createFolder false, so the pack's constants_bin must already exist. The KB figure uses integer
// division, so 3000 bytes logs as 2 KB. loadVoice gets the caller's original name, not the cleaned
// one.
PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string clean = PocketTtsConstantsLoader::cleanVoiceName(voice);
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const std::string file = clean + ".safetensors";
    const auto destination = constantsFolder(languageRoot) / file;
    if (!platform::FileManager::itemExists(destination)) {
        const auto bytes = directFetch(
            packPath(language, "constants_bin/" + file), clean + " voice prompt (" + lang(language) + ")", destination,
            false, "Downloading voice '" + clean + "' for " + lang(language) + " from HuggingFace (" + file + ")...");
        logger().info("Downloaded voice '" + clean + "' (" + std::to_string(bytes / 1024) + " KB)");
    }
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

}  // namespace sonaric::PocketTtsResourceDownloader
