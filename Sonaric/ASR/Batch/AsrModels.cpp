/*
 * Locates, loads and bundles one transducer release's Core ML models and token vocabulary into an
 * AsrModels value. The AsrModelVersion helpers drive every version-dependent choice: file names,
 * whether an encoder is loaded apart from the preprocessor, which catalogue repository and variant
 * to request. `load` fetches each bundle through the model hub under the parent of the given
 * folder and reads the vocabulary from the release's folder there. `loadLocal` reads everything
 * from one folder and also checks that the vocabulary covers every id below the blank.
 * `loadFromCache` and `loadWithAutoRecovery` only choose defaults and call `load`.
 */
#include "Sonaric/ASR/Batch/AsrModels.hpp"

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// A vocabulary of a few hundred kilobytes is normal; anything near this is not a vocabulary and
// is refused before it is read into memory.
constexpr std::int64_t maximumVocabularyBytes = 64LL * 1024 * 1024;

std::string computeUnitsName(coreml::MLComputeUnits units) {
    // Units without a known name are logged as "unknown(<raw value>)" instead of failing the log
    // line.
    if (const auto name = coreml::name(units)) return std::string(*name);
    return "unknown(" + std::to_string(coreml::rawValue(units)) + ")";
}

std::optional<std::string> variantFor(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Only v3 ships several encoder precisions, so only v3 passes the precision to the hub as a
    // variant; every other release asks for none.
    if (version == AsrModelVersion::v3) return std::string(rawValue(precision));
    return std::nullopt;
}

coreml::MLModelConfiguration withComputeUnits(const coreml::MLModelConfiguration& base, coreml::MLComputeUnits units) {
    // A fresh configuration: only the compute units and the low-precision GPU accumulation flag
    // are carried over, and no other setting of `base` reaches the model.
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = base.allowLowPrecisionAccumulationOnGPU;
    return configuration;
}

// One bundle through the hub with its recovery; the loaded model or null when the hub's result
// does not hold it.
AsrModels::Model hubLoad(Repo repository, const std::string& name, const fs::path& modelsRoot,
                         coreml::MLComputeUnits units, const std::optional<std::string>& variant,
                         const DownloadProgressHandler& progressHandler) {
    const auto models = ModelHub::loadModels(repository, {name}, modelsRoot, units,
                                             variant ? std::optional<std::string_view>(*variant) : std::nullopt,
                                             DownloadConfig::defaultConfig(), progressHandler);
    // The hub returns a map keyed by bundle name; a missing entry becomes null so callers can
    // choose between skipping and failing.
    const auto found = models.find(name);
    return found == models.end() ? nullptr : found->second;
}

}  // namespace

const AppLogger& asrModelsLogger() {
    // Allocated once and never deleted, so the logger stays valid even for calls made while other
    // statics are being destroyed at exit.
    static const AppLogger* logger = new AppLogger("AsrModels");
    return *logger;
}

AsrModels::AsrModels(Model encoder, Model preprocessor, Model decoder, Model joint, Model ctcHead,
                     coreml::MLModelConfiguration configuration, Vocabulary vocabulary, AsrModelVersion version)
    : encoder_(std::move(encoder)),
      preprocessor_(std::move(preprocessor)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)),
      ctcHead_(std::move(ctcHead)),
      configuration_(std::move(configuration)),
      vocabulary_(std::make_shared<const Vocabulary>(std::move(vocabulary))),
      version_(version) {}

const ModelNames::FileNameSet& AsrModels::requiredModelNames() {
    return ModelNames::ASR::requiredModels();
}

fs::path AsrModels::repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    // A path ending in a separator has no filename, so its parent_path strips that separator. Both
    // "/m/x" and "/m/x/" then become "/m/<release folder>": the folder beside `directory`, named
    // after the version's repository.
    const fs::path normalized = directory.has_filename() ? directory : directory.parent_path();
    return normalized.parent_path() / std::string(folderName(repo(version)));
}

AsrModelFileNames AsrModels::modelFileNames(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    namespace names = ModelNames::ASR;
    switch (version) {
        case AsrModelVersion::v3:
            // v3 picks its encoder file by precision; velden, zarin and tarvik2 share the plain
            // encoder with the v3 joint and tdtJa has its own decoder, joint and vocabulary. v2
            // and tdtCtc110m fall through to the defaults below.
            return {std::string(encoderFileName(encoderPrecision)), std::string(names::decoderFile),
                    std::string(names::jointV3File), std::string(names::vocabularyFile)};
        case AsrModelVersion::velden:
        case AsrModelVersion::zarin:
        case AsrModelVersion::tarvik2:
            return {std::string(names::encoderFile), std::string(names::decoderFile), std::string(names::jointV3File),
                    std::string(names::vocabularyFile)};
        case AsrModelVersion::tdtJa:
            return {std::string(names::encoderFile), std::string(ModelNames::TDTJa::decoderFile),
                    std::string(ModelNames::TDTJa::jointFile), std::string(ModelNames::TDTJa::vocabularyFile)};
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            break;
    }
    return {std::string(names::encoderFile), std::string(names::decoderFile), std::string(names::jointFile),
            std::string(names::vocabularyFile)};
}

ModelNames::FileNameSet AsrModels::requiredModelFiles(AsrModelVersion version,
                                                      ParakeetEncoderPrecision encoderPrecision) {
    switch (version) {
        case AsrModelVersion::v2:
            return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3:
            return ModelNames::ASR::requiredModelsV3(encoderPrecision);
        case AsrModelVersion::tdtCtc110m:
            return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa:
            return ModelNames::TDTJa::requiredModels();
        case AsrModelVersion::velden:
        case AsrModelVersion::zarin:
        case AsrModelVersion::tarvik2:
            break;
    }
    // For velden, zarin and tarvik2: preprocessor, encoder, decoder and v3 joint, with no
    // vocabulary file in the set.
    return {std::string(ModelNames::ASR::preprocessorFile), std::string(ModelNames::ASR::encoderFile),
            std::string(ModelNames::ASR::decoderFile), std::string(ModelNames::ASR::jointV3File)};
}

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
    // Every version except velden and tarvik2 returns here with no operating-system check; those
    // two throw loadingFailed below OS 15.
    if (version != AsrModelVersion::velden && version != AsrModelVersion::tarvik2) return;
    const std::string name = version == AsrModelVersion::velden ? "Parakeet Velden" : "Tarvik-2";
    if (platform::ProcessInfo::isOperatingSystemAtLeast(15, 0, 0)) return;
    throw AsrModelsError::loadingFailed(name +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
                                        "Use AsrModelVersion.zarin on iOS 17 / macOS 14.");
}

coreml::MLModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

coreml::MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    coreml::MLModelConfiguration configuration;
    // When the CI environment value is present, prediction runs on the CPU alone; otherwise it may
    // use the Neural Engine.
    configuration.computeUnits = platform::ProcessInfo::environmentValue("CI")
                                     ? coreml::MLComputeUnits::cpuOnly
                                     : coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

std::shared_ptr<coreml::MLPredictionOptions> AsrModels::optimizedPredictionOptions() {
    return std::make_shared<coreml::MLPredictionOptions>();
}

AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& url) {
    const std::string fileName = url.filename().string();
    const std::string path = url.string();
    const AppLogger& logger = asrModelsLogger();
    // A missing file is logged and reported as modelNotFound. Every later failure, up to and
    // including the JSON parse, becomes loadingFailed instead.
    if (!platform::FileManager::itemExists(url)) {
        logger.warning("Vocabulary file not found at " + path +
                       ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, url);
    }
    nlohmann::json json;
    try {
        const auto attributes = platform::FileManager::attributesOfItemIfExists(url);
        // The type and size checks run before anything is read, and the read is capped at the same
        // limit as well, so a file that grows after the size check is still bounded.
        if (!attributes || attributes->type != fs::file_type::regular)
            throw platform::Error("The file is not a regular file.");
        if (attributes->size && *attributes->size > maximumVocabularyBytes)
            throw platform::Error("The file is larger than " + std::to_string(maximumVocabularyBytes) + " bytes.");
        json = nlohmann::json::parse(
            platform::FileIO::readRegularFile(url, static_cast<std::size_t>(maximumVocabularyBytes)));
    } catch (const std::exception& error) {
        logger.error("Failed to load or parse vocabulary file at " + path + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    Vocabulary vocabulary;
    const auto allStrings = [](const nlohmann::json& container) {
        for (const auto& value : container)
            if (!value.is_string()) return false;
        return true;
    };
    // Two layouts are accepted, and every value must be a string in both. An array gives ids by
    // position (["a","b"] makes 0→"a", 1→"b"). An object gives ids from its keys, and keys that do
    // not parse as integers are skipped. Any other JSON value, or a non-string piece, is refused.
    if (json.is_array() && allStrings(json)) {
        std::int64_t id = 0;
        for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
    } else if (json.is_object() && allStrings(json)) {
        for (const auto& [key, piece] : json.items())
            if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = piece.get<std::string>();
    } else {
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    }
    logger.info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path);
    return vocabulary;
}

AsrModels::Model AsrModels::loadModelFile(const std::string& name, const fs::path& directory,
                                          coreml::MLComputeUnits computeUnits,
                                          const coreml::MLModelConfiguration& baseConfiguration) {
    const fs::path url = directory / name;
    if (!platform::FileManager::itemExists(url)) throw AsrModelsError::modelNotFound(name, url);
    return coreml::MLModel::load(url, withComputeUnits(baseConfiguration, computeUnits));
}

AsrModels AsrModels::loadLocal(const fs::path& directory, AsrModelVersion version,
                               std::optional<coreml::MLModelConfiguration> configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<coreml::MLComputeUnits> encoderComputeUnits) {
    checkPlatformSupport(version);
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const AsrModelFileNames files = modelFileNames(version, encoderPrecision);
    Vocabulary vocabulary = loadVocabulary(directory / files.vocabulary);
    // With v2's blank at 1024, ids 0 to 1023 must all be present; a gap anywhere below the blank
    // refuses the whole folder. `load` makes no such check.
    for (std::int64_t id = 0; id < blankId(version); ++id)
        if (!vocabulary.contains(id))
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
    Model encoder;
    // A fused release has no separate encoder file, so `encoder` stays null and the preprocessor
    // bundle does the encoding.
    if (!hasFusedEncoder(version))
        encoder = loadModelFile(files.encoder, directory, encoderComputeUnits.value_or(config.computeUnits), config);
    Model ctcHead;
    const std::string ctcHeadFile(ModelNames::ASR::ctcHeadFile);
    // The CTC head is optional here and loaded for any version whose folder holds one. A head file
    // that exists but fails to load still throws, unlike in `load`.
    if (platform::FileManager::itemExists(directory / ctcHeadFile))
        ctcHead = loadModelFile(ctcHeadFile, directory, config.computeUnits, config);
    // A split preprocessor always runs on the CPU. A fused one carries the encoder, so it takes
    // the configured units.
    const auto preprocessorUnits = hasFusedEncoder(version) ? config.computeUnits : coreml::MLComputeUnits::cpuOnly;
    Model preprocessor =
        loadModelFile(std::string(ModelNames::ASR::preprocessorFile), directory, preprocessorUnits, config);
    Model decoder = loadModelFile(files.decoder, directory, config.computeUnits, config);
    Model joint = loadModelFile(files.joint, directory, config.computeUnits, config);
    return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                     std::move(ctcHead), config, std::move(vocabulary), version);
}

AsrModels AsrModels::load(const fs::path& directory, std::optional<coreml::MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
    checkPlatformSupport(version);
    const AppLogger& logger = asrModelsLogger();
    logger.info("Loading ASR models from: " + directory.string());
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // The hub's root is the parent of the release folder, which is also the parent of `directory`.
    const fs::path modelsRoot = repositoryFolder(directory, version).parent_path();
    const auto variant = variantFor(version, encoderPrecision);
    const AsrModelFileNames files = modelFileNames(version, encoderPrecision);
    const Repo repository = repo(version);
    const std::string preprocessorFile(ModelNames::ASR::preprocessorFile);

    struct ModelSpec {
        std::string fileName;
        coreml::MLComputeUnits computeUnits;
    };
    std::vector<ModelSpec> frontEnd;
    // A fused release loads only the preprocessor, on the configured units. A split one loads the
    // preprocessor on the CPU and the encoder on the override units, or the configured ones when
    // there is no override.
    if (hasFusedEncoder(version)) {
        frontEnd.push_back({preprocessorFile, config.computeUnits});
    } else {
        frontEnd.push_back({preprocessorFile, coreml::MLComputeUnits::cpuOnly});
        frontEnd.push_back({files.encoder, encoderComputeUnits.value_or(config.computeUnits)});
    }
    Model preprocessor, encoder;
    for (const auto& spec : frontEnd) {
        Model model = hubLoad(repository, spec.fileName, modelsRoot, spec.computeUnits, variant, progressHandler);
        // A bundle the hub did not return is skipped here; the two checks after the loop turn a
        // missing one into an error. Each loaded model is placed by comparing its file name with
        // the preprocessor's.
        if (!model) continue;
        logger.info("Loaded " + spec.fileName + " with compute units: " + computeUnitsName(spec.computeUnits));
        (spec.fileName == preprocessorFile ? preprocessor : encoder) = std::move(model);
    }
    if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (!hasFusedEncoder(version) && !encoder)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    Model decoder = hubLoad(repository, files.decoder, modelsRoot, config.computeUnits, variant, progressHandler);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    Model joint = hubLoad(repository, files.joint, modelsRoot, config.computeUnits, variant, progressHandler);
    // A missing joint names its file, and for the v3 family also tells the user to delete the
    // models directory to force a fresh download.
    if (!joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + files.joint +
            (isV3Family(version) ? " (required for v3; delete the models directory to force a fresh download)" : ""));
    logger.info("Loaded " + files.joint);

    Model ctcHead;
    // Only tdtCtc110m looks for a CTC head in `load`. It tries the release folder first, then a
    // separate catalogue repository. Every failure on either path is logged and swallowed, so the
    // head may stay null without failing the load.
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string ctcHeadFile(ModelNames::ASR::ctcHeadFile);
        const fs::path local = repositoryFolder(directory, version) / ctcHeadFile;
        if (platform::FileManager::itemExists(local)) {
            try {
                coreml::MLModelConfiguration headConfiguration;
                headConfiguration.computeUnits = config.computeUnits;
                ctcHead = coreml::MLModel::load(local, headConfiguration);
                logger.info("[Beta] Loaded CTC head model from local directory");
            } catch (...) {
                logger.warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!ctcHead) {
            try {
                ctcHead = hubLoad(Repo::parakeetCtc110m, ctcHeadFile, modelsRoot, config.computeUnits, std::nullopt,
                                  progressHandler);
                if (ctcHead) logger.info("[Beta] Loaded CTC head model from HF repo");
            } catch (...) {
                logger.warning("CTC head model not available: " +
                               platform::localizedDescription(std::current_exception()));
            }
        }
    }

    // The vocabulary is read from the release folder beside `directory`, the same folder the hub
    // fills, and not from `directory` itself.
    Vocabulary vocabulary = loadVocabulary(repositoryFolder(directory, version) / files.vocabulary);
    logger.info("Successfully loaded all ASR models with optimized compute units");
    return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                     std::move(ctcHead), config, std::move(vocabulary), version);
}

AsrModels AsrModels::loadFromCache(std::optional<coreml::MLModelConfiguration> configuration, AsrModelVersion version,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
    // Uses the repository's default models directory and the int8 encoder precision.
    return load(MLModelConfigurationUtils::defaultModelsDirectory(repo(version)), std::move(configuration), version,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(std::optional<fs::path> directory,
                                          std::optional<coreml::MLModelConfiguration> configuration,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    // Always loads v3 at int8 precision, from `directory` or from v3's default models directory.
    return load(folder, std::move(configuration), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

}  // namespace sonaric
