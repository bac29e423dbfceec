#pragma once
// The public entry of LuxTTS voice cloning: speaks a text in the voice of a prompt recording whose
// transcript is known, from plain text, phoneme strings or token ids, at 48 kHz mono.
//
// A text that does not fit one synthesis pass is spoken as a chain of balanced spans, each
// conditioned on the audio of the span before it and joined with a short crossfade. Every pass is
// checked for pauses its text does not call for and drawn again (up to maxRedraws times) when it
// holds too many.
//
// Thread safety: a serial object. Its lock guards the fields only and is never held across a
// download, a model load or a synthesis pass, so a cleanup() may run while a synthesis waits; that
// synthesis then fails at its next pass with notInitialized. Cancellation of the calling task is
// tested before every pass and ends the call with platform::CancellationError.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesisResult.hpp"

namespace sonaric {

class LuxTtsG2p;
class LuxTtsModelStore;
class LuxTtsSynthesizer;

class LuxTtsManager {
public:
    // `directory`: the models root (none: defaultTtsModelsDirectory()); variant and override are
    // handed to the store unchanged. Loads nothing.
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~LuxTtsManager();
    LuxTtsManager(const LuxTtsManager&) = delete;
    LuxTtsManager& operator=(const LuxTtsManager&) = delete;

    // A manager built and initialised; the initialisation's errors pass through.
    static std::unique_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    bool isAvailable() const;

    // Loads the store unless ready (then returns at once without reporting progress). The store's
    // errors pass through and leave the manager as it was.
    void initialize(const DownloadProgressHandler& progressHandler = nullptr);

    // The English G2P, built on first need and kept for the manager's life.
    std::shared_ptr<const LuxTtsG2p> englishG2p();

    // Text front end: phonemizes text and transcript; pause marks of the text as given allow pauses.
    LuxTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                     std::string_view promptText, float speed, std::uint64_t seed,
                                     std::int64_t maxRedraws);
    // Phoneme front end: extraPauseAllowance n >= 1 allows n pauses spread evenly over the text.
    LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                             std::string_view promptPhonemes, float speed, std::uint64_t seed,
                                             std::int64_t maxRedraws, std::int64_t extraPauseAllowance);
    // Token front end.
    LuxTtsSynthesisResult synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             std::span<const std::int64_t> promptTokenIds, float speed,
                                             std::uint64_t seed, std::int64_t maxRedraws,
                                             std::int64_t extraPauseAllowance);

    // Unloads the store's models and forgets store and synthesizer; the G2P stays.
    void cleanup();

    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    const std::string& variant() const noexcept { return variant_; }

    // Test seams: a store (already loaded) to synthesize with, and a G2P in place of the bundled one.
    void installStoreForTesting(std::shared_ptr<LuxTtsModelStore> store);
    void installG2pForTesting(std::shared_ptr<const LuxTtsG2p> g2p);

private:
    std::shared_ptr<LuxTtsModelStore> currentStore() const;
    // Takes a loaded store and builds the synthesizer over it.
    void adopt(std::shared_ptr<LuxTtsModelStore> store);
    LuxTtsSynthesisResult synthesizeSpans(std::span<const std::int64_t> tokenIds,
                                          const std::filesystem::path& promptAudio,
                                          std::span<const std::int64_t> promptTokenIds, float speed, std::uint64_t seed,
                                          std::int64_t maxRedraws, std::span<const double> pausePositions);

    const AppLogger logger_{"LuxTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace sonaric
