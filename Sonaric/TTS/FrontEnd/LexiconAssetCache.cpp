/*
 * Loads the Kokoro English lexicon file once per cache. ensureLoaded reads the file within a size
 * bound, parses the two required maps with every word and token in NFC, removes the tokens outside
 * the caller's allowed set, and only then swaps both shared maps in under the mutex. Readers copy
 * the shared pointers under the same mutex, so a map they hold stays valid and unchanged while a
 * later load or a failure replaces it. Until a load succeeds, both pointers refer to one shared
 * empty map.
 */
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/TTSError.hpp"

namespace sonaric {

namespace {

// The shipped lexicon is a few megabytes; the bound only keeps a hostile file from exhausting memory.
constexpr std::size_t kMaximumLexiconBytes = 512u << 20;

const AppLogger& logger() {
    static const AppLogger shared("LexiconAssetCache");
    return shared;
}

// Keys and tokens compare by canonical equivalence.
using FrontEndText::canonical;

// A missing or null member is reported as not found and any other non-object as corrupt; one word
// whose value is not an array of strings fails the whole decode, naming the member key.
LexiconAssetCache::Lexicon decodeLexicon(const nlohmann::json& document, const char* key) {
    const auto member = document.find(key);
    if (member == document.end() || member->is_null()) throwValueNotFound(key);
    if (!member->is_object()) throwReadCorrupt(key);
    LexiconAssetCache::Lexicon lexicon;
    lexicon.reserve(member->size());
    for (const auto& [word, value] : member->items()) {
        if (!value.is_array()) throwReadCorrupt(key);
        std::vector<std::string> tokens;
        tokens.reserve(value.size());
        for (const auto& token : value) {
            if (!token.is_string()) throwReadCorrupt(key);
            // Tokens are normalised as they are read, so filtering against the NFC allowed set
            // compares like with like.
            tokens.push_back(canonical(token.get_ref<const std::string&>()));
        }
        // Two spellings of one word in different normal forms: the first one read stays.
        lexicon.try_emplace(canonical(word), std::move(tokens));
    }
    return lexicon;
}

// Filters the token vectors in place on the moved-in map, then moves the map into shared storage
// without copying entries.
std::shared_ptr<LexiconAssetCache::Lexicon> filtered(LexiconAssetCache::Lexicon&& lexicon,
                                                     const std::unordered_set<std::string>& allowed) {
    // Every word keeps its key; a word whose tokens are all removed keeps an empty list.
    for (auto& [word, tokens] : lexicon)
        std::erase_if(tokens, [&](const std::string& token) { return !allowed.contains(token); });
    return std::make_shared<LexiconAssetCache::Lexicon>(std::move(lexicon));
}

// One static empty map serves every cache and every reset, so the pointers are never null and a
// reset allocates nothing.
std::shared_ptr<const LexiconAssetCache::Lexicon> emptyLexicon() {
    static const auto empty = std::make_shared<const LexiconAssetCache::Lexicon>();
    return empty;
}

}  // namespace

LexiconAssetCache::CachePayload LexiconAssetCache::CachePayload::fromJson(const nlohmann::json& document) {
    // A non-object top level is reported against "lower"; since "lower" is decoded first, it is
    // also the key named when both members are bad.
    if (!document.is_object()) throwReadCorrupt("lower");
    CachePayload payload;
    payload.lower = decodeLexicon(document, "lower");
    payload.caseSensitive = decodeLexicon(document, "caseSensitive");
    return payload;
}

std::string LexiconAssetCache::CachePayload::toJsonText() const {
    // ordered_json keeps "lower" before "caseSensitive"; the words inside each follow the
    // unordered map's iteration order and are not sorted.
    nlohmann::ordered_json document;
    for (const auto& [name, lexicon] : {std::pair{"lower", &lower}, std::pair{"caseSensitive", &caseSensitive}}) {
        auto& object = document[name] = nlohmann::ordered_json::object();
        for (const auto& [word, tokens] : *lexicon) object[word] = tokens;
    }
    return platform::JSON::encode(document);
}

LexiconAssetCache::LexiconAssetCache()
    : wordToPhonemes_(emptyLexicon()), caseSensitiveWordToPhonemes_(emptyLexicon()) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // Only the case-sensitive map proves a load: a file whose "caseSensitive" is empty is read again
    // on every call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;

    const auto path = kokoroDirectory / fileName;
    std::error_code error;
    // The error_code overload returns false on an error, so an unreadable directory is reported as
    // a missing file; nothing has been replaced yet.
    if (!std::filesystem::exists(path, error))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");

    // The results are built in locals, so the members change only after the whole file has decoded
    // and filtered.
    std::shared_ptr<Lexicon> lower;
    std::shared_ptr<Lexicon> caseSensitive;
    try {
        const auto document = platform::JSON::parse(platform::FileIO::readRegularFile(path, kMaximumLexiconBytes));
        auto payload = CachePayload::fromJson(document);
        std::unordered_set<std::string> allowed;
        allowed.reserve(allowedTokens.size());
        // The allowed tokens are normalised here to match the NFC tokens that decodeLexicon
        // stored.
        for (const auto& token : allowedTokens) allowed.insert(canonical(token));
        lower = filtered(std::move(payload.lower), allowed);
        caseSensitive = filtered(std::move(payload.caseSensitive), allowed);
    } catch (const TTSError&) {
        throw;
    } catch (...) {
        // A decode failure leaves no half-trusted lexicon behind, even after an earlier good load.
        wordToPhonemes_ = emptyLexicon();
        caseSensitiveWordToPhonemes_ = emptyLexicon();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " +
                                         platform::localizedDescription(std::current_exception()));
    }
    // filtered keeps every key, so this fails only when "lower" has no words at all; the previous
    // maps and isLoaded_ stay as they were.
    if (lower->empty())
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");

    // Both maps are replaced together under the lock, so lexicons() never pairs a new lower map
    // with an old case-sensitive one.
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_->size()) + " entries");
}

// Both pointers are copied under one lock, giving a consistent pair; two separate getter calls
// could straddle a reload.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

LexiconAssetCache::SharedLexicon LexiconAssetCache::wordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

LexiconAssetCache::SharedLexicon LexiconAssetCache::caseSensitiveWordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace sonaric
