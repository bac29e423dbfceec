#pragma once
// Token ids of the multilingual transducer to text. Wraps the id-to-piece vocabulary and knows the
// language-tag tokens ("<en>", "<de>", ...) that the decoder emits into the token stream: decoding
// leaves them out of the text, and the first one found names the detected language.
//
// Shared by reference among the recognisers of one model set; it never changes after construction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Sonaric/ASR/Streaming/Tokenizer.hpp"

namespace sonaric {

struct NemotronMultilingualDecoded {
    std::string text;                             // without language tags
    std::optional<std::string> detectedLanguage;  // of the first tag that has a piece

    friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary ("tokenizer.json", {"<id>": "<piece>"}); its errors pass unchanged. Tag ids
    // without a piece are allowed.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                  std::unordered_set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(Tokenizer base, std::unordered_set<std::int64_t> langTagTokenIds);

    const Tokenizer& base() const noexcept { return base_; }
    const std::unordered_set<std::int64_t>& langTagTokenIds() const noexcept { return langTagTokenIds_; }
    bool isLanguageTag(std::int64_t id) const { return langTagTokenIds_.contains(id); }

    // Pieces of the non-tag ids joined, "▁" as a space, spaces and tabs trimmed at both ends (line
    // breaks kept), runs of spaces collapsed to one.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The piece as stored ("▁" included), or nothing.
    std::optional<std::string> rawToken(std::int64_t id) const;
    // The tag id whose piece is exactly "<" + code + ">" (no case folding, no region stripping). Tag
    // pieces are expected to be distinct; were two equal, the lowest id is returned.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    // "<ja>" gives "ja", "<>" gives "", "ja" and "<" stay as they are.
    static std::string stripAngleBrackets(std::string_view text);

private:
    Tokenizer base_;
    std::unordered_set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonaric
