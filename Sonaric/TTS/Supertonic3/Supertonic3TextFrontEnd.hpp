#pragma once
// The Supertonic-3 text front end: cutting text into chunks small enough for one pass of the models
// (lengths in characters, that is grapheme clusters), normalising one chunk and wrapping it in
// language tags, and turning its Unicode scalars into model ids through "unicode_indexer.json".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

namespace Supertonic3TextChunker {

// The chunks in text order, none empty; no chunk for a text of white space only.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLength);

// Pieces around each "\n\s*\n"; the whole text when there is none.
std::vector<std::string> splitParagraphs(std::string_view text);
// Pieces ending in a sentence mark and the white space after it, except after an abbreviation.
std::vector<std::string> splitSentences(std::string_view text);
void chunkParagraph(std::string_view paragraph, std::int64_t maxLength, std::vector<std::string>& chunks);
void splitByCommas(std::string_view sentence, std::int64_t maxLength, std::vector<std::string>& chunks);
// A word longer than maxLength becomes a chunk of its own, uncut.
void splitByWords(std::string_view text, std::int64_t maxLength, std::vector<std::string>& chunks);

}  // namespace Supertonic3TextChunker

namespace Supertonic3TextNormalizer {

// NFKD, emoji removal, punctuation mapping and spacing, a closing mark when none ends the text,
// then "<lang>" + text + "</lang>".
std::string preprocess(std::string_view text, std::string_view language);
std::string removeEmojis(std::string_view text);

}  // namespace Supertonic3TextNormalizer

struct Supertonic3Encoded {
    // One row of textTFixed ids per text.
    std::vector<std::vector<std::int64_t>> ids;
    // One [1][textTFixed] mask per text.
    std::vector<std::vector<std::vector<float>>> masks;
};

struct Supertonic3UnicodeProcessor {
    // Element v is the model id of the scalar of value v.
    std::vector<std::int64_t> indexer;

    // Throws Supertonic3Error::unsupportedLanguage for a code outside availableLanguages (exact
    // match), and invalidTensorShape when the two lists differ in length. Text beyond 128 scalars
    // after normalisation is cut; scalars without an entry get -1.
    Supertonic3Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    static std::vector<std::vector<std::vector<float>>> textMask(const std::vector<std::int64_t>& lengths,
                                                                 std::int64_t maxLength);
};

}  // namespace sonaric
