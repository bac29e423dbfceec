#pragma once
// The unigram SentencePiece tokenizer of a PocketTTS language pack: a minimal reader of the model
// file's protocol-buffer pieces, and Viterbi segmentation over Unicode scalars with byte fallback.
// Only the pieces and their scores are used: no normaliser rules, no trainer settings, no piece types.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0.0f;
    friend bool operator==(const Piece&, const Piece&) = default;
};

class ParseError : public ErrorEnumeration<ParseError> {
public:
    enum class Case { invalidData, unexpectedEnd, invalidUtf8 };

    explicit ParseError(Case errorCase);
    Case errorCase() const noexcept { return case_; }
    // The case name, which is also the description.
    std::string describing() const override;
    // The cases carry nothing besides themselves.
    std::tuple<> payload() const noexcept { return {}; }

private:
    Case case_;
};

// The pieces of a model message, in file order. An empty input is a model with no pieces.
std::vector<Piece> parsePieces(std::span<const std::uint8_t> data);

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError; no partial tokenizer is produced.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Token ids in text order. Never fails: scalars without a piece fall back to byte pieces, and a
    // scalar whose bytes are not all byte pieces is dropped.
    std::vector<std::int64_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return tables_->pieces; }
    // The largest number of Unicode scalars in any piece; 0 when there are none. A model with no
    // non-empty piece is accepted: every scalar then takes the unknown step, yielding only
    // byte-fallback ids (none without byte pieces).
    std::int64_t maxPieceLength() const noexcept { return tables_->maxPieceLength; }
    float unknownScore() const noexcept { return tables_->unknownScore; }
    // The id a piece text maps to (compared by canonical equivalence), or -1.
    std::int64_t pieceId(std::string_view piece) const;
    // The id of the byte piece "<0xHH>" for a byte, or -1 when the model has none.
    std::int64_t byteId(std::uint8_t byte) const noexcept { return tables_->byteToId[byte]; }

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    struct Tables {
        std::vector<SentencePieceProto::Piece> pieces;
        // Keys are NFC, so canonically equivalent texts meet; the later index wins.
        std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> pieceToId;
        std::int64_t maxPieceLength = 0;
        // The candidate window: the longest piece once decomposed, so that decomposed input can still
        // reach a piece written precomposed.
        std::int64_t maxCandidateLength = 0;
        std::array<std::int64_t, 256> byteToId{};
        float unknownScore = -10.0f;
        // The same keys as a byte trie, walked once per start position for candidates that need no
        // normalising: one step per byte instead of one hashed lookup per candidate length.
        struct TrieNode {
            std::int64_t id = -1;
            std::uint32_t firstEdge = 0;
            std::uint32_t edgeCount = 0;
        };
        std::vector<TrieNode> trie;
        std::vector<std::uint8_t> edgeBytes;
        std::vector<std::uint32_t> edgeTargets;

        void buildTrie();
        // The child of a node by one byte, or -1.
        std::int64_t child(std::uint32_t node, std::uint8_t byte) const noexcept;
    };

    std::int64_t lookup(std::string_view candidate, bool mayNeedNormalising) const;

    // Immutable once built, so copies share it.
    std::shared_ptr<const Tables> tables_;
};

}  // namespace sonaric
