/*
 * Implements the CTC model set's name lookups, its download and its two loaders. download settles
 * the folder, can wipe the repository folder, and has the hub fetch and test-load each bundle
 * under the folder's parent. load then asks the hub for both models from that same parent, while
 * loadDirect reads the bundles from the folder itself and falls back to compiling. Each loader
 * makes one configuration, kept by shared pointer in the result, and both finish by reading
 * vocab.json from the folder, so the vocabulary must sit beside the bundles.
 */
#include "Sonaric/Vocabulary/CtcModels.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASRShared/AsrModelsError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// The logger is allocated once on first use and never freed, so it stays valid even while static
// objects are being destroyed.
const AppLogger& logger() {
    static const AppLogger* instance = new AppLogger("CtcModels");
    return *instance;
}

// Bundle file names, built once; they are also the keys that load searches the hub's result map
// with.
const std::string melName(ModelNames::CTC::melSpectrogramPath);
const std::string encoderName(ModelNames::CTC::audioEncoderPath);

// Loads a bundle straight from the folder; a failed load gets one more try through the compiler.
std::shared_ptr<coreml::MLModel> loadBundle(const fs::path& folder, std::string_view name, std::string_view fileName,
                                            const coreml::MLModelConfiguration& configuration) {
    const fs::path bundle = folder / fileName;
    // A missing bundle is reported as modelNotFound before any load is tried, so the compile
    // fallback only runs for a bundle that exists but failed to load.
    if (!platform::FileManager::itemExists(bundle)) throw AsrModelsError::modelNotFound(std::string(name), bundle);
    try {
        auto model = coreml::MLModel::load(bundle, configuration);
        logger().info("Loaded " + std::string(name) + " directly from: " + bundle.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    const CompiledPackage compiled(bundle);
    return coreml::MLModel::load(compiled.bundle(), configuration);
}

}  // namespace

// Any variant other than ctc06b maps to ctc110m, which covers both enumerators.
std::string_view rawValue(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc06b ? "ctc06b" : "ctc110m";
}

// The reverse of rawValue: an exact, case-sensitive match against each variant's raw text, nullopt
// when none matches.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view text) noexcept {
    for (const auto variant : allCtcModelVariants)
        if (rawValue(variant) == text) return variant;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)" : "Parakeet CTC 110M (hybrid)";
}

Repo repo(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

coreml::MLModelConfiguration CtcModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::Directories::applicationSupportDirectory() / "Sonaric" / "Models" /
           std::string(folderName(repo(variant)));
}

// Only existence is checked, so a present but broken bundle still counts and lets download skip
// the hub.
bool CtcModels::modelsExist(const fs::path& directory) {
    return platform::FileManager::itemExists(directory / melName) &&
           platform::FileManager::itemExists(directory / encoderName) &&
           platform::FileManager::itemExists(directory / std::string(ModelNames::CTC::vocabularyPath));
}

fs::path CtcModels::download(std::optional<fs::path> directory, CtcModelVariant variant, bool force) {
    // Example: with no directory the folder is <Application Support>/Sonaric/Models/<repo folder>,
    // and modelsRoot below becomes <Application Support>/Sonaric/Models.
    const fs::path folder = directory ? *directory : defaultCacheDirectory(variant);
    logger().info("Preparing CTC models (" + std::string(displayName(variant)) + ") at: " + folder.string());
    const fs::path modelsRoot = folder.parent_path();
    if (force) {
        // The hub fills the repository's own folder under the models root: that is what starts
        // afresh, never a differently named folder the caller passed.
        const fs::path repositoryFolder = modelsRoot / std::string(folderName(repo(variant)));
        // With force set the existing-models check is skipped entirely, so the hub always runs,
        // whether or not anything was removed.
        if (platform::FileManager::itemExists(repositoryFolder)) platform::FileManager::removeItem(repositoryFolder);
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    // Each bundle gets its own hub call with fixed cpuAndNeuralEngine units; only the two bundles
    // are named, and the returned folder is not checked again afterwards.
    for (const auto& bundle : {melName, encoderName}) {
        // Loading proves the bundle works; the model itself is not kept.
        ModelHub::loadModels(repo(variant), {bundle}, modelsRoot, coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    logger().info("Successfully downloaded CTC models (" + std::string(displayName(variant)) + ")");
    return folder;
}

CtcModels CtcModels::downloadAndLoad(std::optional<fs::path> directory, CtcModelVariant variant) {
    // force is false, so models already present skip the hub in download, though load still goes
    // through it.
    return load(download(std::move(directory), variant, false), variant);
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + std::string(displayName(variant)) + ") from: " + directory.string());
    // The configuration is shared so the returned models carry the exact settings used; only its
    // compute units are handed to the hub.
    auto configuration = std::make_shared<const coreml::MLModelConfiguration>(defaultConfiguration());
    auto models = ModelHub::loadModels(repo(variant), {melName, encoderName}, directory.parent_path(),
                                       configuration->computeUnits);
    const auto mel = models.find(melName);
    const auto encoder = models.find(encoderName);
    // A missing key and a null model from the hub both end as loadingFailed.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    // The vocabulary is read from the folder itself, not from the models root the hub used.
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models (" + std::string(displayName(variant)) + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, std::move(configuration), std::move(vocabulary), variant};
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    auto configuration = std::make_shared<const coreml::MLModelConfiguration>(defaultConfiguration());
    // The display name goes into errors and logs; the file name picks the bundle inside the
    // folder.
    auto mel = loadBundle(directory, ModelNames::CTC::melSpectrogram, melName, *configuration);
    auto encoder = loadBundle(directory, ModelNames::CTC::audioEncoder, encoderName, *configuration);
    logger().info("CTC models loaded with computeUnits: " +
                  std::string(coreml::name(configuration->computeUnits).value_or("unknown")));
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), std::move(configuration), std::move(vocabulary), variant};
}

std::unordered_map<std::int64_t, std::string> CtcModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / std::string(ModelNames::CTC::vocabularyPath);
    if (!platform::FileManager::itemExists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    // The size cap and the JSON parsing are left to the platform readers.
    const nlohmann::json document =
        platform::JSON::parse(platform::FileIO::readRegularFile(file, maximumVocabularyBytes));
    std::unordered_map<std::int64_t, std::string> vocabulary;
    // allStrings ends false for a non-object or when any value is not a string, and then the
    // vocabulary stays empty rather than partly filled.
    bool allStrings = document.is_object();
    if (allStrings)
        for (const auto& [key, value] : document.items()) allStrings = allStrings && value.is_string();
    if (allStrings) {
        for (const auto& [key, value] : document.items()) {
            // Digits only after an optional sign: the number readers' other forms are not ids.
            const std::string_view digits = !key.empty() && (key[0] == '+' || key[0] == '-')
                                                ? std::string_view(key).substr(1)
                                                : std::string_view(key);
            // Example: "12" and "-3" pass, while "", "+", "1.5", " 7" and "0x1F" are skipped.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            // A key that parseInt rejects is skipped; if two keys give the same id, the later
            // assignment wins.
            if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = value.get<std::string>();
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace sonaric
