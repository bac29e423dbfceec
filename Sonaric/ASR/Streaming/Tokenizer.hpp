#pragma once
// Id-to-piece vocabulary of a transducer bundle ("vocab.json": {"<id>": "<piece>", ...}) with the
// decoding of id sequences into display text. It never encodes text.
//
// Two keys may name one integer ("7", "07", "+7"). The key written in canonical decimal wins; among
// non-canonical spellings the one that sorts first as text wins. The choice is deterministic, unlike
// the file's member order, which no writer promises.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace sonaric {

class Tokenizer {
public:
    // Vocabulary files larger than this are refused before they are read.
    static constexpr std::uintmax_t maximumFileBytes = 64u * 1024u * 1024u;

    // Throws the file system's error for an unreadable file, the parser's for malformed JSON and
    // sonaric::Error for a regular file that is too large or a top level that is not an object of
    // strings.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // From an already parsed map (key = id in decimal text).
    explicit Tokenizer(std::map<std::string, std::string> vocab);

    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    const std::unordered_map<std::int64_t, std::string>& idToToken() const noexcept { return idToToken_; }

    // Known pieces joined, each "▁" replaced by a space, spaces and tabs trimmed at both ends.
    std::string decode(std::span<const std::int64_t> ids) const;
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // Base-10 signed 64-bit integer: optional sign, then digits only; no spaces, no overflow.
    static std::optional<std::int64_t> parseId(std::string_view key) noexcept;

private:
    void buildIndex();

    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonaric
