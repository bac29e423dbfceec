/*
 * Loads a byte-level BPE tokenizer from a tokenizer JSON file and encodes text with it. The
 * private Loaded struct parses the file into vocabulary, added-token and merge-rank tables plus
 * the split pattern. The private constructor moves those tables in and compiles the pattern.
 * encode repairs the UTF-8, splits the text with that regex and passes each match to the shared
 * byte-pair routines; tokenId checks added tokens before the vocabulary.
 */
#include "Sonaric/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace Bpe = BytePairEncoding;

namespace {

// Every table write and lookup uses this one key form, so keys from the file and strings from
// callers are compared in the same composed form.
constexpr auto keyForm = Bpe::KeyForm::nfc;

// Returns null instead of throwing, both for a non-object and for a missing key, so callers test
// optional members with one check.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Also null when the member exists but is not a string.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool isSplit(const nlohmann::json& object) {
    const auto* type = stringMember(object, "type");
    return type && *type == "Split";
}

// The "Regex" of a Split's "pattern" object.
const std::string* splitRegex(const nlohmann::json& split) {
    const auto* pattern = member(split, "pattern");
    return pattern ? stringMember(*pattern, "Regex") : nullptr;
}

// The pre-tokenizer itself when it is a Split with a pattern, else the first Split with a pattern of
// its "pretokenizers" list; nothing leads to the default pattern.
std::string splitPattern(const nlohmann::json& root) {
    const auto* preTokenizer = member(root, "pre_tokenizer");
    if (preTokenizer && preTokenizer->is_object()) {
        // A pre-tokenizer that is itself a Split with a Regex wins. A Split without one falls
        // through to the list search.
        if (isSplit(*preTokenizer))
            if (const auto* regex = splitRegex(*preTokenizer)) return *regex;
        if (const auto* list = member(*preTokenizer, "pretokenizers"); list && list->is_array())
            for (const auto& element : *list)
                if (isSplit(element))
                    if (const auto* regex = splitRegex(element)) return *regex;
    }
    return std::string(NeuTtsBpeTokenizer::defaultSplitPattern);
}

}  // namespace

NeuTtsBpeTokenizer::TokenizerError::TokenizerError(std::string detail)
    : ErrorEnumeration("Malformed tokenizer.json: " + detail), detail_(std::move(detail)) {}

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(std::string detail) {
    return TokenizerError(std::move(detail));
}

std::string NeuTtsBpeTokenizer::TokenizerError::describing() const {
    return describeCase("malformedTokenizerJson", {quotedPayload(detail_)});
}

struct NeuTtsBpeTokenizer::Loaded {
    Bpe::TokenTable vocab;
    Bpe::TokenTable addedTokens;
    Bpe::TokenTable mergeRank;
    std::string pattern;

    explicit Loaded(const std::filesystem::path& url) {
        // The read refuses files over maximumFileSize, and parse errors pass through unchanged.
        const nlohmann::json root = platform::JSON::readRegularFile(url, maximumFileSize);
        if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");

        const auto* model = member(root, "model");
        const auto* vocabObject = model ? member(*model, "vocab") : nullptr;
        if (!vocabObject || !vocabObject->is_object())
            throw TokenizerError::malformedTokenizerJson("missing model.vocab");
        vocab.reserve(vocabObject->size());
        // A vocab entry whose value is not an integer is skipped rather than rejected.
        for (const auto& [symbol, value] : vocabObject->items())
            if (const auto id = platform::JSON::integerValue(value)) Bpe::assign(vocab, symbol, *id, keyForm);

        // model cannot be null here, since a missing model already threw above.
        const auto* merges = member(*model, "merges");
        if (!merges || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
        mergeRank.reserve(merges->size());
        std::int64_t rank = 0;
        for (const auto& element : *merges) {
            // A skipped element still uses up its position.
            const std::int64_t position = rank++;
            // Both merge formats give the same key. A third element of "a b" or of ["a","b"] both
            // store "a b" with rank 2. Any other element type gets no rank but still advances the
            // count.
            if (element.is_string()) {
                Bpe::assign(mergeRank, element.get_ref<const std::string&>(), position, keyForm);
            } else if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
                Bpe::assign(mergeRank,
                            element[0].get_ref<const std::string&>() + " " + element[1].get_ref<const std::string&>(),
                            position, keyForm);
            }
        }

        if (const auto* added = member(root, "added_tokens"); added && added->is_array()) {
            bool allObjects = true;
            for (const auto& element : *added) allObjects = allObjects && element.is_object();
            // One non-object element makes the whole added_tokens list be ignored, with no error.
            if (allObjects)
                for (const auto& element : *added) {
                    const auto* content = stringMember(element, "content");
                    const auto* idValue = member(element, "id");
                    const auto id = idValue ? platform::JSON::integerValue(*idValue) : std::nullopt;
                    // Entries lacking a string content or an integer id are skipped one by one.
                    if (content && id) Bpe::assign(addedTokens, *content, *id, keyForm);
                }
        }

        // Done last, after the model checks that can throw.
        pattern = splitPattern(root);
    }
};

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& url) : NeuTtsBpeTokenizer(Loaded(url)) {}

// Compiling splitRegex_ from the pattern is where an invalid pattern throws, after every table has
// been read.
NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(Loaded&& loaded)
    : vocab_(std::move(loaded.vocab)),
      addedTokens_(std::move(loaded.addedTokens)),
      mergeRank_(std::move(loaded.mergeRank)),
      splitRegex_(loaded.pattern) {}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view input) const {
    // Invalid UTF-8 is repaired first so the regex and byte splitting always see well-formed text.
    const std::string text = platform::Unicode::repairingUTF8(input);
    std::vector<std::int64_t> ids;
    std::string symbols;
    std::vector<std::size_t> bounds;
    // symbols and bounds go to every call, so one pair of buffers serves all pieces; ids collects
    // the ids of all pieces in order.
    for (const auto& match : splitRegex_.matches(text))
        Bpe::appendByteLevelIds(match.text(), vocab_, mergeRank_, ids, symbols, bounds);
    return ids;
}

std::optional<std::int64_t> NeuTtsBpeTokenizer::tokenId(std::string_view token) const {
    // Added tokens are checked first, so their id wins when the same string is also in the
    // vocabulary.
    if (const auto id = Bpe::find(addedTokens_, token, keyForm)) return id;
    return Bpe::find(vocab_, token, keyForm);
}

std::vector<std::string> NeuTtsBpeTokenizer::byteLevelCharacters(std::string_view piece) const {
    return Bpe::byteLevelCharacters(piece);
}

std::vector<std::string> NeuTtsBpeTokenizer::applyMerges(const std::vector<std::string>& symbols) const {
    // Symbols from outside may be in any form.
    return Bpe::applyMerges(symbols, mergeRank_, keyForm);
}

}  // namespace sonaric
