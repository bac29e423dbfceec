/*
 * Builds the Japanese phonemizer from an asset directory and runs it under a lock. load maps the
 * MeCab dictionary into a shared object, reads the word list and passes both to the private
 * constructor. phonemize trims whitespace and converts the text through JapaneseCutlet while
 * holding the object's mutex. Blank input and an empty result both become input-processing errors.
 */
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"

namespace sonaric {

namespace {

namespace U = platform::Unicode;

// The break set that splits the word list. A CR here is joined with a following LF by
// parseWordList, so CR LF ends only one line.
bool isLineBreak(char32_t s) {
    return s == 0x0A || s == 0x0B || s == 0x0C || s == 0x0D || s == 0x85 || s == 0x2028 || s == 0x2029;
}

// Tabs and the space separators (U+3000 included); line breaks are not trimmed here.
bool isLineSpace(char32_t s) {
    return U::isWhiteSpace(s) && !isLineBreak(s);
}

// Drops matching scalars from both ends and returns a view into the caller's string, so that
// string must outlive the result; text where every scalar is dropped gives an empty view.
template <typename Predicate>
std::u32string_view trimmed(std::u32string_view text, Predicate drop) {
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

JapaneseG2P::JapaneseG2P(JapaneseTokenizer tokenizer, std::unordered_set<std::string> words)
    : tokenizer_(std::move(tokenizer)), dictionaryWords_(std::move(words)) {}

std::unordered_set<std::string> JapaneseG2P::parseWordList(std::string_view text) {
    const std::u32string scalars = U::scalars(text);
    std::unordered_set<std::string> words;
    std::size_t lineStart = 0;
    auto addLine = [&](std::size_t end) {
        const std::u32string_view line(scalars.data() + lineStart, end - lineStart);
        if (!line.empty()) words.insert(U::utf8(trimmed(line, isLineSpace)));
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (!isLineBreak(scalars[i])) continue;
        addLine(i);
        // Example: "a\r\nb" breaks at the CR, skips the LF, and the next line starts at b, so no
        // empty line appears between them.
        if (scalars[i] == 0x0D && i + 1 < scalars.size() && scalars[i + 1] == 0x0A) ++i;
        lineStart = i + 1;
    }
    // The text after the last break; a trailing break leaves an empty tail, which addLine skips.
    addLine(scalars.size());
    return words;
}

std::unique_ptr<JapaneseG2P> JapaneseG2P::load(const std::filesystem::path& directory) {
    auto dictionary = std::make_shared<const JapaneseMecabDictionary>(directory);
    const auto url = directory / "ja_words.txt";
    const std::string text = platform::FileIO::readUTF8File(url, maximumWordListBytes);
    return std::unique_ptr<JapaneseG2P>(new JapaneseG2P(JapaneseTokenizer(std::move(dictionary)), parseWordList(text)));
}

std::string JapaneseG2P::phonemize(std::string_view text) {
    const std::u32string scalars = U::scalars(text);
    // This trim removes every whitespace scalar, line breaks included, unlike the word-list trim.
    const std::u32string_view trimmedText = trimmed(scalars, [](char32_t s) { return U::isWhiteSpace(s); });
    if (trimmedText.empty()) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string result;
    {
        // The tokenizer and word set are shared by calls on this object, and the lock runs those
        // calls one at a time.
        std::lock_guard lock(mutex_);
        result = JapaneseCutlet::phonemize(U::utf8(trimmedText), tokenizer_, dictionaryWords_);
    }
    if (result.empty())
        throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) +
                                                    "'.");
    return result;
}

}  // namespace sonaric
