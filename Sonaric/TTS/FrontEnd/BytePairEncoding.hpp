#pragma once
// What the byte-pair-encoding tokenizers of the synthesis families share: the token tables with
// lookups by string view, the merge loop, the split of a text at added (special) tokens, and the
// byte-to-character table of byte-level vocabularies.
//
// Keys compare by canonical equivalence, as the platform's strings do. Each tokenizer keeps its
// tables in one normalisation form (`KeyForm`) and hands in symbols that are already in that form,
// so a lookup is a plain hash probe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaric::BytePairEncoding {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Symbol or merge key to id or rank.
using TokenTable = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

// The normalisation form that keys are kept in.
enum class KeyForm { nfc, nfd };

std::string normalized(std::string_view text, KeyForm form);
bool isNormalized(std::string_view text, KeyForm form);

// Inserts `key` in the table's form; a key that is already there (also through an equivalent
// spelling) takes the new value.
void assign(TokenTable& table, std::string_view key, std::int64_t value, KeyForm form);

// The merge loop over symbols stored back to back in `text`: `boundaries` holds the offset at which
// each symbol starts, followed by text.size(). While two or more symbols remain, the adjacent pair
// whose key (left symbol, a space, right symbol) has the lowest rank is joined, the leftmost one
// when the lowest rank occurs more than once; it stops when no pair has a rank. Returns the
// boundaries of the symbols left. A heap keeps each step logarithmic, so a long run of letters costs
// n log n, with exactly the result of rescanning every pair after each merge. Keys are looked up as
// they stand when the caller's symbols are in the table's form, else brought into `lookupForm`.
std::vector<std::size_t> applyMerges(std::string_view text, std::vector<std::size_t> boundaries,
                                     const TokenTable& ranks, std::optional<KeyForm> lookupForm = std::nullopt);

// The same loop over separate symbol strings; returns the merged symbols.
std::vector<std::string> applyMerges(const std::vector<std::string>& symbols, const TokenTable& ranks,
                                     std::optional<KeyForm> lookupForm = std::nullopt);

// The value of `key`, brought into `lookupForm` first when one is given.
std::optional<std::int64_t> find(const TokenTable& table, std::string_view key,
                                 std::optional<KeyForm> lookupForm = std::nullopt);

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
};

// Longest content first, counted in characters; tokens of equal length keep their order.
void sortAddedTokens(std::vector<AddedToken>& tokens);

// A piece of text: an added token's id, or ordinary text (a view into the split text).
struct Segment {
    bool isAdded = false;
    std::int64_t id = 0;
    std::string_view text;
};

// Splits a text at its added tokens. It walks the text character by character (grapheme clusters);
// where it may try them, the tokens are tried in their sorted order, and one matches when the next
// characters of the text equal its content's characters (canonical equivalence). Ordinary
// characters between matches become text segments.
class AddedTokenSplitter {
public:
    enum class Start {
        anyCharacter,  // tokens are tried at every character
        bracket,       // only at a character "["
    };

    // `tokens` in the order they are tried.
    AddedTokenSplitter(std::vector<AddedToken> tokens, KeyForm form, Start start);

    const std::vector<AddedToken>& tokens() const noexcept { return tokens_; }
    // `text` must be valid UTF-8. Segments view into it.
    std::vector<Segment> split(std::string_view text) const;
    // The same segments handed to `visit` one by one, in order.
    void forEachSegment(std::string_view text, const std::function<void(const Segment&)>& visit) const;

private:
    struct Key {
        std::string bytes;  // the content in the splitter's form
        std::size_t characters = 0;
    };
    std::vector<AddedToken> tokens_;
    std::vector<Key> keys_;
    // Indices of the tokens whose key starts with each byte, in trying order: a position is tried
    // only against the tokens that can match there.
    std::array<std::vector<std::size_t>, 256> byFirstByte_;
    KeyForm form_;
    Start start_;
};

// GPT-2's byte-to-character table: bytes 33–126, 161–172 and 174–255 stand for the character of the
// same code point; the other 68 byte values, in increasing order, for U+0100 onwards (the space byte
// 32 is U+0120, byte 0 is U+0100). Each entry is the character's UTF-8 text.
const std::array<std::string, 256>& byteToUnicodeTable();

// The byteToUnicodeTable character of every UTF-8 byte of the piece, in order.
std::vector<std::string> byteLevelCharacters(std::string_view piece);

// Byte-level encoding of one pre-split piece: each UTF-8 byte becomes its byteToUnicodeTable
// character, the merge loop runs over those characters (already composed, so `ranks` and `vocab`
// are probed as they stand), and the id of every resulting symbol found in `vocab` is appended to
// `ids`; symbols outside it give nothing. `symbols` and `bounds` are scratch space reused between
// pieces.
void appendByteLevelIds(std::string_view piece, const TokenTable& vocab, const TokenTable& ranks,
                        std::vector<std::int64_t>& ids, std::string& symbols, std::vector<std::size_t>& bounds);

}  // namespace sonaric::BytePairEncoding
