#pragma once
// The public entry point of the Prosel engine: English text, or an IPA phoneme string, to 24 kHz
// mono samples with a small encoder and bucketed synthesizer models, in the micro or nano size.
// initialize() fetches and loads the models and the English front end (the StyleTTS2 phonemizer over
// the shared lexicon cache and neural G2P); if the front end cannot be had, IPA input still works and
// text gets a phonemizer without a lexicon. The phoneme string is cut into chunks of at most 240
// characters; chunk i is one synthesis pass with the seed noiseSeed + i (wrapping), and the chunks
// are joined by silences whose length follows the punctuation that ends the previous chunk.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only and is
// never held while a download, a model load, phonemisation or a pass runs. A synthesis keeps the
// synthesizer it started with; a cleanup() meanwhile unloads the store, so its next pass fails with
// ProselError.notInitialized. Cancellation of the calling task is honoured before every chunk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"

namespace sonaric {

class ProselModelStore;
class ProselSynthesizer;
class StyleTTS2Phonemizer;

class ProselManager {
public:
    static constexpr int sampleRate = ProselConstants::sampleRate;

    // `directory`: the models root (none: the default TTS models directory). Loads nothing.
    explicit ProselManager(ProselVariant variant = ProselVariant::micro,
                           std::optional<std::filesystem::path> directory = std::nullopt,
                           coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                           float noiseScale = ProselConstants::defaultNoiseScale,
                           float speed = ProselConstants::defaultSpeed);
    ~ProselManager();
    ProselManager(const ProselManager&) = delete;
    ProselManager& operator=(const ProselManager&) = delete;

    // A manager with the default noise scale (0.667) and speed (1.0), initialised; initialize()'s
    // errors pass through and no manager is returned.
    static std::unique_ptr<ProselManager> downloadAndCreate(
        ProselVariant variant = ProselVariant::micro, std::optional<std::filesystem::path> directory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // Nothing when ready. Loads the store (its errors pass through and nothing is kept), then the
    // English front end; a front-end failure is logged as a warning, leaves a phonemizer without a
    // lexicon and is not retried before cleanup(). A cancellation leaves the manager as it was.
    void initialize();
    bool isAvailable() const;

    // synthesize(text:noiseSeed:): phonemized, then as synthesizeIPA. ProselError.notInitialized
    // before initialize(); phonemizationFailed(<error>) when the phonemizer fails.
    std::vector<float> synthesizeText(std::string_view text, std::uint64_t noiseSeed = 0);
    // synthesize(ipa:noiseSeed:). notInitialized before initialize() or after cleanup();
    // inputProcessingFailed "no speakable phonemes in input" when nothing is left after chunking,
    // "synthesis produced no audio" when every chunk was skipped; a pass's errors unchanged, with no
    // partial audio.
    std::vector<float> synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed = 0);

    // Unloads the store's models and drops the store, synthesizer and phonemizer.
    void cleanup();

    const AppLogger& logger() const noexcept { return logger_; }
    ProselVariant variant() const noexcept { return variant_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    float noiseScale() const noexcept { return noiseScale_; }
    float speed() const noexcept { return speed_; }
    bool hasPhonemizer() const;
    std::shared_ptr<ProselModelStore> store() const;

    // ---- The symbol table

    // The 178 scalars whose positions are the token ids: "_" (pad and blank), 16 punctuation marks
    // and the space, the 52 ASCII letters and 109 IPA scalars (the apostrophe at 174 and again at 176,
    // U+0329 at 175, "ᵻ" at 177).
    static const std::vector<char32_t>& symbolScalars();
    // Scalar to id, filled in list order, so the apostrophe maps to 176: 177 entries.
    static std::int32_t symbolId(char32_t scalar) noexcept;  // -1 for a scalar outside the table
    // The one-scalar strings of the table: 177 distinct tokens the lexicon may keep.
    static const std::unordered_set<std::string>& allowedLexiconTokens();
    // The id of every scalar of the text, in order; scalars outside the table are dropped.
    static std::vector<std::int32_t> encodeSymbols(std::string_view text);
    // [0, t1, 0, t2, …, tk, 0]: 2k + 1 ids, [0] for none.
    static std::vector<std::int32_t> intersperseBlank(std::span<const std::int32_t> ids);
    // Zero samples after a chunk, by its last character once spaces and tabs are trimmed: "?" 6720,
    // "!" 5760, "." 5280, ";" 3840, ":" 3120, "," 2160, anything else or nothing 1920. Whole
    // characters compare: a "?" carrying a combining mark is "anything else".
    static std::int64_t pauseSamples(std::string_view chunk);

    // Test seam: the ready state with the given (loaded) store and phonemizer.
    void installForTesting(std::shared_ptr<ProselModelStore> store, std::shared_ptr<StyleTTS2Phonemizer> phonemizer);

private:
    std::shared_ptr<StyleTTS2Phonemizer> loadFrontEnd() const;

    const AppLogger logger_{"ProselManager"};
    const ProselVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;

    mutable std::mutex mutex_;
    std::shared_ptr<ProselModelStore> store_;
    std::shared_ptr<const ProselSynthesizer> synthesizer_;
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace sonaric
