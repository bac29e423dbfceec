#pragma once
// Byte-pair encoding of text into the subword ids of a CTC model, from the model's "tokenizer.json"
// (the HuggingFace tokenizers layout, BPE model only). The whole normalised text is one symbol
// sequence: no pre-tokenisation, no byte fallback, and no special tokens are ever added. Immutable
// after loading, so one instance may be shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class BpeTokenizerError : public ErrorEnumeration<BpeTokenizerError> {
public:
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    // "tokenizer.json not found at <file path>"
    static BpeTokenizerError fileNotFound(std::filesystem::path file);
    // "Invalid JSON: <message>"
    static BpeTokenizerError invalidJSON(std::string message);
    // "Missing required field: <path>"
    static BpeTokenizerError missingField(std::string fieldPath);
    // "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
    static BpeTokenizerError unsupportedTokenizerType(std::string type);

    Case errorCase() const noexcept { return case_; }
    // The message, field path or type; empty for fileNotFound.
    const std::string& text() const noexcept { return text_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    // "fileNotFound(/models/tokenizer.json)", "missingField(\"model.type\")", ...
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::filesystem::path&> payload() const noexcept { return {text_, url_}; }

private:
    BpeTokenizerError(Case c, std::string description, std::string text);

    Case case_;
    std::string text_;
    std::filesystem::path url_;
};

struct BpeEncodeOptions {
    bool addSpecialTokens = true;  // accepted for callers' symmetry; nothing is ever added
    bool prependWordBoundary = false;
};

class BpeTokenizer {
public:
    // Files larger than this are refused before they are read.
    static constexpr std::uintmax_t maximumFileSize = 256u << 20;

    using EncodeOptions = BpeEncodeOptions;

    // Reads <directory>/tokenizer.json. Throws BpeTokenizerError, the file read's PlatformError or the
    // JSON parser's PlatformError.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& directory);

    // Lower-cases, applies NFKC, turns spaces into "\u2581" (one more in front when asked), splits into
    // grapheme clusters and merges by rank. Unknown pieces get the "<unk>" id, else 0.
    std::vector<std::int64_t> encode(std::string_view text, EncodeOptions options = {}) const;

    const std::unordered_map<std::string, std::int64_t>& vocab() const noexcept { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const noexcept { return merges_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const noexcept { return addedTokens_; }

    BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                 std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, std::int64_t> addedTokens);

private:
    std::int64_t idOf(const std::string& piece) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    // Pair (length-prefixed left, then right) to its lowest rank: the first matching rule of a
    // linear scan, found in one look-up.
    std::unordered_map<std::string, std::size_t> ranks_;
    std::int64_t unknownId_ = 0;
};

}  // namespace sonaric
