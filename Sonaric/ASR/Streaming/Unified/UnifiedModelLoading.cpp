/*
 * Works out, from a mode, an encoder precision and a UnifiedConfig, the encoder file name, the hub
 * variant, the front end's window length and the files to fetch, then builds a recogniser's model
 * set either from disk or from models already in memory. loadFromFolder loads the pieces in a
 * fixed order: encoder, decoder, joint and tokenizer, then the decoder object and mel front end
 * built from them. It hands the growing set to the Store after each piece. assemble builds the
 * same set in one go and returns it. loadThroughHub only resolves the root, bundle and variant,
 * and passes the folder load to the hub's recovery wrapper as a callback.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedModelLoading.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedRnntDecoder.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// Null pieces of `loaded` are skipped, so a partial set never wipes pieces the recogniser already
// holds. Each non-null piece replaces the current one by sharing ownership of the same object.
void UnifiedModelSet::adopt(const UnifiedModelSet& loaded) {
    if (loaded.encoder) encoder = loaded.encoder;
    if (loaded.decoder) decoder = loaded.decoder;
    if (loaded.jointDecision) jointDecision = loaded.jointDecision;
    if (loaded.tokenizer) tokenizer = loaded.tokenizer;
    if (loaded.rnntDecoder) rnntDecoder = loaded.rnntDecoder;
    if (loaded.swiftMel) swiftMel = loaded.swiftMel;
}

namespace UnifiedModelLoading {

// Offline names depend only on precision. The streaming name also carries the configuration's
// context suffix, so each context loads its own encoder file.
std::string encoderFile(UnifiedModelMode mode, UnifiedEncoderPrecision precision, const UnifiedConfig& config) {
    if (mode == UnifiedModelMode::offline)
        return std::string(ModelNames::ParakeetUnified::offlineEncoderFile(precision));
    return ModelNames::ParakeetUnified::streamingEncoderFile(precision, config.contextSuffix());
}

// The int8 streaming encoder maps to no variant, so loadThroughHub passes std::nullopt to the hub.
std::optional<std::string> hubVariant(UnifiedModelMode mode, UnifiedEncoderPrecision precision) {
    const bool fp16 = precision == UnifiedEncoderPrecision::fp16;
    if (mode == UnifiedModelMode::offline) return fp16 ? "offline-fp16" : "offline";
    if (fp16) return "fp16";
    return std::nullopt;
}

// Offline is 15 × sampleRate, e.g. 15 × 16000 = 240,000 samples. The front end then has 240,000 /
// 160 + 1 = 1,501 frames.
std::int64_t melWindowSamples(UnifiedModelMode mode, const UnifiedConfig& config) {
    return mode == UnifiedModelMode::offline ? 15 * config.sampleRate : config.windowSamples();
}

// Only int8 combined with `all` is overridden. The override starts from a default-constructed
// configuration, so settings of `configuration` other than the compute units are not carried into
// it.
coreml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                  const coreml::MLModelConfiguration& configuration) {
    // The 8-bit encoder is built for the CPU and Neural Engine; "all" would also offer it the GPU.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == coreml::MLComputeUnits::all) {
        coreml::MLModelConfiguration own;
        own.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        return own;
    }
    return configuration;
}

ModelNames::FileNameSet requiredFiles(UnifiedModelMode mode, UnifiedEncoderPrecision precision,
                                      const UnifiedConfig& config) {
    return {encoderFile(mode, precision, config), std::string(ModelNames::ParakeetUnified::decoderFile),
            std::string(ModelNames::ParakeetUnified::jointDecisionFile),
            std::string(ModelNames::ParakeetUnified::vocab)};
}

fs::path bundleDirectory(const std::optional<fs::path>& modelsRoot) {
    return modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory()) /
           std::string(folderName(Repo::parakeetUnified));
}

namespace {

// Each call builds a fresh extractor whose window length follows the mode, so a live set and an
// offline set get front ends of different lengths.
std::shared_ptr<const UnifiedMelExtractor> makeMel(UnifiedModelMode mode, const UnifiedConfig& config) {
    return std::make_shared<const UnifiedMelExtractor>(
        UnifiedMelExtractor::make(config.melFeatures, melWindowSamples(mode, config)));
}

}  // namespace

void loadFromFolder(const fs::path& folder, UnifiedModelMode mode, const UnifiedConfig& config,
                    UnifiedEncoderPrecision precision, const coreml::MLModelConfiguration& configuration,
                    const AppLogger& logger, const Store& store) {
    const bool offline = mode == UnifiedModelMode::offline;
    logger.info(std::string(offline ? "Loading Parakeet Unified offline CoreML models from "
                                    : "Loading Parakeet Unified CoreML models from ") +
                folder.string() + "...");
    // The decoder and joint use this CPU-only configuration whatever configuration the caller
    // passed.
    coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = coreml::MLComputeUnits::cpuOnly;

    UnifiedModelSet loaded;
    // The catch only adds a log line for int8 and rethrows, so the caller receives the platform's
    // own error, and nothing has been stored yet.
    try {
        loaded.encoder = coreml::MLModel::load(folder / encoderFile(mode, precision, config),
                                               encoderConfiguration(precision, configuration));
    } catch (...) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(
                "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                "execution plan on any compute unit even from an intact download — retry with "
                "encoderPrecision: .fp16. Underlying error: " +
                platform::localizedDescription(std::current_exception()));
        throw;
    }
    // Storing after each piece means the recogniser keeps everything loaded so far if a later step
    // throws. Earlier pieces are passed again each time, but they are the same pointers.
    store(loaded);
    loaded.decoder = coreml::MLModel::load(folder / std::string(ModelNames::ParakeetUnified::decoderFile), cpuOnly);
    store(loaded);
    loaded.jointDecision =
        coreml::MLModel::load(folder / std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpuOnly);
    store(loaded);
    loaded.tokenizer = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetUnified::vocab));
    store(loaded);
    // Built over the decoder and joint loaded above. It starts from zero state, so storing it
    // replaces any decoding state the recogniser held before.
    loaded.rnntDecoder = std::make_shared<UnifiedRnntDecoder>(loaded.decoder, loaded.jointDecision, config);
    store(loaded);
    loaded.swiftMel = makeMel(mode, config);
    store(loaded);
    // The closing log line is reached only when every piece loaded and was stored.
    logger.info(offline ? std::string("Parakeet Unified offline models loaded (15 s window, 2 s overlap).")
                        : "Parakeet Unified models loaded (latency " + std::to_string(config.latencyMs()) + "ms).");
}

UnifiedModelSet assemble(std::shared_ptr<coreml::MLModel> encoder, std::shared_ptr<coreml::MLModel> decoder,
                         std::shared_ptr<coreml::MLModel> jointDecision, std::shared_ptr<const Tokenizer> tokenizer,
                         UnifiedModelMode mode, const UnifiedConfig& config) {
    // The check comes before anything is built, so a missing model yields no partial set. A null
    // tokenizer is accepted.
    if (!encoder || !decoder || !jointDecision) throw ASRError::notInitialized();
    UnifiedModelSet set;
    // The decoder object and front end are made while the local pointers still hold the models,
    // before they are moved into the set.
    set.rnntDecoder = std::make_shared<UnifiedRnntDecoder>(decoder, jointDecision, config);
    set.swiftMel = makeMel(mode, config);
    set.encoder = std::move(encoder);
    set.decoder = std::move(decoder);
    set.jointDecision = std::move(jointDecision);
    set.tokenizer = std::move(tokenizer);
    return set;
}

void loadThroughHub(const std::optional<fs::path>& modelsRoot, UnifiedModelMode mode, UnifiedEncoderPrecision precision,
                    const UnifiedConfig& config, const DownloadProgressHandler& progressHandler,
                    const std::function<void(const fs::path& folder)>& loadFolder) {
    // Resolved once here, so the hub's download and the bundle path use the same root.
    const fs::path root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path bundle = bundleDirectory(root);
    const auto variant = hubVariant(mode, precision);
    // The variant string is viewed only for the duration of this call, while `variant` is alive.
    // The file set, like the variant, depends on mode and precision.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, root, requiredFiles(mode, precision, config),
                               variant ? std::optional<std::string_view>(*variant) : std::nullopt,
                               DownloadConfig::defaultConfig(), progressHandler, [&] {
                                   // Exceptions from loadFolder leave the callback unchanged. The
                                   // callback returns true only after the folder loaded.
                                   loadFolder(bundle);
                                   return true;
                               });
}

}  // namespace UnifiedModelLoading
}  // namespace sonaric
