/*
 * Holds one variant's CoreML models and tokenizer behind a single mutex and loads them lazily.
 * loadIfNeeded gets the repository folder from the downloader, then loads the encoder, the decoder
 * and the tokenizer in turn, publishing each under the lock as soon as it exists. Vocoders load
 * per bucket on first request, from the folder that load recorded. Accessors copy the shared
 * pointers out under the lock, so a caller's reference stays valid after unload() drops the
 * store's own.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"

#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "Sonaric/TTS/Runtime/StageBundleLoading.hpp"

namespace sonaric {

namespace {

// Wraps the shared stage-bundle loader with this engine's error factories: a missing bundle
// becomes modelFileNotFound and a failed load becomes corruptedModel, each carrying the path the
// loader reports.
std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& folder, const std::string& relativePath,
                                           coreml::MLComputeUnits units, const AppLogger& logger) {
    return SynthesisRuntime::loadStageBundle(
        folder, relativePath, units, logger,
        [](const std::string& path) { return LuxTtsError::modelFileNotFound(path); },
        [](const std::string& path, const std::string& text) { return LuxTtsError::corruptedModel(path, text); });
}

}  // namespace

LuxTtsModelStore::LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                                   std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), computeUnitsOverride_(computeUnitsOverride), variant_(std::move(variant)) {}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // The text encoder alone marks the store as loaded. Two callers can both pass this check
        // before either one publishes. Each then runs the whole load, and the later assignments
        // replace the earlier models.
        if (textEncoderModel_) return;
    }
    const auto folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    {
        std::lock_guard lock(mutex_);
        // The folder is recorded before any model loads, so vocoder() can still find it if the
        // encoder load below throws.
        repoDirectory_ = folder;
    }
    logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    // Timing starts after the download, so the logged duration covers only the three loads.
    const auto start = platform::SuspendingClock::now();
    // The override wins. Without one, the ANE variant runs on CPU plus Neural Engine and every
    // other variant runs on CPU plus GPU.
    const coreml::MLComputeUnits units = computeUnitsOverride_.value_or(variant_ == ModelNames::LuxTts::aneVariant
                                                                            ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                                            : coreml::MLComputeUnits::cpuAndGPU);
    auto encoder = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), units, logger_);
    {
        std::lock_guard lock(mutex_);
        // The encoder is published at once rather than after all three loads. If the decoder or
        // tokenizer load then throws, later loadIfNeeded calls return early, and fmDecoder() or
        // tokenizer() throw notInitialized.
        textEncoderModel_ = encoder;
    }
    auto decoder = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), units, logger_);
    {
        std::lock_guard lock(mutex_);
        fmDecoderModel_ = decoder;
    }
    auto tokenizer = std::make_shared<const LuxTtsTokenizer>(folder / ModelNames::LuxTts::tokensFile);
    {
        std::lock_guard lock(mutex_);
        loadedTokenizer_ = tokenizer;
    }
    const double seconds = std::chrono::duration<double>(platform::SuspendingClock::now() - start).count();
    logger_.info("LuxTTS models loaded in " + platform::NumberText::fixed(seconds, 2) + "s");
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return textEncoderModel_;
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return loadedTokenizer_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::loadedTokenizer() const {
    std::lock_guard lock(mutex_);
    return loadedTokenizer_;
}

// Checks the cache and copies the folder under the lock, then loads outside it. The file is chosen
// only as 282 or not 282, but the cache key is the exact bucket, so 555 and 300 each load and keep
// their own copy of the 555 model.
std::shared_ptr<coreml::MLModel> LuxTtsModelStore::vocoder(std::int64_t bucket) {
    std::filesystem::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
        // The folder is set by a completed ensureModels or by the test seam. unload() keeps it, so
        // vocoders reload after unload without a new loadIfNeeded.
        if (!repoDirectory_) throw LuxTtsError::notInitialized();
        folder = *repoDirectory_;
    }
    const std::string path(bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
    // Vocoders ignore the variant: without an override they use CPU plus GPU.
    auto model = loadModel(folder, path, computeUnitsOverride_.value_or(coreml::MLComputeUnits::cpuAndGPU), logger_);
    std::lock_guard lock(mutex_);
    // A request that raced this one and finished first keeps its model: every caller sees one.
    return vocoderModels_.try_emplace(bucket, std::move(model)).first->second;
}

// repoDirectory_ survives this call. References already handed out keep their models alive through
// shared ownership.
void LuxTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    loadedTokenizer_.reset();
    vocoderModels_.clear();
}

std::optional<std::filesystem::path> LuxTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// Replaces every field wholesale. When no folder is passed, repoDirectory_ is cleared, and any
// uncached vocoder() request then throws notInitialized.
void LuxTtsModelStore::installLoadedForTesting(std::shared_ptr<coreml::MLModel> textEncoder,
                                               std::shared_ptr<coreml::MLModel> fmDecoder,
                                               std::map<std::int64_t, std::shared_ptr<coreml::MLModel>> vocoders,
                                               std::shared_ptr<const LuxTtsTokenizer> tokenizer,
                                               std::optional<std::filesystem::path> repoDirectory) {
    std::lock_guard lock(mutex_);
    textEncoderModel_ = std::move(textEncoder);
    fmDecoderModel_ = std::move(fmDecoder);
    vocoderModels_ = std::move(vocoders);
    loadedTokenizer_ = std::move(tokenizer);
    repoDirectory_ = std::move(repoDirectory);
}

}  // namespace sonaric
