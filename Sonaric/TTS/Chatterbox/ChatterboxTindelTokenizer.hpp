#pragma once
// The Chatterbox Tindel tokenizer: byte-level byte-pair encoding of the GPT-2 kind. The text is
// pre-split with the GPT-2 pattern, every piece becomes its UTF-8 bytes, each byte is shown as one
// printable character (byteToUnicodeTable), and merges join those characters. Read from
// "tokenizer/vocab.json", "tokenizer/merges.txt" and "tokenizer/added_tokens.json".
//
// Immutable once loaded; shared read-only by every synthesis. Keys compare by canonical
// equivalence: the tables hold them composed (NFC); the byte characters and any run of them are
// already composed, so lookups probe the tables directly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

namespace sonaric {

class ChatterboxTindelTokenizer {
public:
    // Larger tokenizer files are refused by the read.
    static constexpr std::size_t maximumFileSize = std::size_t{256} << 20;

    // init(vocabURL:mergesURL:addedTokensURL:), in this order; the first failure ends it. File,
    // text-decoding and JSON errors pass through; format problems are malformedAsset.
    ChatterboxTindelTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                              const std::filesystem::path& addedTokensURL);

    // Every vocabulary id, then every added-token id, must lie in 0 ..< bound.
    void validateIds(std::int64_t bound) const;

    // The multilingual preparation with the Tindel replacements ("…", ":", dashes, " ,", curly
    // quotes) and the five enders ".", "!", "?", "-", ","; a text empty after the clean-up stays
    // empty, while an empty input still becomes "You need to add some text for me to talk.".
    static std::string prepareText(std::string_view text);

    // Token ids of a prepared text, used as it is: split at added tokens (tried at every character),
    // the rest split by the GPT-2 pattern, each piece byte-level encoded and merged; symbols outside
    // the vocabulary give no id. Does not fail.
    std::vector<std::int64_t> encode(std::string_view text) const;

    // The byte characters of a piece, one per UTF-8 byte.
    std::vector<std::string> byteLevelCharacters(std::string_view piece) const;
    // The merge loop over symbols.
    std::vector<std::string> applyMerges(const std::vector<std::string>& symbols) const;
    std::vector<BytePairEncoding::Segment> splitAddedTokens(std::string_view text) const;

    const BytePairEncoding::TokenTable& vocab() const noexcept { return vocab_; }
    const BytePairEncoding::TokenTable& mergeRank() const noexcept { return mergeRank_; }
    const std::vector<BytePairEncoding::AddedToken>& addedTokens() const noexcept { return splitter_.tokens(); }
    const std::array<std::string, 256>& byteChars() const noexcept { return BytePairEncoding::byteToUnicodeTable(); }

private:
    struct Loaded;
    explicit ChatterboxTindelTokenizer(Loaded&& loaded);

    BytePairEncoding::TokenTable vocab_;
    BytePairEncoding::TokenTable mergeRank_;
    BytePairEncoding::AddedTokenSplitter splitter_;
    platform::Regex splitRegex_;
};

}  // namespace sonaric
