/*
 * Loads a byte-pair-encoding tokenizer from a tokenizer.json file and encodes text into token ids.
 * load checks the file's size and shape, collects the vocabulary, the ordered merge rules and the
 * added tokens, and builds a const tokenizer shared by pointer. The constructor indexes each merge
 * pair by its rank and looks up the id used for pieces found nowhere. encode lower-cases and
 * normalises the text, marks word boundaries, splits it into characters and keeps applying the
 * lowest-ranked merge present until none applies, then maps every piece to an id.
 */
#include "Sonaric/Vocabulary/BpeTokenizer.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// Replaces each space, and may open the text, so that pieces carry where words begin.
constexpr std::string_view wordBoundary = "\u2581";

// A key that no two different pairs share, whatever bytes the pieces hold.
void pairKey(std::string& key, std::string_view left, std::string_view right) {
    // The length of the left piece fixes where it ends: ("ab", "c") gives "2:abc" while ("a",
    // "bc") gives "1:abc".
    key.clear();
    key += std::to_string(left.size());
    key += ':';
    key += left;
    key += right;
}

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // An unsigned value above the int64 maximum gives none instead of wrapping to a negative
        // id.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Floats, strings and every other kind of value give none.
    return std::nullopt;
}

// "a b" -> (a, b); leading spaces skipped; the right side keeps every space after the first one.
std::optional<std::pair<std::string, std::string>> parseMerge(std::string_view rule) {
    const auto start = rule.find_first_not_of(' ');
    // An empty rule or one of spaces only gives none.
    if (start == std::string_view::npos) return std::nullopt;
    rule.remove_prefix(start);
    const auto space = rule.find(' ');
    // No space, or a space as the last character, would leave a side empty and gives none; "a  b"
    // gives ("a", " b").
    if (space == std::string_view::npos || space + 1 >= rule.size()) return std::nullopt;
    return std::make_pair(std::string(rule.substr(0, space)), std::string(rule.substr(space + 1)));
}

}  // namespace

BpeTokenizerError::BpeTokenizerError(Case c, std::string description, std::string text)
    : ErrorEnumeration(std::move(description)), case_(c), text_(std::move(text)) {}

BpeTokenizerError BpeTokenizerError::fileNotFound(fs::path file) {
    // The path goes into the description and into url_, which describing reads instead of text_.
    BpeTokenizerError e(Case::fileNotFound, "tokenizer.json not found at " + file.string(), {});
    e.url_ = std::move(file);
    return e;
}

BpeTokenizerError BpeTokenizerError::invalidJSON(std::string message) {
    return BpeTokenizerError(Case::invalidJSON, "Invalid JSON: " + message, message);
}

BpeTokenizerError BpeTokenizerError::missingField(std::string fieldPath) {
    return BpeTokenizerError(Case::missingField, "Missing required field: " + fieldPath, fieldPath);
}

BpeTokenizerError BpeTokenizerError::unsupportedTokenizerType(std::string type) {
    return BpeTokenizerError(Case::unsupportedTokenizerType,
                             "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.", type);
}

std::string BpeTokenizerError::describing() const {
    static constexpr std::array names{"fileNotFound", "invalidJSON", "missingField", "unsupportedTokenizerType"};
    // The name table must hold one name per case up to the last one, or this fails to compile.
    static_assert(names.size() == static_cast<std::size_t>(Case::unsupportedTokenizerType) + 1);
    // The path as it is, the texts quoted.
    if (case_ == Case::fileNotFound) return describeCase(nameOfCase(names, case_), {url_.string()});
    return describeCase(nameOfCase(names, case_), {quotedPayload(text_)});
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, std::int64_t> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    std::string key;
    // A rule's rank is its place in merges_; encode prefers the lowest.
    for (std::size_t rank = 0; rank < merges_.size(); ++rank) {
        pairKey(key, merges_[rank].first, merges_[rank].second);
        ranks_.try_emplace(key, rank);  // the first rule of a repeated pair keeps its rank
    }
    // Added tokens win over the vocabulary for "<unk>", as idOf does for every piece; with
    // neither, unknownId_ keeps its initial value.
    if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end())
        unknownId_ = it->second;
    else if (auto it2 = vocab_.find("<unk>"); it2 != vocab_.end())
        unknownId_ = it2->second;
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& directory) {
    const fs::path file = directory / "tokenizer.json";
    std::error_code ec;
    // With the error code, a path that cannot be examined is reported as not found rather than
    // throwing a filesystem error.
    if (!fs::exists(file, ec)) throw BpeTokenizerError::fileNotFound(file);
    // A folder, FIFO or device in its place is refused by the read below; a huge regular file here, in
    // the tokenizer's own words.
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > maximumFileSize && !ec)
        throw BpeTokenizerError::invalidJSON("File is larger than " + std::to_string(maximumFileSize) + " bytes");
    const nlohmann::json root = platform::JSON::parse(platform::FileIO::readRegularFile(file, maximumFileSize));

    if (!root.is_object()) throw BpeTokenizerError::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw BpeTokenizerError::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw BpeTokenizerError::missingField("model.type");
    // Anything but exactly "BPE", such as "bpe", is refused with the type it found.
    if (type->get_ref<const std::string&>() != "BPE")
        throw BpeTokenizerError::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabField = model->find("vocab");
    if (vocabField == model->end() || !vocabField->is_object()) throw BpeTokenizerError::missingField("model.vocab");
    std::unordered_map<std::string, std::int64_t> vocab;
    vocab.reserve(vocabField->size());
    for (const auto& [piece, value] : vocabField->items()) {
        const auto id = integerValue(value);
        // A single non-integer id refuses the whole vocabulary under this field's name.
        if (!id) throw BpeTokenizerError::missingField("model.vocab");
        vocab.emplace(piece, *id);
    }

    const auto mergesField = model->find("merges");
    if (mergesField == model->end() || !mergesField->is_array()) throw BpeTokenizerError::missingField("model.merges");
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(mergesField->size());
    for (const auto& rule : *mergesField) {
        if (!rule.is_string()) throw BpeTokenizerError::missingField("model.merges");
        // A non-string rule refuses the file, but a string that does not parse is skipped, so
        // ranks count only the rules kept.
        if (auto pair = parseMerge(rule.get_ref<const std::string&>())) merges.push_back(std::move(*pair));
    }

    std::unordered_map<std::string, std::int64_t> addedTokens;
    const auto added = root.find("added_tokens");
    // added_tokens is optional: missing or not an array, the tokenizer has no added tokens.
    if (added != root.end() && added->is_array()) {
        bool allObjects = true;
        for (const auto& entry : *added) allObjects = allObjects && entry.is_object();
        // A single non-object entry discards the whole list, while an object without content or
        // id, or with a non-integer id, skips only itself.
        if (allObjects) {
            for (const auto& entry : *added) {
                const auto content = entry.find("content");
                const auto id = entry.find("id");
                if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
                // A later entry with the same content overwrites the earlier one.
                if (const auto value = integerValue(*id)) addedTokens[content->get<std::string>()] = *value;
            }
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

std::int64_t BpeTokenizer::idOf(const std::string& piece) const {
    // Added tokens are looked up before the vocabulary, so an added token's id wins for a piece in
    // both.
    if (auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
    return unknownId_;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, EncodeOptions options) const {
    // Lower-cased first, then NFKC-normalised.
    const std::string normalised = platform::Unicode::nfkc(platform::Unicode::lowercased(text));
    std::string marked;
    marked.reserve(normalised.size() + 8);
    if (options.prependWordBoundary) marked += wordBoundary;
    // Only the ASCII space byte is replaced; tabs and other whitespace stay. Copying byte by byte
    // keeps multi-byte characters whole, since none of their bytes equals a space.
    for (char c : normalised) {
        if (c == ' ')
            marked += wordBoundary;
        else
            marked += c;
    }

    std::vector<std::string> pieces;
    // Every character starts as its own piece.
    for (std::string_view character : platform::Unicode::characters(marked)) pieces.emplace_back(character);

    std::string key;
    std::vector<std::string> merged;
    // Stops once one piece remains or no adjacent pair has a rank.
    while (pieces.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        // Ranks are distinct per pair, so a tie means the same pair again, and the strict
        // comparison keeps the leftmost.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            pairKey(key, pieces[i], pieces[i + 1]);
            const auto it = ranks_.find(key);
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestAt = i;
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // Only the pair's strings count: every occurrence merges, leftmost first, without overlap.
        const std::string left = pieces[bestAt];
        const std::string right = pieces[bestAt + 1];
        merged.clear();
        merged.reserve(pieces.size());
        // Pieces "a", "a", "a" with the rule "a a" become "aa", "a": the third cannot pair with
        // the second once it is used.
        for (std::size_t i = 0; i < pieces.size();) {
            if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(pieces[i]));
                ++i;
            }
        }
        pieces.swap(merged);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(pieces.size());
    // A piece in neither map takes unknownId_.
    for (const auto& piece : pieces) ids.push_back(idOf(piece));
    return ids;
}

}  // namespace sonaric
