/*
 * Holds the engine's parts behind one mutex and carries each request through them. initialize()
 * loads a model store, the front-end assets and a phonemizer, then install() puts the store, the
 * phonemizer, a new mel extractor and a synthesizer in place in one locked step. Every entry point
 * first copies the current parts through parts(), so a call keeps the shared_ptrs it took even if
 * cleanup() clears the fields meanwhile. Text goes phonemizer, chunker, encoder, synthesizer; IPA
 * and ids join later in that path; reference audio goes resampler, finite-sample check, mel
 * extractor.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// A copy of the three shared parts taken under the lock: the caller then holds its own references,
// which outlive a concurrent cleanup() or install().
struct StyleTTS2Manager::Parts {
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer;
    std::shared_ptr<StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<StyleTTS2Synthesizer> synthesizer;
};

namespace {

// The same StyleTTS2Constants mel settings as StyleTTS2MelExtractor::standard(), built on the heap
// so the parts can share it.
std::shared_ptr<StyleTTS2MelExtractor> makeMelExtractor() {
    namespace K = StyleTTS2Constants;
    return std::make_shared<StyleTTS2MelExtractor>(K::melNFFT, K::melWinLength, K::melHopLength, K::melNMels,
                                                   K::melFilterSampleRate, K::melLogMean, K::melLogStd,
                                                   K::melLogEpsilon);
}

// Only the dictionary's symbol strings are kept (the ids are dropped); the lexicon cache is loaded
// against this set.
std::unordered_set<std::string> allowedSymbols() {
    std::unordered_set<std::string> symbols;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) symbols.insert(symbol);
    return symbols;
}

// A missing part means initialize() has not finished or cleanup() has run; either way the caller
// gets notInitialized instead of a null dereference.
StyleTTS2Synthesizer& require(const std::shared_ptr<StyleTTS2Synthesizer>& synthesizer) {
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return *synthesizer;
}

const StyleTTS2MelExtractor& require(const std::shared_ptr<StyleTTS2MelExtractor>& extractor) {
    if (!extractor) throw StyleTTS2Error::notInitialized();
    return *extractor;
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// If initialize() throws, the unique_ptr is destroyed while unwinding and no manager is returned.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
    std::lock_guard lock(mutex_);
    return Parts{phonemizer_, melExtractor_, synthesizer_};
}

void StyleTTS2Manager::initialize() {
    // A manager that already has a synthesizer returns at once, so repeated calls after success
    // download and load nothing.
    if (isAvailable()) return;
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { prepare(); });
}

void StyleTTS2Manager::prepare() {
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    // The store is loaded first and published to store_ at once. It therefore stays reachable, and
    // cleanup() can unload it, even if a later step of prepare() throws. The other parts stay
    // unset until install().
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    // The returned folder is where the lexicon cache is loaded from below.
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureEnglishFrontEndAssets(directory_);
    G2PModel::shared().ensureModelsLoaded();

    std::shared_ptr<StyleTTS2Phonemizer> phonemizer;
    // A lexicon failure other than a cancellation does not fail initialize(). It leaves a
    // phonemizer with two empty lexicons, so every word goes through G2P. A cancellation is
    // rethrown and ends initialize().
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, allowedSymbols());
        const auto lower = cache.wordToPhonemes();
        const auto caseSensitive = cache.caseSensitiveWordToPhonemes();
        // A lexicon map that is absent is logged as 0 entries.
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lower ? lower->size() : 0) + " lower entries, " +
                     std::to_string(caseSensitive ? caseSensitive->size() : 0) + " case-sensitive entries");
        phonemizer = std::make_shared<StyleTTS2Phonemizer>(lower, caseSensitive);
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        logger_.warning("Lexicon cache load failed (" + platform::describing(error) +
                        "); falling back to G2P-only path");
        phonemizer = std::make_shared<StyleTTS2Phonemizer>(StyleTTS2Phonemizer::SharedLexicon{},
                                                           StyleTTS2Phonemizer::SharedLexicon{});
    }
    // store_ already holds this store; install() sets it again together with the new extractor and
    // synthesizer.
    install(std::move(store), std::move(phonemizer));
    logger_.info("StyleTTS2 ready (compute units: " + std::string(coreml::name(computeUnits_).value_or("unknown")) +
                 ")");
}

void StyleTTS2Manager::installForTesting(std::shared_ptr<StyleTTS2ModelStore> store,
                                         std::shared_ptr<StyleTTS2Phonemizer> phonemizer) {
    install(std::move(store), std::move(phonemizer));
}

// The extractor and synthesizer are built before the lock is taken. The lock then covers only the
// four assignments, so parts() never sees old and new parts mixed.
void StyleTTS2Manager::install(std::shared_ptr<StyleTTS2ModelStore> store,
                               std::shared_ptr<StyleTTS2Phonemizer> phonemizer) {
    auto melExtractor = makeMelExtractor();
    auto synthesizer = std::make_shared<StyleTTS2Synthesizer>(store);
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    phonemizer_ = std::move(phonemizer);
    melExtractor_ = std::move(melExtractor);
    synthesizer_ = std::move(synthesizer);
}

std::shared_ptr<StyleTTS2ModelStore> StyleTTS2Manager::storeForTesting() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// The file is resampled to StyleTTS2Constants::sampleRate. Any converter error except a
// cancellation becomes unsupportedReferenceAudio carrying its description, and non-finite samples
// raise the same error kind. requireFrames decides whether a clip that yields no mel frames is an
// error (the synthesis paths) or comes back with 0 frames (referenceMel()).
StyleTTS2Manager::ReferenceMel StyleTTS2Manager::loadReference(const StyleTTS2MelExtractor& extractor,
                                                               const fs::path& url, bool requireFrames) const {
    std::vector<float> samples;
    try {
        samples = AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate), false).resampleAudioFile(url);
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw StyleTTS2Error::unsupportedReferenceAudio(platform::describing(error));
    }
    requireFiniteSamples(samples, "reference audio at " + url.filename().string(),
                         StyleTTS2Error::unsupportedReferenceAudio);
    auto result = extractor.compute(samples);
    if (requireFrames && result.frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    return ReferenceMel{std::move(result.mel), result.frames};
}

// Phonemizes the whole text first, then chunks the phoneme string. Example: 600 phoneme characters
// cannot fit two 255-character pieces, so there are at least three, each synthesized separately
// and appended in order.
std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    const auto phonemizer = parts().phonemizer;
    if (!phonemizer) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = phonemizer->phonemize(text);
    const auto chunks =
        chunkPhonemes(phonemes, StyleTTS2Constants::maxPhonemeChunkChars, phonemeChunkBreakCharacters(), false);
    // With zero or one chunk, the unsplit phoneme string goes through synthesizeIPA, which reads
    // the reference file itself.
    if (chunks.size() < 2) return synthesizeIPA(phonemes, referenceAudioURL, alpha, beta, noiseSeed);

    const auto current = parts();
    // The reference is read and its mel computed once, before the loop; every chunk reuses it.
    const auto reference = loadReference(require(current.melExtractor), referenceAudioURL, true);
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        // The synthesizer is looked up per chunk: a cleanup() meanwhile ends the call.
        const auto synthesizer = parts().synthesizer;
        const auto samples =
            require(synthesizer).synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
        joined.insert(joined.end(), samples.begin(), samples.end());
    }
    return joined;
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(std::string_view ipa, const fs::path& referenceAudioURL, float alpha,
                                                   float beta, std::uint64_t noiseSeed) {
    return synthesizeIdsFromFile(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                const fs::path& referenceAudioURL, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    return synthesizeIdsFromFile(std::vector<std::int32_t>(tokenIds.begin(), tokenIds.end()), referenceAudioURL, alpha,
                                 beta, noiseSeed);
}

// The extractor and synthesizer come from one snapshot, so both belong to the same install(). Both
// are checked before the reference file is read, so a manager that is not ready fails before any
// audio work.
std::vector<float> StyleTTS2Manager::synthesizeIdsFromFile(std::vector<std::int32_t> ids, const fs::path& url,
                                                           float alpha, float beta, std::uint64_t noiseSeed) {
    const auto current = parts();
    const auto& extractor = require(current.melExtractor);
    auto& synthesizer = require(current.synthesizer);
    const auto reference = loadReference(extractor, url, true);
    return synthesizer.synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

// No file is read here; the mel length and frame count reach the synthesizer as given.
std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, std::int64_t referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    const auto synthesizer = parts().synthesizer;
    return require(synthesizer).synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// With requireFrames false, a clip too short for one analysis frame returns 0 frames and an empty
// mel rather than throwing.
StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& referenceAudioURL) const {
    const auto extractor = parts().melExtractor;
    return loadReference(require(extractor), referenceAudioURL, false);
}

// The store is copied out under the lock and unloaded without holding it; only then are the fields
// cleared. Operations that already took their parts keep their pointers, but the store behind them
// is now empty, so their next model lookup throws notInitialized.
void StyleTTS2Manager::cleanup() noexcept {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = store_;
    }
    if (store) store->unload();
    std::lock_guard lock(mutex_);
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    synthesizer_.reset();
}

}  // namespace sonaric
