#pragma once
// The Japanese front end of Kokoro: the MeCab dictionary and the word list of the Japanese asset
// directory, the lattice tokenizer over them and the kana reading, behind one phonemize call.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonaric {

class JapaneseG2P {
public:
    // Loads "sys.dic", "unk.dic", "char.bin", "matrix.bin" and "ja_words.txt" from `directory`.
    // Dictionary check failures throw KokoroAneError::modelNotLoaded; missing or unreadable files
    // and a word list that is not UTF-8 throw the platform's file error.
    static std::unique_ptr<JapaneseG2P> load(const std::filesystem::path& directory);
    // The largest "ja_words.txt" read: the word list is a few megabytes.
    static constexpr std::size_t maximumWordListBytes = std::size_t{64} << 20;

    // The phoneme string of `text`. Blank text and text without phonemes throw
    // KokoroAneError::inputProcessingFailed. Calls on one object run one after another.
    std::string phonemize(std::string_view text);

    const std::unordered_set<std::string>& dictionaryWords() const noexcept { return dictionaryWords_; }

    // The entries of a word list: one per line (any Unicode line break, CR LF counting as one),
    // tabs and space separators trimmed from both ends, empty lines skipped.
    static std::unordered_set<std::string> parseWordList(std::string_view text);

private:
    JapaneseG2P(JapaneseTokenizer tokenizer, std::unordered_set<std::string> words);

    JapaneseTokenizer tokenizer_;
    std::unordered_set<std::string> dictionaryWords_;
    std::mutex mutex_;
};

}  // namespace sonaric
