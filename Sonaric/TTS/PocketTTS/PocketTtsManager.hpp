#pragma once
// The public entry of PocketTTS: one manager per language pack. initialize() downloads (when needed)
// and loads the pack; then a text becomes WAV bytes, a result with samples, a stream of frames, or is
// fed piece by piece to a session; voices can be cloned from reference audio, also before
// initialize(). The manager owns one model store and binds it as the model-store context around
// every synthesis and session call; streams and sessions handed out keep the models they hold.
//
// Thread safety: a serial object whose lock guards only its own fields and is never held across a
// download, a load or a synthesis, so several syntheses, streams and sessions may run at once over
// the one store. Every call draws a fresh random seed. cleanup() marks the manager uninitialized
// without unloading anything, so a later initialize() returns without loading again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsModelPlacement.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsPrecision.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace sonaric {

class PocketTtsModelStore;
class PocketTtsSession;

class PocketTtsManager {
public:
    // Loads nothing. No directory means the synthesis cache folder.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaultUnits());
    ~PocketTtsManager();
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    PocketTtsLanguage language() const noexcept { return language_; }
    bool isAvailable() const;

    // Downloads and loads the pack unless loaded; its errors pass through and leave the manager as it was.
    void initialize();

    // Every synthesis and session call fails with PocketTTSError::modelNotFound("PocketTTS model not
    // initialized") before initialize() and after cleanup(). An absent voice is the default voice.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature, bool deEss = true,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                             float temperature = PocketTtsConstants::temperature,
                                             std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature,
                                             std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // A started session; no seed means a random one.
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);

    // Removes a file already at outputFile first (also when the manager is not initialized; a folder
    // or other non-file there is refused and left alone), then writes the WAV bytes atomically.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                          std::optional<std::string> voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // Not checked here: an unknown name fails in the store's voice lookup.
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void cleanup();

    // Voice cloning works whether or not the manager is initialized.
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    // Samples at 24 kHz mono.
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    // Clones and saves; the voice is returned only when it was saved.
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

    // The store the manager owns (shared with the streams and sessions it hands out).
    const std::shared_ptr<PocketTtsModelStore>& modelStore() const noexcept { return modelStore_; }

private:
    // The store after the initialization check; `voice` resolved against the default voice.
    std::shared_ptr<PocketTtsModelStore> initializedStore(std::string* voice = nullptr,
                                                          const std::optional<std::string>& requested = {}) const;

    const AppLogger logger_{"PocketTtsManager"};
    const PocketTtsLanguage language_;
    const std::shared_ptr<PocketTtsModelStore> modelStore_;

    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonaric
