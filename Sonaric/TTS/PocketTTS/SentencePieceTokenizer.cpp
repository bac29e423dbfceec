/*
 * Parses a SentencePiece model's protobuf into pieces and tokenizes text by the best-scoring
 * segmentation. parsePieces reads each top-level field 1 as a piece with its text and score. The
 * constructor indexes the pieces by NFC text, derives the unknown score and byte-fallback ids, and
 * builds a flat byte trie over the keys. encode turns spaces into the meta symbol and runs a
 * Viterbi pass over Unicode scalars, walking the trie for candidates that need no normalising and
 * looking up NFC for the rest. It then backtracks into ids, spelling unknown scalars as byte
 * pieces.
 */
#include "Sonaric/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace SentencePieceProto {

namespace {

const char* parseErrorName(ParseError::Case errorCase) noexcept {
    static constexpr std::array names{"invalidData", "unexpectedEnd", "invalidUtf8"};
    // Keeps the names in step with the enum: one name per case, in case order.
    static_assert(names.size() == static_cast<std::size_t>(ParseError::Case::invalidUtf8) + 1);
    return nameOfCase(names, errorCase);
}

}  // namespace

ParseError::ParseError(Case errorCase) : ErrorEnumeration(parseErrorName(errorCase)), case_(errorCase) {}

std::string ParseError::describing() const {
    return parseErrorName(case_);
}

namespace {

using Bytes = std::span<const std::uint8_t>;

class Reader {
public:
    explicit Reader(Bytes data) : data_(data) {}

    bool atEnd() const noexcept { return position_ >= data_.size(); }

    // Base-128, least significant group first: seven bits per byte, and a set high bit means more
    // follow. The tenth byte can only add bit 63, so its other bits are dropped and a continuation
    // bit there is invalidData.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int index = 0; index < 10; ++index) {
            if (position_ >= data_.size()) throw ParseError(ParseError::Case::unexpectedEnd);
            const std::uint8_t byte = data_[position_++];
            if (index == 9) {
                if (byte & 0x80) throw ParseError(ParseError::Case::invalidData);
                return value | (static_cast<std::uint64_t>(byte & 1) << 63);
            }
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
            if (!(byte & 0x80)) return value;
        }
        return value;
    }

    // Compared against what remains, never as position + count, which could wrap.
    Bytes take(std::uint64_t count) {
        if (count > data_.size() - position_) throw ParseError(ParseError::Case::unexpectedEnd);
        const Bytes field = data_.subspan(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return field;
    }

    // Reads the value of a field that is not used, by its wire type.
    void skip(std::uint32_t wireType) {
        // Wire type 0 is a varint, 1 is a fixed 8 bytes, 2 is length-prefixed and 5 is a fixed 4
        // bytes; group types 3 and 4 and all others are refused.
        switch (wireType) {
            case 0:
                varint();
                return;
            case 1:
                take(8);
                return;
            case 2:
                take(varint());
                return;
            case 5:
                take(4);
                return;
            default:
                throw ParseError(ParseError::Case::invalidData);
        }
    }

private:
    Bytes data_;
    std::size_t position_ = 0;
};

Piece parsePiece(Bytes data) {
    Piece piece;
    Reader reader(data);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const std::uint64_t field = key >> 3;
        const auto wireType = static_cast<std::uint32_t>(key & 7);
        // Field 1 is the piece text, which must be valid UTF-8; field 2 is the score, a
        // little-endian fixed32 reinterpreted as a float. A repeated field overwrites the earlier
        // value.
        if (field == 1 && wireType == 2) {
            const Bytes text = reader.take(reader.varint());
            const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
            if (!platform::Unicode::isValidUTF8(view)) throw ParseError(ParseError::Case::invalidUtf8);
            piece.piece.assign(view);
        } else if (field == 2 && wireType == 5) {
            const Bytes raw = reader.take(4);
            const std::uint32_t bits = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
                                       (static_cast<std::uint32_t>(raw[2]) << 16) |
                                       (static_cast<std::uint32_t>(raw[3]) << 24);
            piece.score = std::bit_cast<float>(bits);
        } else {
            reader.skip(wireType);
        }
    }
    return piece;
}

}  // namespace

std::vector<Piece> parsePieces(Bytes data) {
    std::vector<Piece> pieces;
    Reader reader(data);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const auto wireType = static_cast<std::uint32_t>(key & 7);
        // Only length-delimited field 1 is a piece; its position in the list is its id.
        if ((key >> 3) == 1 && wireType == 2)
            pieces.push_back(parsePiece(reader.take(reader.varint())));
        else
            reader.skip(wireType);
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

constexpr std::string_view metaSymbol = "\u2581";

// Below U+0300 every scalar is its own NFC and composes with nothing before it, and the meta symbol
// is such a scalar too: a candidate made only of these needs no normalising before lookup.
bool isNormalisationInert(char32_t scalar) noexcept {
    return scalar < 0x300 || scalar == 0x2581;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : SentencePieceTokenizer(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(modelData.data()), modelData.size())) {}

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData) {
    auto tables = std::make_shared<Tables>();
    tables->pieces = SentencePieceProto::parsePieces(modelData);
    float minimumScore = 0.0f;
    for (std::size_t index = 0; index < tables->pieces.size(); ++index) {
        const auto& piece = tables->pieces[index];
        // Keys are NFC so that normalised candidates match; when two pieces share an NFC form, the
        // later index wins.
        tables->pieceToId.insert_or_assign(platform::Unicode::nfc(piece.piece), static_cast<std::int64_t>(index));
        const auto length = static_cast<std::int64_t>(platform::Unicode::scalars(piece.piece).size());
        tables->maxPieceLength = std::max(tables->maxPieceLength, length);
        // A decomposed spelling can have more scalars than the piece, and encode's candidate
        // window must reach it before NFC can match; a one-scalar piece whose NFD is two scalars
        // makes the window at least 2.
        const auto decomposed =
            static_cast<std::int64_t>(platform::Unicode::scalars(platform::Unicode::nfd(piece.piece)).size());
        tables->maxCandidateLength = std::max({tables->maxCandidateLength, length, decomposed});
        minimumScore = std::min(minimumScore, piece.score);
    }
    // Starting the minimum at 0 keeps unknownScore at or below −10: scores −12.5 and −3 give
    // −22.5, and all-positive scores give −10.
    tables->unknownScore = minimumScore - 10.0f;
    for (int byte = 0; byte < 256; ++byte) {
        char text[8];
        // Byte-fallback pieces are named <0x..> with two uppercase hex digits; a byte without one
        // maps to −1.
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        const auto found = tables->pieceToId.find(std::string_view(text));
        tables->byteToId[static_cast<std::size_t>(byte)] = found == tables->pieceToId.end() ? -1 : found->second;
    }
    tables->buildTrie();
    tables_ = std::move(tables);
}

// Keys are inserted byte by byte into child maps, with each id stored at the node where its key
// ends and 0 as the root. Because std::map iterates in ascending byte order, each node's edges are
// sorted in edgeBytes, which child's binary search relies on.
void SentencePieceTokenizer::Tables::buildTrie() {
    // Built with ordered child maps, then laid out flat so a node's edges are contiguous.
    std::vector<std::map<std::uint8_t, std::uint32_t>> children(1);
    std::vector<std::int64_t> ids(1, -1);
    for (const auto& [key, id] : pieceToId) {
        std::uint32_t node = 0;
        for (const char c : key) {
            const auto byte = static_cast<std::uint8_t>(c);
            const auto found = children[node].find(byte);
            if (found != children[node].end()) {
                node = found->second;
                continue;
            }
            const auto next = static_cast<std::uint32_t>(children.size());
            children[node].emplace(byte, next);
            children.emplace_back();
            ids.push_back(-1);
            node = next;
        }
        ids[node] = id;
    }
    trie.assign(children.size(), {});
    for (std::size_t node = 0; node < children.size(); ++node) {
        trie[node].id = ids[node];
        trie[node].firstEdge = static_cast<std::uint32_t>(edgeBytes.size());
        trie[node].edgeCount = static_cast<std::uint32_t>(children[node].size());
        for (const auto& [byte, target] : children[node]) {
            edgeBytes.push_back(byte);
            edgeTargets.push_back(target);
        }
    }
}

// Binary search over the node's sorted edge bytes; −1 when there is no edge for the byte.
std::int64_t SentencePieceTokenizer::Tables::child(std::uint32_t node, std::uint8_t byte) const noexcept {
    const TrieNode& entry = trie[node];
    const std::uint8_t* begin = edgeBytes.data() + entry.firstEdge;
    const std::uint8_t* end = begin + entry.edgeCount;
    const std::uint8_t* found = std::lower_bound(begin, end, byte);
    if (found == end || *found != byte) return -1;
    return edgeTargets[entry.firstEdge + static_cast<std::uint32_t>(found - begin)];
}

std::int64_t SentencePieceTokenizer::lookup(std::string_view candidate, bool mayNeedNormalising) const {
    const auto& map = tables_->pieceToId;
    // The keys are NFC, so NFC is applied only when a scalar in the candidate might change under
    // it.
    const auto found = mayNeedNormalising ? map.find(platform::Unicode::nfc(candidate)) : map.find(candidate);
    return found == map.end() ? -1 : found->second;
}

std::int64_t SentencePieceTokenizer::pieceId(std::string_view piece) const {
    return lookup(piece, !platform::utf8::isASCII(piece));
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    // Text reaches here as the platform's strings do: well-formed. Anything else is repaired first, one
    // U+FFFD per ill-formed subpart.
    std::string repaired;
    if (!platform::Unicode::isValidUTF8(text)) {
        repaired = platform::Unicode::repairingUTF8(text);
        text = repaired;
    }

    // Example: "a b" becomes ▁a▁b, with one meta symbol in front and one for each ASCII space;
    // other whitespace stays as it is.
    std::string prepared;
    prepared.reserve(text.size() + 3 * 8);
    prepared += metaSymbol;
    for (char c : text) {
        if (c == ' ')
            prepared += metaSymbol;
        else
            prepared += c;
    }

    // Scalars are addressed by their byte offsets in the prepared text, so each candidate is a view.
    std::vector<std::size_t> offsets;
    std::vector<std::uint8_t> inert;
    offsets.reserve(prepared.size() + 1);
    inert.reserve(prepared.size());
    // decode advances i past one scalar; the sentinel pushed after the loop lets scalar k span
    // offsets[k] to offsets[k + 1].
    for (std::size_t i = 0; i < prepared.size();) {
        offsets.push_back(i);
        inert.push_back(isNormalisationInert(platform::utf8::decode(prepared, i)) ? 1 : 0);
    }
    const std::size_t n = inert.size();
    offsets.push_back(prepared.size());
    // The first scalar at or after each position that may need normalising (n when none does).
    std::vector<std::size_t> nextNonInert(n + 1, n);
    // Example: inert flags 1, 1, 0, 1 give nextNonInert 2, 2, 2, 4, 4.
    for (std::size_t i = n; i > 0; --i) nextNonInert[i - 1] = inert[i - 1] ? nextNonInert[i] : i - 1;

    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    struct Back {
        std::int64_t id = 0;
        std::size_t start = 0;
    };
    // best[k] is the highest score of any segmentation of the first k scalars, −∞ until reached;
    // back[k] holds the last piece and where it starts.
    std::vector<float> best(n + 1, negativeInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0.0f;

    const auto& pieces = tables_->pieces;
    const auto window = static_cast<std::size_t>(tables_->maxCandidateLength);
    const float unknownScore = tables_->unknownScore;
    for (std::size_t d = 0; d < n; ++d) {
        bool singleIsPiece = false;
        const std::size_t longest = std::min(window, n - d);
        std::int64_t node = 0;  // the trie node of the candidate so far, -1 once it left the trie
        for (std::size_t len = 1; len <= longest; ++len) {
            std::int64_t id = -1;
            // While the candidate is all inert, the trie node is extended by the new scalar's
            // bytes only, instead of looking up the whole candidate again.
            if (nextNonInert[d] >= d + len) {
                for (std::size_t b = offsets[d + len - 1]; node >= 0 && b < offsets[d + len]; ++b)
                    node = tables_->child(static_cast<std::uint32_t>(node), static_cast<std::uint8_t>(prepared[b]));
                if (node < 0) {
                    // Inert candidates only grow out of the trie from here; only a later scalar that
                    // normalises together with them could still make a piece.
                    if (nextNonInert[d] >= d + longest) break;
                    // Jump so the next candidate is the first to include a non-inert scalar.
                    // Example: with nextNonInert[d] = d + 2 and the trie left at len 1, len
                    // becomes 2 and the loop resumes at 3, skipping a length-2 candidate that
                    // would still be inert and outside the trie.
                    len = nextNonInert[d] - d;
                    continue;
                }
                id = tables_->trie[static_cast<std::size_t>(node)].id;
            } else {
                const std::string_view candidate(prepared.data() + offsets[d], offsets[d + len] - offsets[d]);
                // A candidate with a non-inert scalar may match a key only after NFC, so it is
                // looked up whole.
                id = lookup(candidate, true);
            }
            if (id < 0) continue;
            if (len == 1) singleIsPiece = true;
            const float total = pieces[static_cast<std::size_t>(id)].score + best[d];
            // Strictly greater keeps the first path found on a tie; starts are visited in
            // ascending order, so a tie favours the longer final piece.
            if (best[d + len] < total) {
                best[d + len] = total;
                back[d + len] = {id, d};
            }
        }
        // Without a one-scalar piece, the scalar is stepped over as unknown, so every position
        // stays reachable and back always leads from n to 0.
        if (!singleIsPiece) {
            const float total = best[d] + unknownScore;
            if (best[d + 1] < total) {
                best[d + 1] = total;
                back[d + 1] = {-1, d};
            }
        }
    }

    std::vector<std::int64_t> reversed;
    std::int64_t fallback[4];
    for (std::size_t p = n; p > 0;) {
        const Back step = back[p];
        if (step.id == -1) {
            // An unknown scalar is spelled as the byte pieces of its UTF-8 bytes, at most four. If
            // any byte has no piece, the whole scalar yields no ids.
            const std::size_t begin = offsets[step.start];
            const std::size_t end = offsets[step.start + 1];
            std::size_t count = 0;
            bool complete = true;
            for (std::size_t b = begin; b < end && count < 4; ++b) {
                const std::int64_t id = tables_->byteToId[static_cast<std::uint8_t>(prepared[b])];
                if (id < 0) {
                    complete = false;
                    break;
                }
                fallback[count++] = id;
            }
            if (complete)
                for (std::size_t k = count; k > 0; --k) reversed.push_back(fallback[k - 1]);
        } else {
            reversed.push_back(step.id);
        }
        p = step.start;
    }
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

}  // namespace sonaric
