#pragma once
// The English grapheme-to-phoneme converter of LuxTTS: a pronunciation lexicon with context readings,
// a phrase table, homographs chosen by the words before them, and rules for words the lexicon lacks.
// Immutable once built; phonemize() may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonaric {

class LuxTtsG2p {
public:
    // One lexicon entry: the readings of one written word per context. `mid` is always there. The
    // readings view the converter's own copy of the lexicon text, so a Row is valid as long as the
    // LuxTtsG2p value it came from (or any copy of it) lives.
    struct Row {
        std::string_view mid;
        std::optional<std::string_view> final;
        std::optional<std::string_view> unstr;
        std::optional<std::string_view> vowel;
        std::optional<std::string_view> pause;
        std::optional<std::string_view> start;
        std::optional<std::string_view> rvar;
    };

    struct PhraseEntry {
        std::optional<std::string> mid;
        std::optional<std::string> midcap;
        std::optional<std::string> final;
        std::optional<std::string> vowel;
        std::optional<std::string> start;
        std::optional<std::string> startcap;
        std::optional<std::string> rvar;
        bool atEndOnly = false;
        std::vector<std::string> flagWords;
    };

    // Where a unit stands in its run of words.
    struct UnitContext {
        bool isLast = false;
        bool isFirst = false;
        std::optional<char32_t> nextSound;
        bool breakAfter = false;
        bool stressAhead = false;
        std::optional<std::string> homographKey;
    };

    // The lexicon file and the auxiliary tables, by their resource names.
    static constexpr std::string_view lexiconResource = "luxtts_en_us_lexicon.tsv.zz";
    static constexpr std::string_view auxResource = "luxtts_en_us_g2p_aux.json";

    // Builds the converter from the framework's bundled resources. Throws LuxTtsError::tokenizerFailed
    // when they are missing or malformed, the file system's and the JSON reader's errors unchanged.
    static LuxTtsG2p init();
    // The same from two given files.
    static LuxTtsG2p load(const std::filesystem::path& lexicon, const std::filesystem::path& aux);
    // The same from the files' bytes (the lexicon raw-DEFLATE compressed).
    static LuxTtsG2p fromData(std::string_view compressedLexicon, std::string_view auxJSON);

    // English text to the phoneme string the LuxTTS tokenizer reads. Never fails.
    std::string phonemize(std::string_view text) const;

    // The entry of `word`, else of its lower-case form (U+2019 read as an apostrophe).
    std::optional<Row> lookup(std::string_view word) const;

    std::string pronounceWord(std::string_view word, const UnitContext& context) const;
    std::string pronouncePhrase(const PhraseEntry& entry, const std::vector<std::string>& words,
                                const UnitContext& context) const;
    std::string pronounceCompound(const std::vector<std::string>& parts, const UnitContext& context) const;
    std::string fallbackPronunciation(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;

    static std::string chooseReading(const Row& row, const UnitContext& context, bool allowStart);
    static std::string reducedForm(const Row& row, std::optional<char32_t> nextSound);
    static std::string restress(std::string_view pronunciation, std::string_view mark);
    static std::string sibilantSuffixed(std::string_view pronunciation);
    static std::vector<std::string> splitCaseRuns(std::string_view word);
    static std::optional<char32_t> firstSound(std::string_view pronunciation);

    std::size_t entryCount() const noexcept { return entries_.size(); }
    std::size_t maxPhraseLength() const noexcept { return maxPhraseLength_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const noexcept { return phrases_; }

    // A unit's item within a run: a word, a hyphenated compound's parts, or a ready-made reading.
    struct Item {
        enum class Kind { word, hyph, literal } kind;
        std::vector<std::string> parts;
    };
    // One string per planned unit of the run.
    std::vector<std::string> convertRun(const std::vector<Item>& items, const std::vector<bool>& breakFlags) const;

private:
    LuxTtsG2p() = default;

    // The lexicon is kept as its decompressed text, shared by copies of the value, with one small
    // record per line and an open-addressing index over them: loading allocates nothing per line, and
    // a lookup parses the fields of the one line it finds.
    struct LexiconLine {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t keyLength;
        std::uint32_t hash;
    };
    std::shared_ptr<const char[]> lexiconText_;
    std::vector<LexiconLine> entries_;
    std::vector<std::uint32_t> entrySlots_;  // entry index + 1, 0 for an empty slot; a power of two long

    // A planned unit of a run: a phrase of several items, a word, a compound or a ready-made reading.
    struct RunUnit {
        enum class Kind { phrase, word, hyph, literal } kind;
        std::size_t first;
        std::size_t count;
        const PhraseEntry* phrase = nullptr;
    };
    std::vector<RunUnit> planUnits(const std::vector<Item>& items, const std::vector<bool>& breakFlags) const;
    // The longest phrase of two or more words that starts at item `first`, crosses no break and has a
    // reading for where it stands; with its length.
    std::pair<const PhraseEntry*, std::size_t> phraseAt(const std::vector<Item>& items, std::size_t first,
                                                        const std::vector<bool>& breakFlags) const;

    std::optional<Row> findEntry(std::string_view key) const;
    void indexEntry(const LexiconLine& line, std::string_view key);
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::size_t maxPhraseLength_ = 1;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
    std::unordered_set<std::string> verbf_;
    std::unordered_set<std::string> verbsf_;
    std::unordered_set<std::string> nounf_;
    std::unordered_set<std::string> pastf_;
    std::unordered_set<std::string> verbextend_;
    std::unordered_set<std::string> pauseWords_;
    std::unordered_set<std::string> allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;

    bool spelledAsCapitals(std::string_view word) const;
};

}  // namespace sonaric
