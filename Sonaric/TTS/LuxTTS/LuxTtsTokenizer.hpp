#pragma once
// Phoneme symbols to the token ids of the LuxTTS text encoder, read from the repository's
// "tokens.txt" (token, one tab, decimal id per line; the pad token "_" required). Tokens compare
// byte for byte. Immutable once built; lookups may run on any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaric {

class LuxTtsTokenizer {
public:
    // Throws LuxTtsError.tokenizerFailed: unreadable file, malformed line (no tab, nothing or no
    // decimal integer after the first tab, an id outside 32 bits), duplicate token, no "_".
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFile);
    // The same rules over text already read.
    static LuxTtsTokenizer parse(std::string_view text);

    // One lookup per Unicode scalar; unknown scalars are dropped and logged once per call
    // ("Skipped OOV phoneme tokens: " and the distinct symbols in ascending order).
    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // One lookup per whole string; unknown strings are dropped silently.
    std::vector<std::int64_t> tokenIds(std::span<const std::string> tokens) const;

    const std::unordered_map<std::string, std::int64_t>& tokenToId() const noexcept { return tokenToId_; }
    std::int64_t padId() const noexcept { return padId_; }

private:
    LuxTtsTokenizer() = default;

    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_ = 0;
};

}  // namespace sonaric
