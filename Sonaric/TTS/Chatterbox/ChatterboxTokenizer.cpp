/*
 * Builds the multilingual tokenizer from one tokenizer JSON file and encodes language-tagged text.
 * Loading reads model.vocab, the optional added_tokens list and model.merges, storing keys in the
 * NFD form. It looks up "[UNK]" as the fallback id. encode lowercases and NFKD-decomposes the text
 * and prefixes a bracketed, lowercased language tag. It turns each ASCII space into "[SPACE]" and
 * cuts out added tokens. The rest is split into runs of word characters and runs of punctuation.
 * Each run is merged from its scalars and mapped to ids, with unknown symbols giving the [UNK] id.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTokenizer.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTextPreparation.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {

namespace U = platform::Unicode;
namespace Bpe = BytePairEncoding;

namespace {

constexpr auto multilingualKeyForm = Bpe::KeyForm::nfd;

[[noreturn]] void malformedTokenizer(std::string message) {
    throw ChatterboxError::malformedAsset(std::move(message));
}

Bpe::TokenTable readVocab(const nlohmann::json& root) {
    // A non-object root is treated like a missing "model".
    const auto model = root.is_object() ? root.find("model") : root.end();
    if (model == root.end() || !model->is_object()) malformedTokenizer("tokenizer json missing model.vocab");
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) malformedTokenizer("tokenizer json missing model.vocab");
    Bpe::TokenTable table;
    table.reserve(vocab->size());
    for (const auto& [token, value] : vocab->items()) {
        const auto id = platform::JSON::integerValue(value);
        if (!id) malformedTokenizer("tokenizer json: non-integer id for vocab entry '" + token + "'");
        Bpe::assign(table, token, *id, multilingualKeyForm);
    }
    return table;
}

// Each element of "merges" is "left right" or ["left", "right"]; any other element is skipped but
// still takes its index, which is the rank.
Bpe::TokenTable readMerges(const nlohmann::json& model) {
    Bpe::TokenTable table;
    const auto merges = model.find("merges");
    // With no usable merges the table is empty, so every scalar stays its own symbol.
    if (merges == model.end() || !merges->is_array()) return table;
    table.reserve(merges->size());
    for (std::size_t index = 0; index < merges->size(); ++index) {
        const auto& element = (*merges)[index];
        // The rank is the array index: ["a b", 5, ["c", "d"]] gives "a b" rank 0 and "c d" rank 2.
        const auto rank = static_cast<std::int64_t>(index);
        if (element.is_string()) {
            Bpe::assign(table, element.get_ref<const std::string&>(), rank, multilingualKeyForm);
        } else if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
            Bpe::assign(table,
                        element[0].get_ref<const std::string&>() + " " + element[1].get_ref<const std::string&>(), rank,
                        multilingualKeyForm);
        }
    }
    return table;
}

// Present only as an array of objects; each object then needs a string "content" and an integer "id".
std::vector<Bpe::AddedToken> readAddedTokens(const nlohmann::json& root) {
    std::vector<Bpe::AddedToken> tokens;
    const auto added = root.find("added_tokens");
    if (added == root.end() || !added->is_array()) return tokens;
    // One non-object element makes the whole list ignored, not refused. Once every element is an
    // object, a bad entry is refused.
    for (const auto& element : *added)
        if (!element.is_object()) return tokens;
    for (const auto& element : *added) {
        const auto content = element.find("content");
        const auto id = element.find("id");
        const auto number = id == element.end() ? std::nullopt : platform::JSON::integerValue(*id);
        if (content == element.end() || !content->is_string() || !number)
            malformedTokenizer("tokenizer json: malformed added_tokens entry");
        tokens.push_back({content->get<std::string>(), *number});
    }
    Bpe::sortAddedTokens(tokens);
    return tokens;
}

// The scalars of a piece, as the symbols the merge loop starts from.
std::vector<std::size_t> scalarBoundaries(std::string_view piece) {
    std::vector<std::size_t> bounds;
    bounds.reserve(piece.size() + 1);
    for (std::size_t i = 0; i < piece.size(); ++i)
        if ((static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80) bounds.push_back(i);
    bounds.push_back(piece.size());
    return bounds;
}

void checkBound(std::int64_t id, std::int64_t bound, const std::string& message) {
    if (id < 0 || id >= bound) malformedTokenizer(message);
}

}  // namespace

struct ChatterboxTokenizer::Loaded {
    Bpe::TokenTable vocab;
    Bpe::TokenTable merges;
    std::vector<Bpe::AddedToken> addedTokens;

    explicit Loaded(const std::filesystem::path& url) {
        const nlohmann::json root = platform::JSON::readRegularFile(url, maximumFileSize);
        vocab = readVocab(root);
        addedTokens = readAddedTokens(root);
        // readVocab has already required "model" to be an object, so at() finds it here.
        merges = readMerges(root.at("model"));
    }
};

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& url) : ChatterboxTokenizer(Loaded(url)) {}

ChatterboxTokenizer::ChatterboxTokenizer(Loaded&& loaded)
    : vocab_(std::move(loaded.vocab)),
      mergeRank_(std::move(loaded.merges)),
      splitter_(std::move(loaded.addedTokens), multilingualKeyForm, Bpe::AddedTokenSplitter::Start::bracket),
      splitRegex_("[\\w]+|[^\\w\\s]+") {
    // Without a "[UNK]" entry, unkId_ keeps its declared initial value.
    if (const auto unknown = Bpe::find(vocab_, "[UNK]")) unkId_ = *unknown;
}

void ChatterboxTokenizer::validateIds(std::int64_t bound) const {
    const std::string range = " outside 0..<" + std::to_string(bound);
    for (const auto& [token, id] : vocab_)
        checkBound(id, bound, "tokenizer vocab id " + std::to_string(id) + " for '" + token + "'" + range);
    for (const auto& token : addedTokens())
        checkBound(token.id, bound,
                   "tokenizer added-token id " + std::to_string(token.id) + " for '" + token.content + "'" + range);
    // Checked too because encodePiece emits this id for every symbol missing from the vocabulary.
    checkBound(unkId_, bound, "tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

std::string ChatterboxTokenizer::prepareText(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> replacements{{
        {"...", ", "},
        {"\u2026", ", "},
        {":", ","},
        {" - ", ", "},
        {";", ", "},
        {"\u2014", "-"},
        {"\u2013", "-"},
        {" ,", ","},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
    }};
    static constexpr std::array<std::string_view, 10> enders{".",      "!",      "?",      "-",      ",",
                                                             "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
    return ChatterboxTextPreparation::prepare(text, {replacements, enders, "."});
}

std::vector<Bpe::Segment> ChatterboxTokenizer::splitAddedTokens(std::string_view text) const {
    return splitter_.split(text);
}

std::vector<std::int64_t> ChatterboxTokenizer::encodePiece(std::string_view piece, bool lookupsNormalize) const {
    // With no form, lookups probe the keys exactly as cut. NFD is used only when the piece may
    // hold composed scalars.
    const std::optional<Bpe::KeyForm> lookupForm = lookupsNormalize ? std::optional(multilingualKeyForm) : std::nullopt;
    const auto bounds = Bpe::applyMerges(piece, scalarBoundaries(piece), mergeRank_, lookupForm);
    std::vector<std::int64_t> ids;
    ids.reserve(bounds.size() - 1);
    // One id per span between consecutive merged bounds; a span missing from the vocabulary
    // becomes unkId_.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        ids.push_back(
            Bpe::find(vocab_, piece.substr(bounds[k], bounds[k + 1] - bounds[k]), lookupForm).value_or(unkId_));
    return ids;
}

std::vector<std::int64_t> ChatterboxTokenizer::bpe(std::string_view piece) const {
    // Normalizing lookups is needed only when the piece is not already in NFD.
    return encodePiece(piece, !Bpe::isNormalized(piece, multilingualKeyForm));
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view language) const {
    // NFKD output is decomposed, so every symbol cut from it is already in the tables' form; only an
    // unusual language code can bring in a composed scalar.
    const std::string tag = "[" + U::lowercased(U::repairingUTF8(language)) + "]";
    std::string prefixed = tag + U::nfkd(U::lowercased(U::repairingUTF8(text)));
    std::string spaced;
    spaced.reserve(prefixed.size() + prefixed.size() / 4);
    for (const char c : prefixed) {
        // Only the ASCII space byte is replaced, in the tag as well as the text.
        if (c == ' ')
            spaced += "[SPACE]";
        else
            spaced.push_back(c);
    }
    // One flag for the whole text, decided by the tag alone.
    const bool lookupsNormalize = !Bpe::isNormalized(tag, multilingualKeyForm);

    std::vector<std::int64_t> ids;
    splitter_.forEachSegment(spaced, [&](const Bpe::Segment& segment) {
        if (segment.isAdded) {
            ids.push_back(segment.id);
            return;
        }
        for (const auto& match : splitRegex_.matches(segment.text)) {
            // Each match is merged on its own, so no merge crosses a match boundary.
            const auto pieceIds = encodePiece(match.text(), lookupsNormalize);
            ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
        }
    });
    return ids;
}

}  // namespace sonaric
