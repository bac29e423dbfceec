#pragma once
// The readings the Mandarin front end looks up: pinyin of multi-character phrases and the candidate
// readings of single characters, read from "pinyin_single.bin" and "pinyin_phrases.bin".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinText.hpp"

namespace sonaric {

class MandarinPinyinDict {
public:
    using Readings = std::vector<std::string>;
    using PhraseMap = std::unordered_map<std::string, Readings, MandarinText::StringHash, std::equal_to<>>;
    using SingleMap = std::unordered_map<std::uint32_t, Readings>;

    // A file found short or malformed: "Mandarin G2P dict <name> is truncated".
    class LoadError : public ErrorEnumeration<LoadError> {
    public:
        enum class Case { truncated };
        static LoadError truncated(std::string name);
        Case errorCase() const noexcept { return Case::truncated; }
        const std::string& name() const noexcept { return name_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&> payload() const noexcept { return {name_}; }

    private:
        explicit LoadError(std::string name);
        std::string name_;
    };

    MandarinPinyinDict() : MandarinPinyinDict(PhraseMap{}, SingleMap{}) {}
    // Phrase keys are stored in NFC, so that a lookup matches every canonically equivalent spelling.
    MandarinPinyinDict(PhraseMap phrases, SingleMap singles);

    // Keys in NFC; readings exactly as the file holds them, the first being the default.
    const PhraseMap& phrases() const noexcept { return phrases_; }
    // Keyed by code point, as stored (never validated: a value that is no scalar never matches).
    const SingleMap& singles() const noexcept { return singles_; }
    // Characters (grapheme clusters) of the longest phrase key, at least 1.
    std::int64_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

    // The readings of the phrase `text` (compared under canonical equivalence), or null.
    const Readings* phraseReadings(std::string_view text) const;
    // The readings of the character with this code point, or null.
    const Readings* singleReadings(std::uint32_t codePoint) const;

    // The parsers stop at the first fault with LoadError and return nothing partial; the last
    // record of a key wins.
    static SingleMap parseSingles(std::string_view data);
    static PhraseMap parsePhrases(std::string_view data);

    // Reads and parses the singles file, then the phrases file; a read failure (PlatformError) passes
    // on unchanged and stops before the phrases file is read.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

private:
    PhraseMap phrases_;
    SingleMap singles_;
    std::int64_t maxPhraseCharCount_ = 1;
};

}  // namespace sonaric
