#pragma once
// The multilingual Chatterbox tokenizer: byte-pair encoding over Unicode scalars with language tags
// and special tokens, read from "tokenizer/grapheme_mtl_merged_expanded_v1.json" (the common
// tokenizer-library layout: "model" / "vocab", "model" / "merges", "added_tokens").
//
// Immutable once loaded; shared read-only by every synthesis. Keys compare by canonical
// equivalence: the tables hold them decomposed (NFD), and the text is decomposed before encoding.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

namespace sonaric {

class ChatterboxTokenizer {
public:
    // Larger tokenizer files are refused by the read.
    static constexpr std::size_t maximumFileSize = std::size_t{256} << 20;

    // init(url:). File and JSON errors pass through; format problems are malformedAsset.
    explicit ChatterboxTokenizer(const std::filesystem::path& url);

    // Every vocabulary id, every added-token id and the unknown id must lie in 0 ..< bound (the text
    // embedding table's row count); the first one outside is malformedAsset.
    void validateIds(std::int64_t bound) const;

    // The normalised text: see ChatterboxTextPreparation, with the multilingual replacements
    // ("...", "…", ":", " - ", ";", dashes, " ,", curly quotes) and the ten sentence enders; a text
    // left empty becomes ".".
    static std::string prepareText(std::string_view text);

    // Token ids of a prepared text in a language ("en"): lower-cased, NFKD, prefixed with
    // "[<language>]", spaces as "[SPACE]", split at added tokens (tried only at "["), the rest split
    // by "[\w]+|[^\w\s]+" and each piece byte-pair encoded. Does not fail.
    std::vector<std::int64_t> encode(std::string_view text, std::string_view language) const;

    // The ids of one piece: its scalars merged by rank; symbols outside the vocabulary are unkId().
    std::vector<std::int64_t> bpe(std::string_view piece) const;
    std::vector<BytePairEncoding::Segment> splitAddedTokens(std::string_view text) const;

    const BytePairEncoding::TokenTable& vocab() const noexcept { return vocab_; }
    const BytePairEncoding::TokenTable& mergeRank() const noexcept { return mergeRank_; }
    // Longest content first (characters), file order among equals.
    const std::vector<BytePairEncoding::AddedToken>& addedTokens() const noexcept { return splitter_.tokens(); }
    // The id of "[UNK]", or 1 without one.
    std::int64_t unkId() const noexcept { return unkId_; }

private:
    struct Loaded;
    explicit ChatterboxTokenizer(Loaded&& loaded);

    // `lookupsNormalize` when the symbols may not be decomposed yet (a language code that is not).
    std::vector<std::int64_t> encodePiece(std::string_view piece, bool lookupsNormalize) const;

    BytePairEncoding::TokenTable vocab_;
    BytePairEncoding::TokenTable mergeRank_;
    BytePairEncoding::AddedTokenSplitter splitter_;
    std::int64_t unkId_ = 1;
    platform::Regex splitRegex_;
};

}  // namespace sonaric
