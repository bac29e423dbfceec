#pragma once
// The NeuTTS text tokenizer: byte-level byte-pair encoding read from the repository's
// "tokenizer.json". The text is pre-split by the file's Split pattern (or the default one), every
// piece becomes its UTF-8 bytes shown as printable characters, merges join those characters, and
// the symbols are looked up in the vocabulary. Special tokens in the text get no special treatment.
//
// Immutable after construction and shared read-only between syntheses. Keys compare by canonical
// equivalence: the tables hold them composed (NFC), and lookups of outside strings compose first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

namespace sonaric {

class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public ErrorEnumeration<TokenizerError> {
    public:
        enum class Case { malformedTokenizerJson };

        // "Malformed tokenizer.json: " + detail.
        static TokenizerError malformedTokenizerJson(std::string detail);

        Case errorCase() const noexcept { return Case::malformedTokenizerJson; }
        const std::string& detail() const noexcept { return detail_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&> payload() const noexcept { return {detail_}; }

    private:
        explicit TokenizerError(std::string detail);
        std::string detail_;
    };

    // Larger tokenizer files are refused by the read.
    static constexpr std::size_t maximumFileSize = std::size_t{256} << 20;
    // The pre-split pattern used when the file names none.
    static constexpr std::string_view defaultSplitPattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
        "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
        "\\s+(?!\\S)|\\s+";

    // init(contentsOf:). Throws the file's read error, the JSON parse error, TokenizerError for a
    // root that is not an object, a missing "model"/"vocab" or "model"/"merges", or the split
    // pattern's compile error. A missing or malformed "added_tokens" or "pre_tokenizer" is no error.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& url);

    // Ids of the text's pre-split pieces, in order; text between pattern matches is ignored and
    // symbols outside the vocabulary give no id. Never fails.
    std::vector<std::int64_t> encode(std::string_view text) const;

    // An added token's id if the string is one, else its vocabulary id, else nothing.
    std::optional<std::int64_t> tokenId(std::string_view token) const;

    // One byteChars entry per UTF-8 byte of the piece.
    std::vector<std::string> byteLevelCharacters(std::string_view piece) const;
    // The merge loop: the adjacent pair of lowest rank (leftmost on ties) is joined until no pair
    // has a rank.
    std::vector<std::string> applyMerges(const std::vector<std::string>& symbols) const;

    const BytePairEncoding::TokenTable& vocab() const noexcept { return vocab_; }
    const BytePairEncoding::TokenTable& addedTokens() const noexcept { return addedTokens_; }
    const BytePairEncoding::TokenTable& mergeRank() const noexcept { return mergeRank_; }
    const platform::Regex& splitRegex() const noexcept { return splitRegex_; }
    const std::array<std::string, 256>& byteChars() const noexcept { return BytePairEncoding::byteToUnicodeTable(); }

private:
    struct Loaded;
    explicit NeuTtsBpeTokenizer(Loaded&& loaded);

    BytePairEncoding::TokenTable vocab_;
    BytePairEncoding::TokenTable addedTokens_;
    BytePairEncoding::TokenTable mergeRank_;
    platform::Regex splitRegex_;
};

}  // namespace sonaric
