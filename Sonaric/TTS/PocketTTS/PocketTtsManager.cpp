/*
 * Each synthesis and session call first checks, under the lock, that the manager is initialized
 * and resolves the voice name. It then releases the lock and runs the synthesizer or the session
 * factory with the owned store bound as the model-store context. initialize() loads the store
 * outside the lock and sets the flag only after the load returns, so a load that throws leaves the
 * manager uninitialized. Cloning, saving and loading voices go straight to the store or the voice
 * cloner and skip the initialization check.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsManager.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

// Removes what stands at the output path before a synthesis replaces it. Only a file (or a symbolic
// link, which is removed, not followed) is removed: a folder or a device where a file was expected is
// a caller's mistake that must not cost data.
void removeExistingOutput(const fs::path& file) {
    // When nothing stands at the path, there is nothing to remove and the later write creates the
    // file.
    const auto attributes = platform::FileManager::attributesOfItemIfExists(file);
    if (!attributes) return;
    switch (attributes->type) {
        case fs::file_type::regular:
        case fs::file_type::symlink:
            platform::FileManager::removeItem(file);
            return;
        case fs::file_type::directory:
            // A folder fails with EISDIR and any other kind of item with EEXIST. Both leave the
            // item in place, and because synthesizeToFile calls this first, no synthesis runs.
            throw platform::PlatformError::fileWriting(EISDIR, file.string());
        default:
            throw platform::PlatformError::fileWriting(EEXIST, file.string());
    }
}

// Runs body with store bound as the synthesizer's model-store context, so the synthesizer and the
// session factory see this manager's models. decltype(auto) passes on withValue's result type
// unchanged.
template <typename F>
decltype(auto) withStore(const std::shared_ptr<PocketTtsModelStore>& store, F&& body) {
    return PocketTtsSynthesizer::modelStoreContext().withValue(store, std::forward<F>(body));
}

}  // namespace

// The store is built here but loads nothing until initialize() or a cloning call asks for it.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : language_(language),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        std::move(computeUnits))),
      defaultVoice_(std::move(defaultVoice)) {}

PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // The load runs without the lock, so isAvailable(), defaultVoice() and the other locked calls
    // are not blocked during a download or load.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { modelStore_->loadIfNeeded(); });
    {
        std::lock_guard lock(mutex_);
        // Reached only when loadIfNeeded returned normally.
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

std::shared_ptr<PocketTtsModelStore> PocketTtsManager::initializedStore(
    std::string* voice, const std::optional<std::string>& requested) const {
    std::lock_guard lock(mutex_);
    // The check and the voice resolution happen under the lock, and the lock is released on
    // return, before any synthesis starts.
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    // The default voice is read at this moment, so a later setDefaultVoice() does not change a
    // call already in progress.
    if (voice) *voice = requested ? *requested : defaultVoice_;
    // Returned as a shared_ptr copy, so the caller holds the store for the whole call.
    return modelStore_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float temperature, bool deEss, std::int64_t maxTokensPerChunk) {
    // Delegates to synthesizeDetailed and keeps only the WAV bytes.
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, std::int64_t maxTokensPerChunk) {
    // There is no voice name to resolve here, so only the initialization check is needed.
    const auto store = initializedStore();
    return withStore(store,
                     [&] {
                         return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss,
                                                                 maxTokensPerChunk, language_);
                     })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           std::optional<std::string> voice,
                                                                           float temperature, bool deEss,
                                                                           std::int64_t maxTokensPerChunk) {
    std::string name;
    // name receives the requested voice or, when voice is empty, the current default voice.
    const auto store = initializedStore(&name, voice);
    return withStore(store, [&] {
        // name is a local that stays alive until withStore returns, so the string_view stays valid
        // for the whole synthesis.
        return PocketTtsSynthesizer::synthesize(text, std::string_view(name), temperature, std::nullopt, deEss,
                                                maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice,
                                                           float temperature, std::int64_t maxTokensPerChunk) {
    std::string name;
    const auto store = initializedStore(&name, voice);
    return withStore(store, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, std::string_view(name), temperature, std::nullopt,
                                                         maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, std::int64_t maxTokensPerChunk) {
    const auto store = initializedStore();
    return withStore(store, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk,
                                                         language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    std::string name;
    const auto store = initializedStore(&name, voice);
    // The voice is looked up before the context is bound, so an unknown name fails here and no
    // session is built.
    const auto voiceData = store->voiceData(name);
    return withStore(store,
                     [&] { return PocketTtsSessionFactory::makeSession(voiceData, seed, language_, temperature); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const auto store = initializedStore();
    return withStore(store,
                     [&] { return PocketTtsSessionFactory::makeSession(voiceData, seed, language_, temperature); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputFile,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        std::int64_t maxTokensPerChunk) {
    // Because removal comes first, a synthesis that then fails leaves no file at outputFile, not
    // the old one.
    removeExistingOutput(outputFile);
    const auto bytes = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    platform::FileIO::writeFile(outputFile,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Only the file name is logged, not the full path.
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Streams and sessions already handed out keep their models and keep running; only new
    // synthesis and session calls are refused.
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const {
    // Asks the store directly, without the lock or the initialization check.
    return modelStore_->isMimiEncoderAvailable();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    // Loads the encoder alone if it is not loaded yet, which lets cloning run before initialize().
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& voiceFile) {
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonaric
