/*
 * Turns text in one Kokoro language variant into phonemes and then into audio, using a shared
 * model store for models, vocabulary, voice packs and per-language front ends. `frontEnd` chooses
 * a per-variant row routine that yields phonemes plus optional normalized text.
 * `synthesizeDetailed` splits long phoneme strings into chunks, and `synthesizePhonemes` encodes
 * each chunk, slices a style from the voice pack and runs the v3 or the staged synthesizer.
 * `initialize` should run before synthesis to load the store and warm the variant's front end.
 * Most entry points also call `loadIfNeeded`, and only the default voice is guarded by the mutex.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"

#include <exception>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AudioWAV.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

// A supplied store is used as is, and then `directory`, `computeUnits` and `version` are ignored.
// When no voice is given, the variant's own default voice is used.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, KokoroAneVersion version)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant, version)),
      variant_(variant),
      english_(logger_, {{"\u027E", "T"}}),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(sonaric::defaultVoice(variant))) {}

KokoroAneManager::~KokoroAneManager() = default;

const std::string& KokoroAneManager::bnnsWarning() {
    static const std::string text =
        "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis "
        "(EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the "
        "26.6 line still crashes.";
    return text;
}

// On OS major version 26 with minor 4 or 5, the warning is only logged and initialization goes on.
void KokoroAneManager::initialize(const std::optional<std::unordered_set<std::string>>& preloadVoices) {
    const auto os = platform::ProcessInfo::operatingSystemVersion();
    if (os.majorVersion == 26 && (os.minorVersion == 4 || os.minorVersion == 5)) logger_.warning(bnnsWarning());
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { prepare(preloadVoices); });
}

// The store is loaded first, since the Spanish and French front ends and the voice packs come from
// it. Voices named in `preloadVoices` are loaded and then discarded so that later lookups find
// them ready.
void KokoroAneManager::prepare(const std::optional<std::unordered_set<std::string>>& preloadVoices) {
    store_->loadIfNeeded();
    switch (variant_) {
        case KokoroAneVariant::english:
            prepareEnglishFrontend();
            break;
        case KokoroAneVariant::spanish:
            (void)store_->spanishLexicon();
            break;
        case KokoroAneVariant::french:
            (void)store_->frenchFrontend();
            KokoroAneResourceDownloader::ensureMultilingualG2PAssets();
            break;
        case KokoroAneVariant::mandarin:
        case KokoroAneVariant::japanese:
            // Built on first use.
            break;
    }
    if (preloadVoices)
        for (const auto& voice : *preloadVoices) (void)store_->voicePack(voice);
}

bool KokoroAneManager::isAvailable() const {
    return store_->isLoaded();
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    english_.setCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::prepareEnglishFrontend() {
    english_.prepare();
}

std::shared_ptr<const KokoroAneVocab> KokoroAneManager::loadedVocabulary() {
    store_->loadIfNeeded();
    return store_->vocabulary();
}

// The vocabulary is passed as a callback, so the store is loaded only if the phonemizer actually
// asks for it. When `normalized` is non-null it receives the normalized text; otherwise that text
// is dropped.
std::string KokoroAneManager::englishRow(std::string_view text, std::optional<std::string>* normalized) {
    auto normalizedText = KokoroEnglishFrontEnd::normalize(text);
    auto result = english_.phonemizeNormalized(normalizedText, [this] { return loadedVocabulary(); });
    if (normalized) *normalized = std::move(normalizedText);
    return result;
}

// Empty text yields false. ASCII digits fall in the gap between 0x2F and 0x3A, so any digit makes
// this return true and sends the text through G2P.
bool KokoroAneManager::containsNonPhonemeCharacters(std::string_view text) {
    const auto inRepertoire = [](char32_t s) {
        return (s >= 0x20 && s <= 0x2F) || (s >= 0x3A && s <= 0x40) || (s >= U'A' && s <= U'Z') ||
               (s >= U'a' && s <= U'z') || (s >= 0x5B && s <= 0x60) || (s >= 0x7B && s <= 0x7E) || s == 0xAB ||
               s == 0xBB || (s >= 0xC0 && s <= 0x3FF) || (s >= 0x1D00 && s <= 0x1DBF) || (s >= 0x2010 && s <= 0x2027) ||
               (s >= 0x2039 && s <= 0x203A);
    };
    for (const char32_t scalar : platform::Unicode::scalars(text))
        if (!inRepertoire(scalar)) return true;
    return false;
}

// Returns the phonemes unchanged if any character is a letter. Otherwise it throws, and the
// message quotes the caller's original text rather than the phonemes.
std::string KokoroAneManager::ensurePhonemesProduced(std::string phonemes, std::string_view text) {
    for (const std::string_view character : platform::Unicode::characters(phonemes))
        if (platform::Unicode::isLetter(character)) return phonemes;
    throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

// The store is loaded before `looksLikeHanzi`, since the G2P pipeline below comes from it. For
// example, "123" has no Hanzi, the normalizer turns it into numerals, and it then goes through
// G2P. Text that still has no Hanzi is returned as phonemes with no normalized text.
KokoroAneManager::FrontEndResult KokoroAneManager::mandarinRow(std::string_view text) {
    store_->loadIfNeeded();
    std::string input(text);
    if (!MandarinG2P::looksLikeHanzi(input)) {
        // Digits alone become Chinese numerals; text that still has no Hanzi is taken as phonemes.
        input = MandarinNumberNormalizer::normalize(input);
        if (!MandarinG2P::looksLikeHanzi(input)) return {std::nullopt, std::move(input)};
    }
    auto phonemes = store_->mandarinG2PPipeline().phonemize(input);
    return {std::move(input), std::move(phonemes)};
}

KokoroAneManager::FrontEndResult KokoroAneManager::japaneseRow(std::string_view text) {
    // Non-empty text made only of characters in the phoneme repertoire, such as "konnichiwa", is
    // passed through unchanged as phonemes. Empty text and text containing, for example, a digit
    // are width-normalized and run through G2P.
    if (!text.empty() && !containsNonPhonemeCharacters(text)) return {std::nullopt, std::string(text)};
    std::string normalized = normalizeJapaneseWidth(text);
    auto phonemes = store_->japaneseFrontend()->phonemize(normalized);
    return {std::move(normalized), std::move(phonemes)};
}

// Numbers are verbalized for either language before G2P. French uses the store's French front end,
// while Spanish uses SpanishG2P with the store's lexicon.
KokoroAneManager::FrontEndResult KokoroAneManager::romanceRow(std::string_view text) {
    const bool french = variant_ == KokoroAneVariant::french;
    std::string verbalized = verbalizeRomanceNumbers(text, french);
    std::string phonemes = french ? store_->frenchFrontend()->phonemize(verbalized)
                                  : SpanishG2P::phonemize(verbalized, *store_->spanishLexicon());
    return {std::move(verbalized), ensurePhonemesProduced(std::move(phonemes), text)};
}

KokoroAneManager::FrontEndResult KokoroAneManager::frontEnd(std::string_view text) {
    switch (variant_) {
        case KokoroAneVariant::mandarin:
            return mandarinRow(text);
        case KokoroAneVariant::japanese:
            return japaneseRow(text);
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french:
            return romanceRow(text);
        case KokoroAneVariant::english:
            break;
    }
    // English is also the fallback for any value outside the enum; `englishRow` writes the
    // normalized text straight into the result.
    FrontEndResult result;
    result.phonemes = englishRow(text, &result.normalizedText);
    return result;
}

std::string KokoroAneManager::phonemes(std::string_view text) {
    return frontEnd(text).phonemes;
}

std::string KokoroAneManager::englishPhonemes(std::string_view text) {
    prepareEnglishFrontend();
    return englishRow(text, nullptr);
}

KokoroAneSynthesisResult KokoroAneManager::synthesizePhonemes(std::string_view phonemes,
                                                              std::optional<std::string> normalizedText,
                                                              const std::optional<std::string>& voice, float speed) {
    store_->loadIfNeeded();
    const auto vocab = store_->vocabulary();
    // With no voice given, the default voice is read under the mutex, so a concurrent
    // `setDefaultVoice` is seen either wholly or not at all.
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const auto ids = vocab->encode(phonemes);
    // The style row is chosen by the phoneme count in Unicode scalars, which is the same measure
    // as maxPhonemeLength.
    const auto style = pack->slice(static_cast<std::int64_t>(KokoroAneVocab::phonemeLength(phonemes)));
    auto result = store_->version() == KokoroAneVersion::v3
                      ? store_->synthesizeV3(ids, style.styleS, style.styleTimbre, speed)
                      : KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
    // Both fields are overwritten so the result describes this call's input, whatever the
    // synthesizer filled in.
    result.phonemes = std::string(phonemes);
    result.normalizedText = std::move(normalizedText);
    return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed) {
    auto front = frontEnd(text);
    // The final `true` and the break characters are passed straight to the chunker, and each chunk
    // is meant to stay within 510 scalars.
    const auto chunks =
        chunkPhonemes(front.phonemes, KokoroAneConstants::maxPhonemeLength, phonemeChunkBreakCharacters(), true);
    if (chunks.size() < 2) {
        // The whole string normally; but when the chunker's trimming is what brought it within the
        // limit, the trimmed chunk, so text never fails with phonemeSequenceTooLong.
        const bool trimmedFits =
            chunks.size() == 1 && KokoroAneVocab::phonemeLength(front.phonemes) >
                                      static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength);
        // With zero chunks, `trimmedFits` is false and the untrimmed string is synthesized.
        auto result =
            synthesizePhonemes(trimmedFits ? chunks.front() : front.phonemes, front.normalizedText, voice, speed);
        // Reports the full front-end phonemes even when only the trimmed chunk was spoken.
        result.phonemes = front.phonemes;
        return result;
    }
    std::vector<KokoroAneSynthesisResult> results;
    results.reserve(chunks.size());
    // Chunks are synthesized in order, one at a time, and cancellation is checked before each one.
    // Each chunk carries no normalized text; the whole text's normalized form is attached once to
    // the merged result.
    SynthesisRuntime::forEachChunk(
        chunks.size(), SynthesisRuntime::CancellationPoint::beforeEachChunk,
        [&](std::size_t index) { results.push_back(synthesizePhonemes(chunks[index], std::nullopt, voice, speed)); });
    auto joined = KokoroAneSynthesisResult::merging(results);
    joined.normalizedText = std::move(front.normalizedText);
    joined.phonemes = std::move(front.phonemes);
    return joined;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    return synthesizePhonemes(phonemes, std::nullopt, voice, speed);
}

std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
    // Any exception from WAV encoding is rethrown as audioConversionFailed, carrying the original
    // error's localized description.
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (...) {
        throw KokoroAneError::audioConversionFailed(platform::localizedDescription(std::current_exception()));
    }
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed) {
    return wav(synthesizeDetailed(text, voice, speed));
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed));
}

// Releases the store's resources first and then resets the English phonemizer, which is held apart
// from the store.
void KokoroAneManager::cleanup() {
    store_->cleanup();
    english_.resetPhonemizer();
}

}  // namespace sonaric
