#pragma once
// The public entry point of the StyleTTS2 engine: English text (or IPA, or symbol ids) and a short
// reference recording in, mono 24 kHz samples of the text in the reference's voice style out.
// initialize() fetches and loads the stage models, the G2P assets and the lexicon cache; cleanup()
// drops everything and a later initialize() loads anew.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only and is
// never held while a download, a model load, phonemisation or a synthesis runs. An operation keeps
// the parts it started with; a cleanup() meanwhile unloads the store, so the running synthesis fails
// with StyleTTS2Error.notInitialized at its next stage.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"

namespace sonaric {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2MelExtractor;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    struct ReferenceMel {
        std::vector<float> mel;  // band-major, 80 bands x frames
        std::int64_t frames = 0;
    };

    // `directory`: the models root for the StyleTTS2 models and the G2P assets (none: the default).
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    ~StyleTTS2Manager();
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager for `cacheDirectory`, initialised; initialize()'s errors pass through.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               coreml::MLComputeUnits computeUnits);

    const AppLogger& logger() const noexcept { return logger_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    bool isAvailable() const;

    // Nothing when ready. Loads the store (kept even when a later step fails), the G2P assets, the
    // lexicon cache folder and the shared G2P model; their errors pass through unchanged. A lexicon
    // cache that does not load leaves G2P-only phonemisation (with a warning).
    void initialize();

    // Text: phonemized, cut into pieces of at most 255 characters, each synthesized with its own pad
    // id and the same reference, alpha, beta and seed, joined without gaps.
    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // An IPA string, encoded whole with the pad prepended.
    std::vector<float> synthesizeIPA(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Symbol ids as they are.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds,
                                  const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Symbol ids and a ready log-mel (its frame count is the synthesizer's to check).
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);

    // The reference file's log-mel; a clip too short for a frame gives 0 frames instead of an error.
    // StyleTTS2Error.unsupportedReferenceAudio(<converter error>) for a file that cannot be read.
    ReferenceMel referenceMel(const std::filesystem::path& referenceAudioURL) const;

    // Unloads the store and drops every part. Never throws.
    void cleanup() noexcept;

    // Test seam: the state initialize() ends in, with the given (loaded) store and phonemizer.
    void installForTesting(std::shared_ptr<StyleTTS2ModelStore> store, std::shared_ptr<StyleTTS2Phonemizer> phonemizer);
    std::shared_ptr<StyleTTS2ModelStore> storeForTesting() const;

private:
    // initialize() once it knows that work is needed.
    void prepare();

    struct Parts;
    Parts parts() const;
    // Sets the store and phonemizer with a new mel extractor and synthesizer, all at once.
    void install(std::shared_ptr<StyleTTS2ModelStore> store, std::shared_ptr<StyleTTS2Phonemizer> phonemizer);
    ReferenceMel loadReference(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& url,
                               bool requireFrames) const;
    std::vector<float> synthesizeIdsFromFile(std::vector<std::int32_t> ids, const std::filesystem::path& url,
                                             float alpha, float beta, std::uint64_t noiseSeed);

    const AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonaric
