/*
 * Locates or downloads the NeuTTS repository folder and loads its three Core ML models and its
 * tokenizer. load checks for the required model files, the tokenizer file and one sample per
 * preset speaker. If any is missing, it downloads the repository and then fetches each speaker
 * sample still absent. Each model is then loaded with its own compute units.
 */
#include "Sonaric/TTS/NeuTTS/NeuTtsModels.hpp"

#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace Names = ModelNames::NeuTts;

namespace {

const AppLogger& neuTtsModelsLogger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

// The same relative path names a required file and the hub path to fetch; "paul" gives
// "samples/paul.json".
std::string samplePath(std::string_view speaker) {
    return "samples/" + std::string(speaker) + ".json";
}

std::shared_ptr<coreml::MLModel> loadBundle(const fs::path& bundle, coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return coreml::MLModel::load(bundle, configuration);
}

}  // namespace

void NeuTtsModels::ensureSpeakerSamples(const fs::path& repoDir) {
    const fs::path samples = repoDir / "samples";
    // The folder is created before any write so a sample can be saved even when the download made
    // no samples folder.
    platform::FileManager::createDirectory(samples);
    for (const auto speaker : NeuTtsConstants::speakers) {
        const fs::path destination = samples / (std::string(speaker) + ".json");
        // Samples already on disk are kept, so only missing ones are fetched.
        if (platform::FileManager::itemExists(destination)) continue;
        const std::string path = samplePath(speaker);
        const auto bytes = AssetDownloader::fetchData(HubAssetFetch::fileURL(repoID, path), "neutts " + path,
                                                      ModelHub::session(), neuTtsModelsLogger());
        AssetDownloader::defaultDataWriter(bytes, destination);
    }
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    // Without a directory argument, the default synthesis models root is used.
    const fs::path root = directory ? *directory : defaultTtsModelsDirectory();
    NeuTtsModels models;
    models.repoDir = root / folderName;

    ModelNames::FileNameSet required = Names::requiredModels();
    required.insert(std::string(Names::tokenizerFile));
    for (const auto speaker : NeuTtsConstants::speakers) required.insert(samplePath(speaker));
    // All files present means nothing is downloaded and the cached folder is used as is.
    if (ModelHub::missingFiles(required, models.repoDir).empty()) {
        neuTtsModelsLogger().info("NeuTTS-Wenlo assets found in cache at " + models.repoDir.string());
    } else {
        neuTtsModelsLogger().info("Downloading NeuTTS-Wenlo CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
        // Sample files are fetched after the repository download, so that download need not
        // deliver them.
        ensureSpeakerSamples(models.repoDir);
    }

    // The bundles load only after the files are in place. Each model gets its own compute units:
    // prefill may use all units, decode CPU and GPU, codec CPU and Neural Engine.
    models.prefill = loadBundle(models.repoDir / Names::prefillFile, coreml::MLComputeUnits::all);
    models.decode = loadBundle(models.repoDir / Names::decodeFile, coreml::MLComputeUnits::cpuAndGPU);
    models.codec = loadBundle(models.repoDir / Names::codecFile, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The tokenizer is read last, and its read, parse or pattern errors pass to the caller.
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(models.repoDir / Names::tokenizerFile);
    return models;
}

}  // namespace sonaric
