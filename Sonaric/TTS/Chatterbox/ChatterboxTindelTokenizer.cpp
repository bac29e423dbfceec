/*
 * Builds the Tindel tokenizer from three files and encodes text with byte-level byte-pair
 * encoding. Loading reads vocab.json, merges.txt and added_tokens.json in that order, storing keys
 * in the NFC form. It sorts the added tokens before the splitter takes them. Encoding repairs the
 * UTF-8 and cuts out added tokens anywhere in the text. It splits the rest with the GPT-2 pattern
 * and turns each match into vocabulary ids through byte characters and merges. validateIds checks
 * ids against a caller's bound and is not run by loading.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelTokenizer.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTextPreparation.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {

namespace U = platform::Unicode;
namespace Bpe = BytePairEncoding;

namespace {

constexpr auto tindelKeyForm = Bpe::KeyForm::nfc;

// GPT-2's pre-split pattern.
constexpr std::string_view splitPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

[[noreturn]] void malformedTindelTokenizer(std::string message) {
    throw ChatterboxError::malformedAsset(std::move(message));
}

// A JSON object of text to integer id, as both vocab.json and added_tokens.json are. Pairs come in
// key order (the file's own order is not kept).
std::vector<std::pair<std::string, std::int64_t>> readIdObject(const std::filesystem::path& url) {
    const std::string fileName = url.filename().string();
    const nlohmann::json root = platform::JSON::readRegularFile(url, ChatterboxTindelTokenizer::maximumFileSize);
    if (!root.is_object()) malformedTindelTokenizer(fileName + ": not an object");
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    pairs.reserve(root.size());
    // Ids are only checked to be integers here; their range is checked by validateIds.
    for (const auto& [key, value] : root.items()) {
        const auto id = platform::JSON::integerValue(value);
        if (!id) malformedTindelTokenizer(fileName + ": non-integer id for '" + key + "'");
        pairs.emplace_back(key, *id);
    }
    return pairs;
}

// One merge per line; empty lines dropped, lines beginning with "#" skipped without using a rank.
// The key is the line as it stands; a line seen twice keeps its later rank.
Bpe::TokenTable readMerges(const std::filesystem::path& url) {
    const std::string text = platform::FileIO::readUTF8File(url, ChatterboxTindelTokenizer::maximumFileSize);
    Bpe::TokenTable table;
    std::int64_t rank = 0;
    std::size_t from = 0;
    // Using <= lets a last line without a newline be read. When the text ends in '\n', the final
    // pass sees an empty line and skips it.
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(from, end - from);
        from = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // Only kept lines take a rank: "#x\na b\nc d" gives "a b" rank 0 and "c d" rank 1.
        Bpe::assign(table, line, rank++, tindelKeyForm);
    }
    return table;
}

void checkBound(std::int64_t id, std::int64_t bound, const char* what, const std::string& key) {
    // Half-open range, so an id equal to `bound` is refused.
    if (id < 0 || id >= bound)
        malformedTindelTokenizer(std::string(what) + " id " + std::to_string(id) + " for '" + key + "' outside 0..<" +
                                 std::to_string(bound));
}

}  // namespace

struct ChatterboxTindelTokenizer::Loaded {
    Bpe::TokenTable vocab;
    Bpe::TokenTable merges;
    std::vector<Bpe::AddedToken> addedTokens;

    Loaded(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
           const std::filesystem::path& addedTokensURL) {
        // The files are read in order, and a failure stops before the later ones are opened.
        const auto vocabPairs = readIdObject(vocabURL);
        vocab.reserve(vocabPairs.size());
        for (const auto& [symbol, id] : vocabPairs) Bpe::assign(vocab, symbol, id, tindelKeyForm);
        merges = readMerges(mergesURL);
        for (auto& [content, id] : readIdObject(addedTokensURL)) addedTokens.push_back({std::move(content), id});
        Bpe::sortAddedTokens(addedTokens);
    }
};

ChatterboxTindelTokenizer::ChatterboxTindelTokenizer(const std::filesystem::path& vocabURL,
                                                     const std::filesystem::path& mergesURL,
                                                     const std::filesystem::path& addedTokensURL)
    : ChatterboxTindelTokenizer(Loaded(vocabURL, mergesURL, addedTokensURL)) {}

// The delegating constructor reads everything into a temporary first, so members are built only
// from a complete load. Added tokens are tried at any character.
ChatterboxTindelTokenizer::ChatterboxTindelTokenizer(Loaded&& loaded)
    : vocab_(std::move(loaded.vocab)),
      mergeRank_(std::move(loaded.merges)),
      splitter_(std::move(loaded.addedTokens), tindelKeyForm, Bpe::AddedTokenSplitter::Start::anyCharacter),
      splitRegex_(splitPattern) {}

void ChatterboxTindelTokenizer::validateIds(std::int64_t bound) const {
    for (const auto& [symbol, id] : vocab_) checkBound(id, bound, "vocab", symbol);
    // Vocabulary first; the first out-of-range id throws, naming its key.
    for (const auto& token : addedTokens()) checkBound(token.id, bound, "added-token", token.content);
}

std::string ChatterboxTindelTokenizer::prepareText(std::string_view text) {
    // Unlike the multilingual set, this set has no "...", " - " or ";" replacement. Its enders
    // lack the ideographic and full-width marks, and it passes "" where the multilingual
    // preparation passes ".".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> replacements{{
        {"\u2026", ", "},
        {":", ","},
        {"\u2014", "-"},
        {"\u2013", "-"},
        {" ,", ","},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
    }};
    static constexpr std::array<std::string_view, 5> enders{".", "!", "?", "-", ","};
    return ChatterboxTextPreparation::prepare(text, {replacements, enders, ""});
}

std::vector<std::string> ChatterboxTindelTokenizer::byteLevelCharacters(std::string_view piece) const {
    return Bpe::byteLevelCharacters(piece);
}

std::vector<std::string> ChatterboxTindelTokenizer::applyMerges(const std::vector<std::string>& symbols) const {
    // Symbols from outside may be in any form.
    return Bpe::applyMerges(symbols, mergeRank_, tindelKeyForm);
}

std::vector<Bpe::Segment> ChatterboxTindelTokenizer::splitAddedTokens(std::string_view text) const {
    return splitter_.split(text);
}

std::vector<std::int64_t> ChatterboxTindelTokenizer::encode(std::string_view input) const {
    // Invalid UTF-8 is repaired before splitting, so the splitter and pattern see valid text.
    const std::string text = U::repairingUTF8(input);
    std::vector<std::int64_t> ids;
    // Scratch buffers shared by every appendByteLevelIds call in this encoding.
    std::string symbols;
    std::vector<std::size_t> bounds;
    splitter_.forEachSegment(text, [&](const Bpe::Segment& segment) {
        if (segment.isAdded) {
            // An added token yields its own id directly, bypassing the pattern and the merges.
            ids.push_back(segment.id);
            return;
        }
        for (const auto& match : splitRegex_.matches(segment.text))
            Bpe::appendByteLevelIds(match.text(), vocab_, mergeRank_, ids, symbols, bounds);
    });
    return ids;
}

}  // namespace sonaric
