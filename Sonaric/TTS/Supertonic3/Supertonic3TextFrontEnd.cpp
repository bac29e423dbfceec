/*
 * Turns raw text into model input in three parts. The chunker splits text into pieces of at most
 * maxLength characters, falling back from paragraphs to sentences, then commas, then words. The
 * normalizer rewrites a chunk into a plain, tag-wrapped string. The processor maps each Unicode
 * scalar of that string through the indexer table into fixed-width id rows with matching masks.
 * Lengths are counted in user-perceived characters when chunking but in scalars when encoding.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3TextFrontEnd.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

namespace sonaric {

namespace {

using platform::CharacterSet;

std::string trimmed(std::string_view text) {
    return std::string(platform::trimming(text, CharacterSet::whitespacesAndNewlines()));
}

// Counts characters as platform::Unicode::characterCount does, not bytes, so multi-byte text is
// measured by what is seen.
std::int64_t count(std::string_view text) {
    return static_cast<std::int64_t>(platform::Unicode::characterCount(text));
}

// Packs pieces into chunks of at most maxLength characters joined by `separator`; pieces longer than
// the limit go to `overflow` after the chunk being built is flushed.
template <class Overflow>
void pack(const std::vector<std::string>& pieces, std::string_view separator, std::int64_t maxLength,
          std::vector<std::string>& chunks, Overflow&& overflow) {
    // current is built only from trimmed pieces joined by the separator.
    std::string current;
    const auto flush = [&] {
        auto text = trimmed(current);
        if (!text.empty()) chunks.push_back(std::move(text));
        current.clear();
    };
    // The separator length is charged on every join, so a chunk's counted length includes its
    // separators.
    const auto separatorCount = count(separator);
    for (const auto& raw : pieces) {
        const auto piece = trimmed(raw);
        if (piece.empty()) continue;
        const auto pieceCount = count(piece);
        // An oversized piece ends the chunk in progress first, so text order is kept when the
        // overflow handler emits smaller pieces.
        if (pieceCount > maxLength) {
            flush();
            overflow(piece);
        } else if (!current.empty() && count(current) + pieceCount + separatorCount > maxLength) {
            chunks.push_back(current);
            current = piece;
        } else if (!current.empty()) {
            current.append(separator).append(piece);
        } else {
            current = piece;
        }
    }
    // The last partial chunk is emitted unless it is blank.
    flush();
}

const std::array<std::string_view, 21> abbreviations{"Dr.", "Mr.",   "Mrs.", "Ms.",   "Prof.", "Sr.",  "Jr.",
                                                     "St.", "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                     "Co.", "Corp.", "etc.", "vs.",   "i.e.",  "e.g.", "Ph.D."};

// True when the scalar lies in any of the listed inclusive ranges.
bool isEmojiScalar(char32_t s) noexcept {
    static constexpr std::array<std::pair<char32_t, char32_t>, 8> ranges{{{0x1F1E6, 0x1F1FF},
                                                                          {0x1F300, 0x1F64F},
                                                                          {0x1F680, 0x1F6FF},
                                                                          {0x1F700, 0x1F7FF},
                                                                          {0x1F800, 0x1F9FF},
                                                                          {0x1FA00, 0x1FAFF},
                                                                          {0x2600, 0x26FF},
                                                                          {0x2700, 0x27BF}}};
    return std::any_of(ranges.begin(), ranges.end(), [s](const auto& r) { return s >= r.first && s <= r.second; });
}

}  // namespace

namespace Supertonic3TextChunker {

// Blank input yields no chunks; a paragraph within the limit stays a single chunk, and longer ones
// are split further.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLength) {
    std::vector<std::string> chunks;
    const auto whole = trimmed(text);
    if (whole.empty()) return chunks;
    for (const auto& raw : splitParagraphs(whole)) {
        const auto paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        if (count(paragraph) > maxLength)
            chunkParagraph(paragraph, maxLength, chunks);
        else
            chunks.push_back(paragraph);
    }
    return chunks;
}

std::vector<std::string> splitParagraphs(std::string_view text) {
    // A separator is a newline, optional whitespace, then another newline, so lines split by
    // single newlines stay in one paragraph.
    static const platform::Regex blankLine("\\n\\s*\\n");
    std::vector<std::string> pieces;
    std::size_t last = 0;
    for (const auto& match : blankLine.matches(text)) {
        const auto range = *match.range();
        pieces.emplace_back(text.substr(last, range.location - last));
        last = range.location + range.length;
    }
    // Text after the last separator is kept; text with no separator comes back as one piece.
    if (last < text.size()) pieces.emplace_back(text.substr(last));
    if (pieces.empty()) pieces.emplace_back(text);
    return pieces;
}

std::vector<std::string> splitSentences(std::string_view text) {
    // A sentence ends at a full stop, exclamation or question mark followed by whitespace; the
    // whitespace stays at the end of that sentence.
    static const platform::Regex sentenceEnd("([.!?])\\s+");
    std::vector<std::string> sentences;
    std::size_t last = 0;
    for (const auto& match : sentenceEnd.matches(text)) {
        const auto range = *match.range();
        // The candidate is the text since the last cut, trimmed, plus the matched mark, so it can
        // be compared against entries such as "Dr.".
        std::string candidate(
            platform::trimming(text.substr(last, range.location - last), CharacterSet::whitespaces()));
        candidate.append(match.groupOrEmpty(1));
        // When the candidate ends with an abbreviation the match is skipped and last stays put;
        // "Ask Dr. Lee. Go." splits only after "Lee.".
        if (std::any_of(abbreviations.begin(), abbreviations.end(),
                        [&](std::string_view a) { return std::string_view(candidate).ends_with(a); }))
            continue;
        const auto end = range.location + range.length;
        sentences.emplace_back(text.substr(last, end - last));
        last = end;
    }
    // Trailing text without a closing mark becomes the final sentence.
    if (last < text.size()) sentences.emplace_back(text.substr(last));
    if (sentences.empty()) sentences.emplace_back(text);
    return sentences;
}

// Sentences are packed with spaces; a single sentence over the limit is split at commas instead.
void chunkParagraph(std::string_view paragraph, std::int64_t maxLength, std::vector<std::string>& chunks) {
    pack(splitSentences(paragraph), " ", maxLength, chunks,
         [&](const std::string& sentence) { splitByCommas(sentence, maxLength, chunks); });
}

void splitByCommas(std::string_view sentence, std::int64_t maxLength, std::vector<std::string>& chunks) {
    std::vector<std::string> parts;
    for (const auto part : platform::Unicode::components(sentence, ",")) parts.emplace_back(part);
    // Comma parts are rejoined with ", " and any part still too long falls back to word splitting.
    pack(parts, ", ", maxLength, chunks, [&](const std::string& part) { splitByWords(part, maxLength, chunks); });
}

void splitByWords(std::string_view text, std::int64_t maxLength, std::vector<std::string>& chunks) {
    std::vector<std::string> words;
    std::string word;
    // Words are split at any whitespace or newline scalar, so runs of spaces produce no empty
    // words.
    for (const char32_t scalar : platform::Unicode::scalars(text)) {
        if (CharacterSet::whitespacesAndNewlines().contains(scalar)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            platform::Unicode::appendUTF8(word, scalar);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // A word beyond the limit stays whole: it is its own chunk.
    pack(words, " ", maxLength, chunks, [&](const std::string& longWord) { chunks.push_back(longWord); });
}

}  // namespace Supertonic3TextChunker

namespace Supertonic3TextNormalizer {

std::string removeEmojis(std::string_view text) {
    std::u32string kept;
    for (const char32_t scalar : platform::Unicode::scalars(text))
        if (!isEmojiScalar(scalar)) kept.push_back(scalar);
    return platform::Unicode::utf8(kept);
}

std::string preprocess(std::string_view input, std::string_view language) {
    // Compatibility decomposition (NFKD) runs before emoji removal and the replacement tables, so
    // compatibility forms reach the tables already decomposed.
    std::string text = removeEmojis(platform::Unicode::nfkd(input));
    static const std::array<std::pair<std::string_view, std::string_view>, 17> replacements{{
        {"\u2013", "-"},
        {"\u2011", "-"},
        {"\u2014", "-"},
        {"_", " "},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
        {"\u00B4", "'"},
        {"`", "'"},
        {"[", " "},
        {"]", " "},
        {"|", " "},
        {"/", " "},
        {"#", " "},
        {"\u2192", " "},
        {"\u2190", " "},
    }};
    // Replacements run in table order, each over the whole text.
    for (const auto& [from, to] : replacements) text = StringUtils::replacingAll(std::move(text), from, to);
    for (const std::string_view symbol : {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"})
        text = StringUtils::replacingAll(std::move(text), symbol, "");
    // Abbreviations are only expanded when followed by a comma; bare "e.g." is left for the
    // chunker's abbreviation list.
    text = StringUtils::replacingAll(std::move(text), "@", " at ");
    text = StringUtils::replacingAll(std::move(text), "e.g.,", "for example, ");
    text = StringUtils::replacingAll(std::move(text), "i.e.,", "that is, ");
    // A space before punctuation or an apostrophe is dropped, so "word ," becomes "word,".
    for (const std::string_view spaced : {" ,", " .", " !", " ?", " ;", " :", " '"})
        text = StringUtils::replacingAll(std::move(text), spaced, spaced.substr(1));
    // Repeats until none are left, so a run such as three double quotes collapses to one.
    for (const std::string_view doubled : {"\"\"", "''", "``"})
        while (text.find(doubled) != std::string::npos)
            text = StringUtils::replacingAll(std::move(text), doubled, doubled.substr(1));
    static const platform::Regex whitespaceRun("\\s+");
    // Whitespace runs, including those left by the replacements, become single spaces before
    // trimming.
    text = trimmed(whitespaceRun.replacingMatches(text, " "));
    static const platform::Regex closingMark(
        "[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");
    // Text lacking a closing mark gets a full stop; empty text gets none.
    if (!text.empty() && !closingMark.containsMatch(text)) text += ".";
    // Wraps in language tags; "Hi  there" in "en" becomes "<en>Hi there.</en>".
    return "<" + std::string(language) + ">" + text + "</" + std::string(language) + ">";
}

}  // namespace Supertonic3TextNormalizer

Supertonic3Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                       const std::vector<std::string>& languages) const {
    // Texts and languages pair by index, so unequal counts are refused before any work.
    if (texts.size() != languages.size())
        throw Supertonic3Error::invalidTensorShape("text", std::to_string(texts.size()) + " languages",
                                                   std::to_string(languages.size()));
    constexpr std::int64_t fixed = Supertonic3Constants::textTFixed;
    Supertonic3Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!Supertonic3Constants::isAvailableLanguage(languages[i]))
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        // The tags added by preprocess are encoded too and count toward the fixed width.
        const auto scalars = platform::Unicode::scalars(Supertonic3TextNormalizer::preprocess(texts[i], languages[i]));
        // Scalars beyond textTFixed are dropped, and the mask length is capped to match.
        const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(scalars.size()), fixed);
        std::vector<std::int64_t> row(fixed, 0);
        for (std::int64_t j = 0; j < length; ++j) {
            const auto value = static_cast<std::size_t>(scalars[static_cast<std::size_t>(j)]);
            // Scalars outside the indexer table map to -1; padding positions keep 0.
            row[static_cast<std::size_t>(j)] = value < indexer.size() ? indexer[value] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(length);
    }
    // Masks are built from the capped lengths, so ones cover exactly the encoded positions.
    encoded.masks = textMask(lengths, fixed);
    return encoded;
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::textMask(
    const std::vector<std::int64_t>& lengths, std::int64_t maxLength) {
    std::vector<std::vector<std::vector<float>>> masks;
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
    for (const auto length : lengths) {
        std::vector<float> row(width, 0.0f);
        // Each text gets a one-row mask (shape 1 × width) with length ones; negative lengths give
        // all zeros.
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, maxLength));
        std::fill_n(row.begin(), std::min(ones, width), 1.0f);
        masks.push_back({std::move(row)});
    }
    return masks;
}

}  // namespace sonaric
