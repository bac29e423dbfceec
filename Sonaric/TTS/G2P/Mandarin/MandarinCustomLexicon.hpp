#pragma once
// The user's pronunciation overrides for Chinese words: each word maps to pinyin syllables with tone
// digits or to bopomofo written out, read from a plain UTF-8 text file:
//
//     # comment
//     重庆    chong2 qing4
//     行      @ㄏㄤ2
//
// Every failure is KokoroAneError.inputProcessingFailed with a message naming the word or line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonaric {

class MandarinCustomLexicon {
public:
    class Token {
    public:
        enum class Case { syllable, bopomofo };

        // A pinyin syllable: takes part in erhua merging and tone sandhi with its neighbours.
        static Token syllable(MandarinPinyinNormalizer::Syllable value);
        // Bopomofo text, output verbatim.
        static Token bopomofo(std::string text);

        Case kind() const noexcept { return case_; }
        // Meaningful for the case it belongs to only (a default syllable, or the empty text, else).
        const MandarinPinyinNormalizer::Syllable& syllableValue() const noexcept { return syllable_; }
        const std::string& bopomofoText() const noexcept { return text_; }
        bool operator==(const Token&) const = default;

    private:
        Case case_ = Case::bopomofo;
        MandarinPinyinNormalizer::Syllable syllable_;
        std::string text_;
    };

    // Words in NFC, ordered by their UTF-8 bytes (code point order).
    using Entries = std::map<std::string, std::vector<Token>, std::less<>>;

    struct Match {
        // Characters (grapheme clusters) matched.
        std::size_t length = 0;
        const std::vector<Token>* tokens = nullptr;
    };

    MandarinCustomLexicon() = default;
    // Stores the entries as they are (words brought to NFC); cannot fail.
    explicit MandarinCustomLexicon(Entries entries);
    // Validates and parses every entry, in the order of the words' bytes so that the reported fault
    // is always the same one; the first fault throws and nothing is kept.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

    static const MandarinCustomLexicon& empty();

    const Entries& entries() const noexcept { return entries_; }
    // Characters (grapheme clusters) of the longest word, 0 without entries.
    std::int64_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    std::size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }

    // This lexicon's entries and the other's; where both define a word, the other's tokens win.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    // Reads a lexicon file (a read failure, PlatformError, passes on unchanged) and parses it.
    static MandarinCustomLexicon load(const std::filesystem::path& url);
    // Parses the text of a lexicon file. Lines end at a line feed (a carriage return before it is
    // dropped, so CRLF files read like LF files) and are numbered from 1, blank and comment lines
    // included.
    static MandarinCustomLexicon parse(std::string_view text);

    // The longest entry whose word is the characters from `position` on (single characters
    // included), or nullopt. The tokens point into this lexicon.
    std::optional<Match> longestMatch(const std::vector<std::string_view>& characters, std::size_t position) const;

    bool operator==(const MandarinCustomLexicon& other) const {
        return maxKeyCharCount_ == other.maxKeyCharCount_ && entries_ == other.entries_;
    }

private:
    void computeMaxKeyCharCount();

    Entries entries_;
    std::int64_t maxKeyCharCount_ = 0;
};

// The characters a bopomofo token may use: every character of the bopomofo symbols of the initial
// and final tables, the tone digits 1-5 and the punctuation the front end passes through.
bool isAllowedBopomofoCharacter(std::string_view character);

}  // namespace sonaric
