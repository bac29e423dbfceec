/*
 * Builds the id-to-piece map from the text of vocab.json; loading from a folder first reads the
 * file with a size cap. The text is parsed into an order-preserving JSON document. Every value is
 * checked to be a string before any entry is stored, and the array and object forms both produce
 * the same kind of map.
 */
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

// 256 shifted left by 20 bits, which is 256 MiB, passed to readRegularFile as the largest file it
// will read.
constexpr std::size_t maximumVocabularyBytes = std::size_t{256} << 20;

ASRError parseFailure() {
    return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace

TokenVocabulary parseVocabulary(std::string_view text) {
    // Keys in file order, so that the last of two keys naming one id wins whatever their spelling.
    nlohmann::ordered_json document;
    // Any parse exception, whatever its type, becomes the same processingFailed error, so callers
    // see one message for malformed text.
    try {
        document = platform::JSON::parseOrdered(text);
    } catch (const std::exception&) {
        throw parseFailure();
    }
    TokenVocabulary vocabulary;
    if (document.is_array()) {
        // All elements are validated before the map is filled, so a single non-string throws and
        // no partly built vocabulary is ever returned.
        for (const auto& piece : document)
            if (!piece.is_string()) throw parseFailure();
        vocabulary.reserve(document.size());
        std::int64_t id = 0;
        for (const auto& piece : document) vocabulary[id++] = piece.get<std::string>();
        return vocabulary;
    }
    if (!document.is_object()) throw parseFailure();
    for (const auto& [key, piece] : document.items())
        if (!piece.is_string()) throw parseFailure();
    vocabulary.reserve(document.size());
    for (const auto& [key, piece] : document.items()) {
        // NumberText::parseInt takes exactly an optional sign and digits, and refuses overflow.
        if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = piece.get<std::string>();
    }
    return vocabulary;
}

TokenVocabulary loadVocabulary(const std::filesystem::path& folder) {
    return parseVocabulary(platform::FileIO::readRegularFile(folder / "vocab.json", maximumVocabularyBytes));
}

}  // namespace sonaric
