#pragma once
// The public entry point of Kokoro synthesis: text, or a ready phoneme string, to 24 kHz speech
// through one language variant's front end and the store's models. Long phoneme strings are cut
// into chunks of at most 510 Unicode scalars (after the last break character or whitespace), each
// chunk synthesised on its own and the samples laid end to end.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only (the
// default voice); the store, the front end, downloads and predictions run outside it.
// Cancellation of the calling task is honoured between chunks (and between stages in the chain).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Sonaric/TTS/Kokoro/KokoroEnglishFrontEnd.hpp"

namespace sonaric {

class KokoroAneModelStore;

class KokoroAneManager {
public:
    // A given store is used as it is (directory, compute units and version are then ignored);
    // otherwise one is made from them. Nothing loads here.
    explicit KokoroAneManager(KokoroAneVariant variant = KokoroAneVariant::english,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits(),
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr,
                              KokoroAneVersion version = KokoroAneVersion::legacy);
    ~KokoroAneManager();
    KokoroAneManager(const KokoroAneManager&) = delete;
    KokoroAneManager& operator=(const KokoroAneManager&) = delete;

    // Logs the BNNS warning on OS 26.4 and 26.5, loads the store, warms the variant's front end
    // (English: the G2P assets and networks; Spanish: the exceptions lexicon; French: the front end
    // and the multilingual G2P assets) and loads the given voices (the first failure ends the call).
    void initialize(const std::optional<std::unordered_set<std::string>>& preloadVoices = std::nullopt);
    bool isAvailable() const;

    std::string defaultVoice() const;
    // Not validated: a wrong id fails at the next synthesis.
    void setDefaultVoice(std::string voice);
    // Word-to-phoneme overrides for English; the next English use rebuilds the phonemizer.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    // Pronunciation overrides for Mandarin, kept by the store and used from the next call on.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // Prepares the English front end, then phonemizes English whatever the variant.
    std::string englishPhonemes(std::string_view text);
    // The G2P assets and networks and the English lexicon; once per manager.
    void prepareEnglishFrontend();
    // The phoneme string of the manager's variant.
    std::string phonemes(std::string_view text);

    // WAV bytes (16-bit PCM, mono, 24 kHz, not normalised); an encoder failure becomes
    // KokoroAneError::audioConversionFailed.
    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = 1.0f);
    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f);
    // No front end and no chunking: above 510 scalars KokoroAneError::phonemeSequenceTooLong.
    std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = 1.0f);
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f);

    // Empties the store and drops the cached phonemizer; voice, lexicons and variant stay.
    void cleanup();

    KokoroAneVariant variant() const noexcept { return variant_; }
    const std::shared_ptr<KokoroAneModelStore>& store() const noexcept { return store_; }

    // The BNNS warning's text, logged when the OS version is 26.4 or 26.5.
    static const std::string& bnnsWarning();

    // Whether some scalar lies outside the repertoire of phoneme strings (ASCII letters and
    // punctuation, the guillemets, Latin and IPA letters, modifiers and combining marks, phonetic
    // extensions, general punctuation): digits, kana and kanji count as text. A Japanese text
    // without such a scalar is taken as phonemes.
    static bool containsNonPhonemeCharacters(std::string_view text);
    // `phonemes` when it holds a letter; else KokoroAneError::inputProcessingFailed("G2P produced no
    // phonemes for '<text>'.") quoting the caller's text.
    static std::string ensurePhonemesProduced(std::string phonemes, std::string_view text);

private:
    // initialize() after the platform checks: the models, the variant's front end, the voices.
    void prepare(const std::optional<std::unordered_set<std::string>>& preloadVoices);

    struct FrontEndResult {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };

    FrontEndResult frontEnd(std::string_view text);
    std::string englishRow(std::string_view text, std::optional<std::string>* normalized);
    FrontEndResult mandarinRow(std::string_view text);
    FrontEndResult japaneseRow(std::string_view text);
    FrontEndResult romanceRow(std::string_view text);
    KokoroAneSynthesisResult synthesizePhonemes(std::string_view phonemes, std::optional<std::string> normalizedText,
                                                const std::optional<std::string>& voice, float speed);
    std::shared_ptr<const KokoroAneVocab> loadedVocabulary();
    std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const;

    const AppLogger logger_{"KokoroAneManager"};
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    KokoroEnglishFrontEnd english_;

    mutable std::mutex mutex_;
    std::string defaultVoice_;
};

}  // namespace sonaric
