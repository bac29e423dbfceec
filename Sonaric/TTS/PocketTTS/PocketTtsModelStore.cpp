/*
 * Loads one PocketTTS language pack on demand and hands its pieces out under a single mutex.
 * loadIfNeeded fetches the pack through the resource downloader and records its root. It then runs
 * one of two pipelines: the separate conditioner, flow and Mimi models, or the stateful
 * prefill/generate pair plus the Mimi decoder. Each pipeline loads models outside the lock,
 * publishes them, discovers or builds feature names, and loads constants last. Accessors copy the
 * shared pointer under the lock and throw modelNotFound when a piece is absent. Voices, the Mimi
 * encoder and the speaker projection are filled lazily for synthesis and live cloning.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstring>
#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
namespace PocketNames = ModelNames::PocketTTS;
using Clock = std::chrono::steady_clock;
using Units = coreml::MLComputeUnits;

// Seconds elapsed since start, with two decimals, for the load-time log lines; steady_clock keeps
// wall-clock adjustments out of the figure.
std::string secondsSince(Clock::time_point start) {
    return platform::NumberText::fixed(std::chrono::duration<double>(Clock::now() - start).count(), 2);
}

// functionName picks one function of a multifunction bundle and is left empty for ordinary
// single-function models.
coreml::MLModelConfiguration configuration(Units units, std::optional<std::string> functionName = std::nullopt) {
    coreml::MLModelConfiguration config;
    config.computeUnits = units;
    config.functionName = std::move(functionName);
    return config;
}

// For example, notLoaded("constants") yields modelNotFound("PocketTTS constants not loaded").
PocketTTSError notLoaded(const std::string& what) {
    return PocketTTSError::modelNotFound("PocketTTS " + what + " not loaded");
}

// Function-local static, built once, so mimiEncoder and encoderForCloning report the identical
// text.
const std::string& encoderNotLoaded() {
    static const std::string text = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";
    return text;
}

// A projection matrix file: `count` little-endian float32 values, or nothing.
std::optional<std::vector<float>> readProjectionFile(const fs::path& file, std::size_t count, const AppLogger& logger) {
    // Uses the error_code overloads, so a missing or unreadable file yields nullopt instead of
    // throwing.
    std::error_code error;
    // An absent file or a directory is skipped silently; only a wrong size gets a warning.
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    // Each value takes 4 bytes, so a count of 1000 needs exactly 4000 bytes; any other size is
    // logged and ignored.
    if (size != count * 4) {
        logger.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(size) +
                       " bytes, expected " + std::to_string(count * 4) + "; ignoring.");
        return std::nullopt;
    }
    std::string bytes;
    // Any read failure becomes nullopt, like a missing file.
    try {
        bytes = platform::FileIO::readRegularFile(file, count * 4);
    } catch (...) {
        return std::nullopt;
    }
    // Catches a short read, for instance when the file changed between the size check and the
    // read.
    if (bytes.size() != count * 4) return std::nullopt;
    return pockettts_detail::littleEndianFloats(bytes.data(), count);
}

// Used only to choose the warning speakerProjection logs when the projection files are missing.
bool isSixLayerNonEnglish(PocketTtsLanguage language) {
    return language == PocketTtsLanguage::german || language == PocketTtsLanguage::italian ||
           language == PocketTtsLanguage::portuguese || language == PocketTtsLanguage::spanish;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : logger_("com.sonaric.tts", "PocketTtsModelStore"),
      language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// Both placements need the constants, the Mimi decoder and its keys; aneState then needs only the
// state models, the others all four models and two key sets. condPrefillModel_ and
// condPrefillLayerKeys_ are not part of the check.
bool PocketTtsModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_ || !mimiDecoderModel_ || !mimiDecoderKeysCache_) return false;
    if (placement_ == PocketTtsModelPlacement::aneState) return stateModelsStore_.has_value();
    return condStepModel_ && flowlmStepModel_ && flowDecoderModel_ && condLayerKeys_ && flowlmLayerKeys_;
}

// Because isLoaded reports no partial progress, a call after a failed load repeats ensureModels
// and reloads every model of the pipeline.
void PocketTtsModelStore::loadIfNeeded() {
    if (isLoaded()) return;
    const auto root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        std::lock_guard lock(mutex_);
        // Set before any model loads, so repoDir and voiceData work even if a later model load
        // throws.
        languageRootDirectory_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + (precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");
    // aneState uses the stateful bundle; every other placement uses the separate-model pipeline.
    if (placement_ == PocketTtsModelPlacement::aneState) {
        loadStatePipeline(root);
    } else {
        loadModelPipeline(root);
    }
}

void PocketTtsModelStore::loadModelPipeline(const fs::path& root) {
    const auto units = computeUnits_.resolvedUnits(placement_);
    // The ane placement loads the ANE file variants and uses the conventional split-layout names
    // instead of discovering them.
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const std::string condFile(ane ? PocketNames::condPrefillAneFile : PocketNames::condPrefillFile);
    // Precision picks the step file only outside the ane placement.
    const std::string stepFile(ane ? PocketNames::flowlmStepAneFile : PocketNames::flowlmStepFile(precision_));
    const std::string flowFile(PocketNames::flowDecoderFusedFile);
    const std::string mimiFile(PocketNames::mimiDecoderFile);
    const auto start = Clock::now();

    // A failing load throws; since all four loads come before the store is updated, none of this
    // call's models are published then.
    const auto load = [&](const std::string& file, Units modelUnits) {
        auto model = coreml::MLModel::load(root / file, configuration(modelUnits));
        logger_.info("Loaded " + file + " (computeUnits=" + computeUnitsLabel(modelUnits) + ")");
        return model;
    };
    auto cond = load(condFile, units.conditioner);
    auto step = load(stepFile, units.flowLM);
    auto flow = load(flowFile, units.flowDecoder);
    auto mimi = load(mimiFile, units.mimiDecoder);
    {
        std::lock_guard lock(mutex_);
        // One model object serves both as cond step and as cond prefill.
        condStepModel_ = cond;
        condPrefillModel_ = cond;
        flowlmStepModel_ = step;
        flowDecoderModel_ = flow;
        mimiDecoderModel_ = mimi;
    }

    // The language's layer count is passed both to discovery and to the split layout.
    const auto layers = transformerLayers(language_);
    // The conditioner is read without flow-LM outputs; the step model below is read with them.
    const auto condKeys = ane ? PocketTtsLayerKeys::splitLayout(layers, false)
                              : PocketTtsLayerKeys::discover(*cond, layers, false, "cond_prefill");
    {
        std::lock_guard lock(mutex_);
        condLayerKeys_ = condKeys;
    }
    const auto stepKeys = ane ? PocketTtsLayerKeys::splitLayout(layers, true)
                              : PocketTtsLayerKeys::discover(*step, layers, true, "flowlm_step");
    {
        std::lock_guard lock(mutex_);
        flowlmLayerKeys_ = stepKeys;
        // Prefill keys equal the cond keys because both roles share one model.
        condPrefillLayerKeys_ = condKeys;
    }
    auto mimiKeys = PocketTtsMimiKeys::discover(*mimi);
    {
        std::lock_guard lock(mutex_);
        mimiDecoderKeysCache_ = std::move(mimiKeys);
    }
    logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
    // Constants come last, and isLoaded requires them, so a failure at any earlier step leaves the
    // store reported as not loaded.
    loadConstants(root);
}

void PocketTtsModelStore::loadStatePipeline(const fs::path& root) {
    // Checked before anything is loaded, so an older OS fails without touching the store.
    if (!platform::ProcessInfo::isOperatingSystemAtLeast(15)) {
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    }
    const auto start = Clock::now();
    // The flowLM override applies to the state bundle; without one it defaults to CPU plus Neural
    // Engine.
    const Units stateUnits = computeUnits_.flowLM.value_or(Units::cpuAndNeuralEngine);
    const auto bundle = root / std::string(PocketNames::pocketStateFile);
    // The same bundle is loaded twice, once per function name, to give the prefill and generate
    // models.
    PocketTtsStateModels models;
    models.prefill =
        coreml::MLModel::load(bundle, configuration(stateUnits, std::string(PocketNames::StateFunction::prefill)));
    models.generate =
        coreml::MLModel::load(bundle, configuration(stateUnits, std::string(PocketNames::StateFunction::generate)));
    {
        std::lock_guard lock(mutex_);
        // Published before the Mimi decoder loads; if that load fails, isLoaded stays false
        // because the decoder and constants are missing.
        stateModelsStore_ = models;
    }
    logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=" +
                 computeUnitsLabel(stateUnits) + ")");

    // Without an override the Mimi decoder runs on the CPU only.
    const Units mimiUnits = computeUnits_.mimiDecoder.value_or(Units::cpuOnly);
    auto mimi = coreml::MLModel::load(root / std::string(PocketNames::mimiDecoderFile), configuration(mimiUnits));
    {
        std::lock_guard lock(mutex_);
        mimiDecoderModel_ = mimi;
    }
    auto mimiKeys = PocketTtsMimiKeys::discover(*mimi);
    {
        std::lock_guard lock(mutex_);
        mimiDecoderKeysCache_ = std::move(mimiKeys);
    }
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=" + computeUnitsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
    loadConstants(root);
}

void PocketTtsModelStore::loadConstants(const fs::path& root) {
    // The loader runs outside the lock; the const shared bundle lets every caller use one copy of
    // the large tables.
    auto bundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    {
        std::lock_guard lock(mutex_);
        constantsBundle_ = std::move(bundle);
    }
    logger_.info("PocketTTS constants loaded");
}

// Each model accessor copies the pointer under the lock, so the caller's model stays alive even if
// a later load replaces it.
PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    if (!condStepModel_) throw notLoaded("cond_step model");
    return condStepModel_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    if (!condPrefillModel_) throw notLoaded("cond_prefill model");
    return condPrefillModel_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    if (!flowlmStepModel_) throw notLoaded("flowlm_step model");
    return flowlmStepModel_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    if (!flowDecoderModel_) throw notLoaded("flow_decoder model");
    return flowDecoderModel_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderModel_) throw notLoaded("mimi_decoder model");
    return mimiDecoderModel_;
}

// Only the separate-model pipeline sets condPrefillModel_, so this is false under aneState.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw notLoaded("constants");
    return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) throw notLoaded("repository");
    return *languageRootDirectory_;
}

// Key accessors return a copy and report absence as nullopt instead of throwing.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condLayerKeys_;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::flowlmLayerKeys() const {
    std::lock_guard lock(mutex_);
    return flowlmLayerKeys_;
}

std::optional<PocketTtsMimiKeys> PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return mimiDecoderKeysCache_;
}

std::optional<PocketTtsStateModels> PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return stateModelsStore_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(std::string_view voice) {
    // Names compare as text does: canonically equivalent spellings are one entry, letter case is not.
    const std::string key = platform::Unicode::nfc(voice);
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        // A cache hit returns before the repository check, so cached voices survive without a
        // recorded root.
        if (const auto found = voiceCache_.find(key); found != voiceCache_.end()) return found->second;
        if (!languageRootDirectory_) throw notLoaded("repository");
        root = *languageRootDirectory_;
    }
    // The download runs outside the lock with the caller's original spelling; the normalised form
    // is only the cache key.
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    std::lock_guard lock(mutex_);
    // Two concurrent misses on one key both fetch, and the later write stays in the cache.
    voiceCache_.insert_or_assign(key, data);
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // An already loaded encoder is kept, whichever kind it is.
        if (mimiEncoderModel_) return;
    }
    const Units units = computeUnits_.mimiEncoder.value_or(Units::cpuAndGPU);
    // The flag is stored under the same lock as the model, so encoderForCloning always reads a
    // matching pair.
    const auto loadEncoder = [&](const fs::path& bundle, bool packLocal) {
        const auto start = Clock::now();
        auto model = coreml::MLModel::load(bundle, configuration(units));
        {
            std::lock_guard lock(mutex_);
            mimiEncoderModel_ = std::move(model);
            mimiEncoderIsPackLocal_ = packLocal;
        }
        logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
    };
    // Non-English packs try their own encoder first; an empty result from ensurePackMimiEncoder
    // falls through to the shared encoder.
    if (language_ != PocketTtsLanguage::english) {
        if (const auto bundle = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_)) {
            logger_.info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
            loadEncoder(*bundle, true);
            return;
        }
    }
    const auto bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    loadEncoder(bundle, false);
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(encoderNotLoaded());
    return mimiEncoderModel_;
}

bool PocketTtsModelStore::mimiEncoderIsPackLocal() const {
    std::lock_guard lock(mutex_);
    return mimiEncoderIsPackLocal_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (!languageRootDirectory_) return false;
        root = *languageRootDirectory_;
    }
    // The pack-local v3 encoder sits in the language root, and the shared encoder two levels above
    // it.
    if (platform::FileManager::itemExists(root / std::string(PocketNames::mimiEncoderV3File))) return true;
    return platform::FileManager::itemExists(root.parent_path().parent_path() /
                                             std::string(PocketNames::mimiEncoderFile));
}

// Only a successful result is cached; failures re-read both files and repeat the warnings on each
// call.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::speakerProjection() {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
        // Before the pack root is known there is nothing to read, so no projection is returned.
        if (!languageRootDirectory_) return std::nullopt;
        root = *languageRootDirectory_;
    }
    const auto count = static_cast<std::size_t>(PocketTtsVoiceCloner::projectionValues);
    // The pseudo-inverse lies two levels above the language root; the target weights sit in the
    // pack's constants folder.
    auto pinv = readProjectionFile(root.parent_path().parent_path() / std::string(PocketNames::encoderRecoverPinvFile),
                                   count, logger_);
    auto target = readProjectionFile(
        root / std::string(PocketNames::constantsBinDir) / std::string(PocketNames::speakerProjWeightFile), count,
        logger_);
    // Both matrices are required; either one alone is discarded.
    if (pinv && target) {
        PocketTtsVoiceCloner::SpeakerProjection projection(std::move(*pinv), std::move(*target));
        std::lock_guard lock(mutex_);
        speakerProjectionCache_ = projection;
        return projection;
    }
    const std::string raw(rawValue(language_));
    // English logs nothing; the four 6-layer languages get the encoder advice, and the other
    // non-English packs get the missing-asset note.
    if (isSixLayerNonEnglish(language_)) {
        logger_.warning("PocketTTS live voice cloning for the " + raw +
                        " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is unavailable \u2014 "
                        "the shared-encoder fallback produces garbled/truncated output for this pack. Retry once the "
                        "encoder can be downloaded, or use the 24-layer variant (" +
                        raw + "_24l).");
    } else if (language_ != PocketTtsLanguage::english) {
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                        "Live voice cloning will not place the voice correctly until they are available.");
    }
    return std::nullopt;
}

// The model and its pack-local flag are read under one lock for a consistent pair.
PocketTtsModelStore::ModelPtr PocketTtsModelStore::encoderForCloning(bool& packLocal) const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(encoderNotLoaded());
    packLocal = mimiEncoderIsPackLocal_;
    return mimiEncoderModel_;
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    bool packLocal = false;
    const auto encoder = encoderForCloning(packLocal);
    // A pack-local encoder is used without a projection; otherwise speakerProjection may still be
    // nullopt, which is passed on as is.
    const auto projection = packLocal ? std::nullopt : speakerProjection();
    const auto samples = PocketTtsVoiceCloner::loadReferenceAudio(audioFile);
    return PocketTtsVoiceCloner::encodeVoice(samples, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    bool packLocal = false;
    const auto encoder = encoderForCloning(packLocal);
    const auto projection = packLocal ? std::nullopt : speakerProjection();
    return PocketTtsVoiceCloner::encodeVoice(samples, *encoder, projection);
}

// Replaces the listed items wholesale; the Mimi encoder, its flag, the speaker projection and the
// voice cache are left as they were.
void PocketTtsModelStore::setLoadedItemsForTesting(LoadedItems items) {
    std::lock_guard lock(mutex_);
    condStepModel_ = std::move(items.condStep);
    condPrefillModel_ = std::move(items.condPrefill);
    flowlmStepModel_ = std::move(items.flowlmStep);
    flowDecoderModel_ = std::move(items.flowDecoder);
    mimiDecoderModel_ = std::move(items.mimiDecoder);
    constantsBundle_ = std::move(items.constants);
    languageRootDirectory_ = std::move(items.languageRoot);
    condLayerKeys_ = std::move(items.condLayerKeys);
    condPrefillLayerKeys_ = std::move(items.condPrefillLayerKeys);
    flowlmLayerKeys_ = std::move(items.flowlmLayerKeys);
    mimiDecoderKeysCache_ = std::move(items.mimiDecoderKeys);
    stateModelsStore_ = std::move(items.stateModels);
}

namespace PocketTtsSynthesizer {

const platform::TaskLocal<std::shared_ptr<PocketTtsModelStore>>& modelStoreContext() {
    // Function-local static whose default is a null store, meaning no binding.
    static const platform::TaskLocal<std::shared_ptr<PocketTtsModelStore>> context{nullptr};
    return context;
}

std::shared_ptr<PocketTtsModelStore> requireModelStore() {
    // Reads the store bound for the current task; a null value means none was bound.
    auto store = modelStoreContext().get();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

}  // namespace PocketTtsSynthesizer

}  // namespace sonaric
