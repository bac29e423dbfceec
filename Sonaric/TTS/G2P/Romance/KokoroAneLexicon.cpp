/*
 * Loads a pronunciation lexicon from a size-capped JSON file and looks words up in it. `load`
 * reads the bytes, parses them and hands the document to `decodePayload`, which fills both maps
 * through `decodeEntries`; each entry's piece array is joined into one phoneme string and its key
 * is stored composed. Every shape error is raised as a `DecodingError` naming the offending path,
 * and `load` turns any failure into a single `KokoroAneError`. `lookup` composes the word, tries
 * the case-sensitive map with it as written, then the lower-cased form in `lower`.
 */
#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric {

namespace {

using platform::DecodingError;

// The largest published lexicon caches are a few megabytes; this leaves ample room while keeping a
// hostile file from exhausting memory (the parsed document takes several times the text).
constexpr std::size_t kMaximumLexiconBytes = 128u << 20;

// `value`'s pieces concatenated; `path` names the entry in errors ("lower.casa").
std::string concatenatedPieces(const nlohmann::json& value, const std::string& path) {
    // A null value reports valueNotFound and any other non-array reports typeMismatch.
    if (!value.is_array()) {
        throw DecodingError(value.is_null() ? DecodingError::Case::valueNotFound : DecodingError::Case::typeMismatch,
                            path,
                            "Expected to decode Array for key \"" + path + "\" but found " +
                                platform::KeyedDecoding::foundTypeName(value) + " instead.");
    }
    std::string joined;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const nlohmann::json& piece = value[i];
        if (!piece.is_string()) {
            // The error path names the bad element, for example "lower.casa.Index 2".
            const std::string where = path + ".Index " + std::to_string(i);
            throw DecodingError(
                piece.is_null() ? DecodingError::Case::valueNotFound : DecodingError::Case::typeMismatch, where,
                "Expected to decode String for key \"" + where + "\" but found " +
                    platform::KeyedDecoding::foundTypeName(piece) + " instead.");
        }
        // An empty array joins to the empty string, which `lookup` still returns as a hit.
        joined += piece.get_ref<const std::string&>();
    }
    return joined;
}

// Keys stored composed. Two spellings of one word can both be in a file; the one already composed
// wins, and between two decomposed ones the first in key order, so a file always loads the same.
void insertEntry(KokoroAneLexicon::Map& map, const std::string& key, std::string phonemes) {
    // insert_or_assign lets a composed key overwrite whatever a decomposed spelling stored
    // earlier, while emplace never overwrites, which gives the precedence described above.
    if (platform::Unicode::isNFC(key))
        map.insert_or_assign(key, std::move(phonemes));
    else
        map.emplace(platform::Unicode::nfc(key), std::move(phonemes));
}

KokoroAneLexicon::Map decodeEntries(const nlohmann::json& object, const char* key, bool required) {
    KokoroAneLexicon::Map map;
    const auto found = object.find(key);
    // A missing key and an explicit null both count as absent, so an optional map comes back
    // empty; a required one throws keyNotFound or valueNotFound respectively.
    if (found == object.end() || found->is_null()) {
        if (!required) return map;
        if (found == object.end())
            throw DecodingError(DecodingError::Case::keyNotFound, key,
                                std::string("No value associated with key \"") + key + "\".");
        throw DecodingError(DecodingError::Case::valueNotFound, key,
                            std::string("Expected Dictionary value for key \"") + key + "\" but found null instead.");
    }
    if (!found->is_object()) {
        throw DecodingError(DecodingError::Case::typeMismatch, key,
                            std::string("Expected to decode Dictionary for key \"") + key + "\" but found " +
                                platform::KeyedDecoding::foundTypeName(*found) + " instead.");
    }
    // This is an upper bound only: decomposed keys that compose to an existing key merge, so the
    // map can end up smaller.
    map.reserve(found->size());
    for (const auto& [word, pieces] : found->items())
        insertEntry(map, word, concatenatedPieces(pieces, std::string(key) + "." + word));
    return map;
}

KokoroAneLexicon decodePayload(const nlohmann::json& document) {
    platform::KeyedDecoding::requireObject(document);
    KokoroAneLexicon lexicon;
    lexicon.lower = decodeEntries(document, "lower", true);
    lexicon.caseSensitive = decodeEntries(document, "caseSensitive", false);
    if (auto words = platform::KeyedDecoding::decodeStringArrayIfPresent(document, "hAspire")) {
        // The words are composed but not lower-cased here; a repeated word is kept once by the
        // set.
        for (std::string& word : *words) lexicon.hAspireWords.insert(platform::Unicode::nfc(word));
    }
    return lexicon;
}

// Composed, and copied only when it is not composed already.
std::string_view composed(std::string_view text, std::string& storage) {
    // The result views `text` itself in this case, or `storage` otherwise, so both must outlive
    // it.
    if (platform::Unicode::isNFC(text)) return text;
    storage = platform::Unicode::nfc(text);
    return storage;
}

}  // namespace

KokoroAneLexicon KokoroAneLexicon::load(const std::filesystem::path& url) {
    try {
        // The cap stops oversized files before the JSON parser runs on them.
        const std::string bytes = platform::FileIO::readRegularFile(url, kMaximumLexiconBytes);
        return decodePayload(platform::JSON::parse(bytes));
    } catch (const std::exception&) {
        throw KokoroAneError::inputProcessingFailed("Failed to load lexicon cache " + url.filename().string() + ": " +
                                                    platform::localizedDescription(std::current_exception()));
    }
}

const KokoroAneLexicon& KokoroAneLexicon::empty() {
    // The function-local static is built once, on the first call, with thread-safe initialisation.
    static const KokoroAneLexicon lexicon;
    return lexicon;
}

std::optional<std::string> KokoroAneLexicon::lookup(std::string_view word, const Map& lower, const Map& caseSensitive) {
    std::string storage;
    const std::string_view asWritten = composed(word, storage);
    // The emptiness checks skip the hash and the lower-casing work when a map has nothing in it.
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(asWritten); found != caseSensitive.end()) return found->second;
    }
    if (lower.empty()) return std::nullopt;
    // Lower-casing can leave the text uncomposed, so it is composed again before the lookup in
    // `lower`.
    std::string lowered = platform::Unicode::lowercased(asWritten);
    std::string loweredStorage;
    const std::string_view key = composed(lowered, loweredStorage);
    if (const auto found = lower.find(key); found != lower.end()) return found->second;
    return std::nullopt;
}

}  // namespace sonaric
