#pragma once
// Everything loaded for one PocketTTS language pack: the models of the chosen placement (or the
// stateful model pair), the discovered feature names, the constants, a cache of voices, and the Mimi
// encoder and speaker projection for live voice cloning. Downloads go through the resource
// downloader, constants and voices through the constants loader.
//
// A serial object: its state is guarded by one lock held only for short stretches, never across a
// download, a model load or a prediction, so a second call may run while one waits; concurrent calls
// are not merged (the later store wins).
//
// The model-store context: the synthesis entries and session factories take the store from a
// task-local value that the facade binds around its calls; tasks started inside the binding keep
// seeing it, also after the binding has ended.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Concurrency/TaskLocal.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsModelPlacement.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsPrecision.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelKeys.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonaric {

class PocketTtsModelStore {
public:
    using ModelPtr = std::shared_ptr<coreml::MLModel>;

    // Stores the settings; loads nothing. No directory means the synthesis cache folder.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits = {});
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const noexcept { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    const AppLogger& logger() const noexcept { return logger_; }

    // Downloads (when needed) and loads the pack. Returns at once only when everything of the
    // placement (models, keys and constants) is in place, so a call after a failed load completes it.
    void loadIfNeeded();

    ModelPtr condStep() const;
    ModelPtr condPrefill() const;
    ModelPtr flowlmStep() const;
    ModelPtr flowDecoder() const;
    ModelPtr mimiDecoder() const;
    bool hasCondPrefill() const;
    // Shared, never copied: the text-embedding table is large.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    // The language root (the pack folder).
    std::filesystem::path repoDir() const;

    // What the synthesis front ends read; absent until loaded (and always absent where the placement
    // has none).
    std::optional<PocketTtsLayerKeys> condLayerKeys() const;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys() const;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys() const;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeys() const;
    std::optional<PocketTtsStateModels> stateModels() const;

    // A voice by name, cached under exactly that name (two spellings are two entries).
    PocketTtsVoiceData voiceData(std::string_view voice);

    void loadMimiEncoderIfNeeded();
    ModelPtr mimiEncoder() const;
    bool mimiEncoderIsPackLocal() const;
    // On disk, without downloading or loading; false before the pack was loaded.
    bool isMimiEncoderAvailable() const;

    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    // Samples at 24 kHz mono.
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    // Test seam: the store holds exactly these items (absent ones cleared), as a partly loaded
    // pack would, so that front ends can be checked against every missing piece.
    struct LoadedItems {
        ModelPtr condStep, condPrefill, flowlmStep, flowDecoder, mimiDecoder;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::optional<std::filesystem::path> languageRoot;
        std::optional<PocketTtsLayerKeys> condLayerKeys, condPrefillLayerKeys, flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiDecoderKeys;
        std::optional<PocketTtsStateModels> stateModels;
    };
    void setLoadedItemsForTesting(LoadedItems items);

private:
    bool isLoaded() const;
    void loadModelPipeline(const std::filesystem::path& root);
    void loadStatePipeline(const std::filesystem::path& root);
    void loadConstants(const std::filesystem::path& root);
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjection();
    ModelPtr encoderForCloning(bool& packLocal) const;

    const AppLogger logger_;
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    ModelPtr condStepModel_;
    ModelPtr condPrefillModel_;
    ModelPtr flowlmStepModel_;
    ModelPtr flowDecoderModel_;
    ModelPtr mimiDecoderModel_;
    ModelPtr mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData, std::less<>> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

namespace PocketTtsSynthesizer {

// The model-store context: absent by default.
const platform::TaskLocal<std::shared_ptr<PocketTtsModelStore>>& modelStoreContext();
// The bound store, or PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store
// context.").
std::shared_ptr<PocketTtsModelStore> requireModelStore();

}  // namespace PocketTtsSynthesizer

}  // namespace sonaric
