/*
 * Runs the Prosel engine behind a mutex that guards only shared pointers. initialize() loads the
 * model store and publishes a synthesizer before it loads the English front end, so IPA synthesis
 * works even when the front end fails. Each synthesis copies the pointers it needs under the lock
 * and does its work unlocked. Text is cut into phoneme chunks, each chunk is mapped through a
 * static symbol table to ids with blanks between them, and the audio passes are joined with
 * punctuation-dependent silences.
 */
#include "Sonaric/TTS/Prosel/ProselManager.hpp"

#include <array>
#include <exception>
#include <unordered_map>
#include <utility>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Prosel/ProselSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// Prosel's table holds the same marks, letters and IPA as StyleTTS2's, but one id per Unicode
// scalar (StyleTTS2 joins the apostrophe and U+0329 into one character) and "_" as the pad.
struct SymbolTable {
    // A scalar's position in this list is its token id; "_" sits at 0 and serves as both pad and
    // blank.
    std::vector<char32_t> scalars;
    std::unordered_map<char32_t, std::int32_t> index;
    // This is the fast path for ASCII scalars; non-ASCII scalars go through index.
    std::array<std::int32_t, 128> ascii{};
    // Holds one-scalar UTF-8 strings in a set, so the apostrophe, which is listed twice, yields a
    // single token.
    std::unordered_set<std::string> tokens;

    SymbolTable() {
        scalars.push_back(U'_');
        for (const auto part :
             {StyleTTS2TextCleaner::punctuation, StyleTTS2TextCleaner::letters, StyleTTS2TextCleaner::ipaLetters})
            for (const char32_t scalar : platform::Unicode::scalars(part)) scalars.push_back(scalar);
        // The fill runs before the loop so that ASCII scalars absent from the table return -1; the
        // zero initialisation alone would map them to the pad id 0.
        ascii.fill(-1);
        for (std::size_t id = 0; id < scalars.size(); ++id) {
            // A repeated scalar keeps its last position.
            index[scalars[id]] = static_cast<std::int32_t>(id);
            // Like index, this is assigned in list order, so the later position of a repeated
            // ASCII scalar wins and the two lookups agree.
            if (scalars[id] < 128) ascii[scalars[id]] = static_cast<std::int32_t>(id);
            tokens.insert(platform::Unicode::utf8(std::u32string_view(&scalars[id], 1)));
        }
    }
};

const SymbolTable& symbolTable() {
    // As a function-local static, the table is built once on first use, and that initialisation is
    // thread-safe.
    static const SymbolTable table;
    return table;
}

std::string computeUnitName(coreml::MLComputeUnits units) {
    return std::string(coreml::name(units).value_or("unknown"));
}

}  // namespace

ProselManager::ProselManager(ProselVariant variant, std::optional<fs::path> directory,
                             coreml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

ProselManager::~ProselManager() = default;

std::unique_ptr<ProselManager> ProselManager::downloadAndCreate(ProselVariant variant,
                                                                std::optional<fs::path> directory,
                                                                coreml::MLComputeUnits computeUnits) {
    // If initialize() throws, the unique_ptr destroys the manager and the error propagates.
    auto manager = std::make_unique<ProselManager>(variant, std::move(directory), computeUnits,
                                                   ProselConstants::defaultNoiseScale, ProselConstants::defaultSpeed);
    manager->initialize();
    return manager;
}

bool ProselManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

bool ProselManager::hasPhonemizer() const {
    std::lock_guard lock(mutex_);
    return phonemizer_ != nullptr;
}

std::shared_ptr<ProselModelStore> ProselManager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void ProselManager::initialize() {
    if (isAvailable()) return;
    auto store = std::make_shared<ProselModelStore>(variant_, directory_, computeUnits_);
    // Store loading errors propagate from here, before anything is published, so a failed load
    // leaves no state behind.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { store->loadIfNeeded(); });
    auto synthesizer = std::make_shared<const ProselSynthesizer>(store, variant_);
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = synthesizer;
    }
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer;
    try {
        phonemizer = loadFrontEnd();
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) {
            // A cancelled initialisation is no front-end failure: nothing of it is kept.
            store->unload();
            std::lock_guard lock(mutex_);
            // The reset happens only if no cleanup() or other initialize() replaced the store in
            // the meantime.
            if (store_ == store) {
                store_.reset();
                synthesizer_.reset();
            }
            throw;
        }
        logger_.warning(
            "English frontend load failed (" + platform::describing(error) +
            "); text synthesis unavailable, use synthesize(ipa:). Detail: " + platform::localizedDescription(error));
        // The empty lexicons keep phonemizer_ non-null, and because isAvailable() is already true,
        // the front end is not retried until cleanup().
        phonemizer = std::make_shared<StyleTTS2Phonemizer>(StyleTTS2Phonemizer::SharedLexicon{},
                                                           StyleTTS2Phonemizer::SharedLexicon{});
    }
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
}

std::shared_ptr<StyleTTS2Phonemizer> ProselManager::loadFrontEnd() const {
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureEnglishFrontEndAssets(directory_);
    G2PModel::shared().ensureModelsLoaded();
    LexiconAssetCache cache;
    // The lexicon is filtered to the table's one-scalar tokens, so its phonemes stay encodable by
    // symbolId.
    cache.ensureLoaded(lexiconFolder, allowedLexiconTokens());
    const auto lexicons = cache.lexicons();
    auto phonemizer = std::make_shared<StyleTTS2Phonemizer>(lexicons.word, lexicons.caseSensitive);
    logger_.info("Prosel " + std::string(rawValue(variant_)) + " ready \u2014 lexicon " +
                 std::to_string(phonemizer->wordToPhonemes().size()) + " entries, compute " +
                 computeUnitName(computeUnits_));
    return phonemizer;
}

void ProselManager::installForTesting(std::shared_ptr<ProselModelStore> store,
                                      std::shared_ptr<StyleTTS2Phonemizer> phonemizer) {
    auto synthesizer = std::make_shared<const ProselSynthesizer>(store, variant_);
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
    phonemizer_ = std::move(phonemizer);
}

std::vector<float> ProselManager::synthesizeText(std::string_view text, std::uint64_t noiseSeed) {
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied under the lock so that phonemisation runs unlocked and a
        // concurrent cleanup() cannot free the phonemizer mid-call.
        phonemizer = phonemizer_;
    }
    if (!phonemizer) throw ProselError::notInitialized();
    std::string ipa;
    // Any phonemizer error is rethrown as phonemizationFailed carrying its description.
    SynthesisRuntime::rethrowingWrapped(
        [&] { ipa = phonemizer->phonemize(text); },
        [](const std::exception_ptr& error) { return ProselError::phonemizationFailed(platform::describing(error)); });
    return synthesizeIPA(ipa, noiseSeed);
}

std::vector<float> ProselManager::synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed) {
    std::shared_ptr<const ProselSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw ProselError::notInitialized();
    const auto chunks = chunkPhonemes(ipa, ProselConstants::maxPhonemeChunkChars, phonemeChunkBreakCharacters(), false);
    if (chunks.empty()) throw ProselError::inputProcessingFailed("no speakable phonemes in input");

    std::vector<float> samples;
    SynthesisRuntime::forEachChunk(
        chunks.size(), SynthesisRuntime::CancellationPoint::beforeEachChunk, [&](std::size_t index) {
            // intersperseBlank of an empty id list gives [0], so a size below 2 means no symbol of
            // the chunk was found in the table.
            const auto ids = intersperseBlank(encodeSymbols(chunks[index]));
            if (ids.size() < 2) return;  // nothing of the chunk is in the table: no audio, no pause
            // The pause follows the previous chunk's text even when that chunk was skipped.
            if (index > 0) samples.resize(samples.size() + static_cast<std::size_t>(pauseSamples(chunks[index - 1])));
            // Unsigned: the seed wraps modulo 2^64.
            const auto audio = synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + index);
            samples.insert(samples.end(), audio.begin(), audio.end());
        });
    if (samples.empty()) throw ProselError::inputProcessingFailed("synthesis produced no audio");
    return samples;
}

void ProselManager::cleanup() {
    std::shared_ptr<ProselModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = store_;
    }
    // The unload runs outside the lock; a synthesis already holding the synthesizer then fails on
    // its next pass.
    if (store) store->unload();
    std::lock_guard lock(mutex_);
    store_.reset();
    synthesizer_.reset();
    phonemizer_.reset();
}

const std::vector<char32_t>& ProselManager::symbolScalars() {
    return symbolTable().scalars;
}

std::int32_t ProselManager::symbolId(char32_t scalar) noexcept {
    const auto& table = symbolTable();
    // Because char32_t is unsigned, the check < 128 alone keeps the array index in range.
    if (scalar < 128) return table.ascii[scalar];
    const auto found = table.index.find(scalar);
    return found == table.index.end() ? -1 : found->second;
}

const std::unordered_set<std::string>& ProselManager::allowedLexiconTokens() {
    return symbolTable().tokens;
}

std::vector<std::int32_t> ProselManager::encodeSymbols(std::string_view text) {
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // decode advances i past the scalar it returns, which is what moves the loop forward.
        const std::int32_t id = symbolId(platform::utf8::decode(text, i));
        if (id >= 0) ids.push_back(id);
    }
    return ids;
}

std::vector<std::int32_t> ProselManager::intersperseBlank(std::span<const std::int32_t> ids) {
    // The vector is zero-filled, so every even slot is the blank; for ids [a, b] the result is [0,
    // a, 0, b, 0].
    std::vector<std::int32_t> result(ids.size() * 2 + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) result[2 * i + 1] = ids[i];
    return result;
}

std::int64_t ProselManager::pauseSamples(std::string_view chunk) {
    const auto trimmed = platform::trimming(chunk, platform::CharacterSet::whitespaces());
    // The comparison works on whole characters, not scalars, so a "?" followed by a combining mark
    // falls through to the default.
    const auto characters = platform::Unicode::characters(trimmed);
    const std::string_view last = characters.empty() ? std::string_view{} : characters.back();
    // At 24 kHz these pauses run 280, 240, 220, 160, 130, 90 and, as the default, 80 ms.
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

}  // namespace sonaric
