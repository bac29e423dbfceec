#pragma once
// The English pronunciation lexicon shipped with the Kokoro assets ("us_lexicon_cache.json"), held
// in memory as two maps from a word to its phoneme tokens, with every token the calling
// synthesiser's vocabulary cannot encode already removed. Each synthesiser keeps a cache of its own.
//
// Words and tokens are compared by canonical equivalence: both are stored in NFC, and allowed tokens
// are normalised likewise before filtering, so a decomposed "é" in the file matches a precomposed one.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonaric {

class LexiconAssetCache {
public:
    // Word (NFC) -> ordered phoneme tokens. A word's pronunciation is its tokens joined without
    // separators; an empty list means no pronunciation.
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // Maps are shared, never copied: a loaded map is immutable and a reload replaces it whole.
    using SharedLexicon = std::shared_ptr<const Lexicon>;

    struct Lexicons {
        SharedLexicon word;           // wordToPhonemes
        SharedLexicon caseSensitive;  // caseSensitiveWordToPhonemes
    };

    // The file's two required members, "lower" and "caseSensitive"; other members are ignored.
    struct CachePayload {
        Lexicon lower;
        Lexicon caseSensitive;

        // Throws the platform's decoding error for a missing key, a non-object, or a value of
        // another type (including a non-string token).
        static CachePayload fromJson(const nlohmann::json& document);
        std::string toJsonText() const;
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    LexiconAssetCache();

    // Loads <kokoroDirectory>/us_lexicon_cache.json unless a load that filled the case-sensitive map
    // is already in place (a later call with another token set does not filter again). Throws
    // TTSError.processingFailed: "Missing lexicon cache (expected us_lexicon_cache.json)" (state
    // unchanged); "Failed to load lexicon cache: <description>" for an unreadable or malformed file
    // (both maps emptied, not loaded); "us_lexicon_cache.json had no entries within the allowed
    // token set" when "lower" has no words (state unchanged). One load runs whole under the cache's
    // lock, so a concurrent caller waits and then finds it loaded.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens);

    Lexicons lexicons() const;
    SharedLexicon wordToPhonemes() const;
    SharedLexicon caseSensitiveWordToPhonemes() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    SharedLexicon wordToPhonemes_;
    SharedLexicon caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonaric
