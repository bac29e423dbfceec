// Installing a release without keeping it loaded, and the presence checks.

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Transport/FileFetch.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// One bundle to fetch and then prove by loading, with the compute units it is loaded with.
struct DownloadSpec {
    std::string fileName;
    coreml::MLComputeUnits computeUnits;
};

}  // namespace

// Returns the caller's folder, not the version's folder inside it. The steps run in a fixed order:
// platform check, then the forced wipe or the early return, then missing files, then a trial load
// of each bundle, and the vocabulary last.
fs::path AsrModels::download(std::optional<fs::path> directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             const DownloadProgressHandler& progressHandler) {
    checkPlatformSupport(version);
    // With no folder given, the default is the framework's models directory for the version's
    // repository, the same one `defaultCacheDirectory` gives.
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo(version)));
    const AppLogger& logger = asrModelsLogger();
    logger.info("Downloading ASR models to: " + folder.string());
    // `repositoryFolder` joins the parent of `folder` with the version's folder name, so
    // `modelsRoot` is the parent of `folder`. For example, "/a/b" gives files under "/a/<version
    // folder>" and a hub root of "/a".
    const fs::path repositoryFolderPath = repositoryFolder(folder, version);
    const fs::path modelsRoot = repositoryFolderPath.parent_path();
    // Only v3 passes the encoder precision to the hub as a variant. For other versions the
    // precision matters only through the file names from `modelFileNames`.
    const std::optional<std::string> variant =
        version == AsrModelVersion::v3 ? std::optional<std::string>(rawValue(encoderPrecision)) : std::nullopt;

    if (force) {
        // The files live in the version's own folder under the models root, whatever folder the
        // caller named: that folder is what a forced download starts afresh, and nothing else.
        if (platform::FileManager::itemExists(repositoryFolderPath))
            platform::FileManager::removeItem(repositoryFolderPath);
    } else if (modelsExist(folder, version, encoderPrecision)) {
        // `modelsExist` also requires the vocabulary, so an install that lacks only the vocabulary
        // does not return here and gets it from `ensureVocabulary` below.
        logger.info("ASR models already present at: " + folder.string());
        return folder;
    }

    // The bundles are loaded with the default configuration's units, not with
    // `optimizedConfiguration`.
    const coreml::MLComputeUnits units = defaultConfiguration().computeUnits;
    const AsrModelFileNames files = modelFileNames(version, encoderPrecision);
    const std::string preprocessorFile(ModelNames::ASR::preprocessorFile);
    std::vector<DownloadSpec> specs;
    // A fused-encoder version has no separate encoder bundle, so only three bundles are fetched
    // and loaded.
    if (hasFusedEncoder(version)) {
        specs = {{preprocessorFile, units}, {files.decoder, units}, {files.joint, units}};
    } else {
        // In the split layout the preprocessor is loaded on the CPU only, while the other bundles
        // use the default units.
        specs = {{preprocessorFile, coreml::MLComputeUnits::cpuOnly},
                 {files.encoder, units},
                 {files.decoder, units},
                 {files.joint, units}};
    }
    // A bundle that lost a file (a deleted weight file, say) still passes the hub's presence test,
    // which looks at names only: its missing files are fetched first, and nothing on disk again.
    ModelNames::FileNameSet bundleNames;
    for (const auto& spec : specs) bundleNames.insert(spec.fileName);
    // This fetch covers only the bundle names collected above; the vocabulary is not among them
    // and is handled by `ensureVocabulary`.
    ModelHub::fetchMissingBundleFiles(repo(version), modelsRoot,
                                      variant ? std::optional<std::string_view>(*variant) : std::nullopt, bundleNames,
                                      DownloadConfig::defaultConfig(), progressHandler);
    // Each bundle gets its own `loadModels` call because each spec may use different compute
    // units.
    for (const auto& spec : specs) {
        // Loading proves the bundle works; the model itself is not kept.
        ModelHub::loadModels(repo(version), {spec.fileName}, modelsRoot, spec.computeUnits,
                             variant ? std::optional<std::string_view>(*variant) : std::nullopt,
                             DownloadConfig::defaultConfig(), progressHandler);
    }
    ensureVocabulary(folder, version, encoderPrecision);
    logger.info("Successfully downloaded ASR models");
    return folder;
}

// Presence is tested by name only, so an existing vocabulary file is never fetched again, whatever
// it holds.
void AsrModels::ensureVocabulary(const fs::path& directory, AsrModelVersion version,
                                 ParakeetEncoderPrecision encoderPrecision) {
    const std::string fileName = modelFileNames(version, encoderPrecision).vocabulary;
    const fs::path target = repositoryFolder(directory, version) / fileName;
    if (platform::FileManager::itemExists(target)) return;
    const AppLogger& logger = asrModelsLogger();
    logger.info("Vocabulary " + fileName + " missing after model download; fetching directly");
    const Repo repository = repo(version);
    // The catalogue's own revision (the pinned commit for zarin); revision overrides are not applied.
    const std::string url =
        ModelRegistry::resolveModel(remotePath(repository), fileName, std::string(revision(repository)));
    // The whole file is held in memory and written only after the fetch returns.
    const std::vector<std::uint8_t> data = ModelHub::fetchFile(url, fileName, 4, 1.0);
    // The version's folder may not exist yet when no bundle has been installed into it.
    platform::FileManager::createDirectory(target.parent_path());
    platform::FileIO::writeFile(target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // Integer division rounds the size down, so 1500 bytes is logged as 1 KB.
    logger.info("Downloaded vocabulary " + fileName + " (" + std::to_string(data.size() / 1024) + " KB)");
}

AsrModels AsrModels::downloadAndLoad(std::optional<fs::path> directory,
                                     std::optional<coreml::MLModelConfiguration> configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
    // This path never forces, so an existing complete install is loaded without fetching anything.
    const fs::path folder = download(std::move(directory), false, version, encoderPrecision, progressHandler);
    return load(folder, std::move(configuration), version, encoderPrecision, encoderComputeUnits, progressHandler);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    // Each bundle with every file that loading it reads, not only its folder: an install that lost a
    // weight file is not installed, and its download fetches what it lacks.
    ModelNames::FileNameSet names = requiredModelFiles(version, encoderPrecision);
    // The vocabulary counts toward presence, so a folder missing only the vocabulary reports
    // absent and `download` runs again.
    names.insert(modelFileNames(version, encoderPrecision).vocabulary);
    // The files are looked for in the version's folder under the parent of `directory`, not in
    // `directory` itself.
    return ModelHub::missingInstalledFiles(names, repositoryFolder(directory, version)).empty();
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // Matching is case-insensitive because the path and the keys are both lowercased.
    const std::string path = platform::Unicode::lowercased(directory.string());
    static constexpr AsrModelVersion order[] = {
        AsrModelVersion::tdtCtc110m, AsrModelVersion::v2,      AsrModelVersion::v3,   AsrModelVersion::velden,
        AsrModelVersion::zarin,      AsrModelVersion::tarvik2, AsrModelVersion::tdtJa};
    AsrModelVersion found = AsrModelVersion::v3;
    // The first key found in the path wins, so this order decides between versions whose keys
    // could both appear in one path.
    for (const AsrModelVersion version : order) {
        std::string key;
        if (version == AsrModelVersion::tdtCtc110m) {
            key = "parakeet-tdt-ctc-110m";
        } else if (version == AsrModelVersion::tdtJa) {
            key = "parakeet-ja";
        } else {
            key = std::string(name(repo(version)));
            // Every "-coreml" is removed from the repository name (7 characters each time) before
            // matching.
            for (std::size_t at; (at = key.find("-coreml")) != std::string::npos;) key.erase(at, 7);
            key = platform::Unicode::lowercased(key);
        }
        if (path.find(key) != std::string::npos) {
            found = version;
            break;
        }
    }
    // Presence is always checked for the int8 encoder files, whatever precision was installed.
    return modelsExist(directory, found, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) noexcept {
    const AppLogger& logger = asrModelsLogger();
    try {
        // Only the default cache directory is validated; an install elsewhere is not seen here.
        const fs::path folder = defaultCacheDirectory(version);
        if (!modelsExist(folder, version, encoderPrecision)) {
            logger.info("Model validation failed: model files not found");
            return false;
        }
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        const AsrModelFileNames files = modelFileNames(version, encoderPrecision);
        const fs::path repositoryFolderPath = repositoryFolder(folder, version);
        // The vocabulary is checked by `modelsExist` above but not loaded here; the labels are
        // used only in the failure log.
        std::vector<std::pair<std::string, std::string>> bundles{
            {"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
        if (!hasFusedEncoder(version)) bundles.emplace_back("Encoder", files.encoder);
        bundles.emplace_back("Decoder", files.decoder);
        bundles.emplace_back("Joint", files.joint);
        for (const auto& [label, file] : bundles) {
            try {
                // The loaded model is discarded, because only whether it loads matters.
                coreml::MLModel::load(repositoryFolderPath / file, configuration);
            } catch (const std::exception& error) {
                logger.error("Model validation failed: " + label + " - " + error.what());
                return false;
            }
        }
        return true;
    } catch (const std::exception& error) {
        logger.error(std::string("Model validation failed: ") + error.what());
        return false;
    } catch (...) {
        // Exceptions that are not `std::exception` also give false, but nothing is logged for
        // them.
        return false;
    }
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

}  // namespace sonaric
