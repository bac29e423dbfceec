/*
 * Builds the symbol table once from the pad symbol and the three character strings, derives a
 * symbol-to-id map from it, and encodes phoneme strings with that map. Each static is built on
 * first use from the one before it: AsciiIds reads dictionary(), which indexes symbols(). encode
 * takes a byte-wise path for ASCII input and a lookup by whole grapheme cluster otherwise.
 */
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"

#include <array>

#include "Platform/Foundation/UTF8.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"

namespace sonaric::StyleTTS2TextCleaner {

namespace {

std::vector<std::string> buildSymbols() {
    std::vector<std::string> result;
    result.reserve(vocabularySize);
    result.emplace_back(padSymbol);
    // This order fixes the ids: pad 0, then punctuation from 1, the letters, then the IPA letters.
    // Each piece is split into clusters and stored in canonical form, so lookups of canonical
    // characters match.
    for (const auto part : {punctuation, letters, ipaLetters})
        for (const auto character : FrontEndText::characters(part))
            result.push_back(FrontEndText::canonical(character));
    return result;
}

// Ids of the one-byte symbols, -1 where an ASCII character has none: plain phoneme strings never
// need the clustering or the hash map.
struct AsciiIds {
    std::array<std::int32_t, 128> ids{};
    AsciiIds() {
        ids.fill(-1);
        // Only one-byte symbols fit this table; a multi-byte IPA symbol is reached only through
        // the cluster path of encode.
        for (const auto& [symbol, id] : dictionary())
            if (symbol.size() == 1) ids[static_cast<unsigned char>(symbol[0])] = id;
    }
};

}  // namespace

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = buildSymbols();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& dictionary() {
    static const std::unordered_map<std::string, std::int32_t> map = [] {
        std::unordered_map<std::string, std::int32_t> result;
        const auto& table = symbols();
        result.reserve(table.size());
        for (std::size_t i = 0; i < table.size(); ++i) result[table[i]] = static_cast<std::int32_t>(i);
        return result;
    }();
    return map;
}

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    // Built on the first call; its constructor calls dictionary(), which builds symbols() if
    // needed.
    static const AsciiIds ascii;
    std::vector<std::int32_t> ids;
    if (prependPad) ids.push_back(padId);
    if (platform::utf8::isASCII(text)) {
        // "\r\n" is one cluster but neither half nor the pair is a symbol, so bytes decide alike.
        ids.reserve(text.size() + 1);
        for (const char c : text)
            if (const auto id = ascii.ids[static_cast<unsigned char>(c)]; id >= 0) ids.push_back(id);
        return ids;
    }
    // A single non-ASCII byte sends the whole string here. Each cluster is looked up whole after
    // canonicalising, so the apostrophe with U+0329 gets its one id and an unknown cluster is
    // skipped along with its marks.
    const auto characters = FrontEndText::characters(text);
    ids.reserve(characters.size() + 1);
    const auto& map = dictionary();
    for (const auto character : characters) {
        const auto found = map.find(FrontEndText::canonical(character));
        if (found != map.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonaric::StyleTTS2TextCleaner
