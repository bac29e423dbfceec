/*
 * Turns token ids into text in two passes over the base vocabulary. First, ids become pieces;
 * language-tag ids stay out of the text, and the first tag that has a piece is recorded as the
 * detected language. Then the word-boundary marks in the joined pieces become spaces, the ends are
 * trimmed and runs of spaces collapse. langTagTokenId goes the other way, from a language code to
 * its tag id.
 */
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"

#include <algorithm>

namespace sonaric {

namespace {

// The UTF-8 encoding of U+2581, three bytes long, matched as a byte sequence in the joined text.
constexpr std::string_view wordBoundary = "\u2581";

bool isTrimmed(char character) {
    return character == ' ' || character == '\t';
}

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::unordered_set<std::int64_t> langTagTokenIds)
    : NemotronMultilingualTokenizer(Tokenizer(vocabPath), std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base,
                                                             std::unordered_set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded result;
    std::string joined;
    const auto& pieces = base_.idToToken();
    for (const auto id : ids) {
        const auto piece = pieces.find(id);
        // The tag test comes before the piece is appended, so a tag never reaches the text even
        // when it has a piece. An id with no piece at all is skipped silently.
        if (langTagTokenIds_.contains(id)) {
            if (!result.detectedLanguage && piece != pieces.end()) {
                result.detectedLanguage = stripAngleBrackets(piece->second);
            }
            continue;
        }
        if (piece != pieces.end()) joined += piece->second;
    }

    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t at = 0; at < joined.size();) {
        if (joined.compare(at, wordBoundary.size(), wordBoundary) == 0) {
            spaced += ' ';
            at += wordBoundary.size();
        } else {
            spaced += joined[at++];
        }
    }

    std::size_t begin = 0;
    std::size_t end = spaced.size();
    while (begin < end && isTrimmed(spaced[begin])) ++begin;
    while (end > begin && isTrimmed(spaced[end - 1])) --end;

    // Runs of two or more spaces become one (tabs and other white space stay).
    result.text.reserve(end - begin);
    for (std::size_t at = begin; at < end; ++at) {
        // Example: pieces "▁a▁" and "▁b" join to "▁a▁▁b", become " a  b", trim to "a  b" and
        // collapse to "a b".
        if (spaced[at] == ' ' && !result.text.empty() && result.text.back() == ' ') continue;
        result.text += spaced[at];
    }
    return result;
}

std::optional<std::string> NemotronMultilingualTokenizer::rawToken(std::int64_t id) const {
    return base_.rawToken(id);
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string target = "<" + std::string(language) + ">";
    std::optional<std::int64_t> found;
    // The whole set is scanned because its iteration order is unspecified; keeping the lowest id
    // makes the answer independent of that order.
    for (const auto id : langTagTokenIds_) {
        const auto piece = base_.rawToken(id);
        if (piece && *piece == target && (!found || id < *found)) found = id;
    }
    return found;
}

}  // namespace sonaric
