#pragma once
// A word-level bigram language model read from an ARPA n-gram file, scoring a word given the previous
// word with back-off to unigrams, in natural-log units. Build it once (by `load` or field by field),
// then only read it: a loaded model may be scored from any number of threads at once.
//
//   const auto lm = sonaric::ARPALanguageModel::load("/models/words.arpa");
//   const float s = lm.score("world", std::string("hello"));
//
// Only the unigram and bigram sections are kept; higher orders are read past and ignored. Numbers are
// read in C-locale notation whatever the process locale (`std::from_chars`: signed decimals with
// optional exponent, "inf" and "nan"; a leading '+' is accepted too; hexadecimal forms are not).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonaric/Core/ArenaAllocator.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ARPAError : public Error {
public:
    enum class Case { cannotOpen };

    // "Cannot open ARPA file: <path>".
    static ARPAError cannotOpen(std::string path);

    Case errorCase() const noexcept { return Case::cannotOpen; }
    const std::string& path() const noexcept { return path_; }
    std::string describing() const override;

private:
    explicit ARPAError(std::string path);
    std::string path_;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
        bool operator==(const Entry&) const = default;
    };

    // ln 10 as a 32-bit float: the file's base-10 logarithms times this are natural logarithms.
    static constexpr float log10ToNat = 2.3025851f;
    // The log-probability of a word without a unigram.
    static constexpr float unkLogProb = -23.026f;
    // The file is streamed in chunks of this many bytes.
    static constexpr std::size_t chunkSize = 65536;

    // Word-keyed maps. `load` fills them from one arena (a large model has millions of entries, and
    // one heap allocation each made the load several times slower); maps built field by field use
    // the heap. Either way they read and copy as ordinary maps.
    template <class Value>
    using WordMap = std::unordered_map<std::string, Value, std::hash<std::string>, std::equal_to<std::string>,
                                       ArenaAllocator<std::pair<const std::string, Value>>>;

    WordMap<Entry> unigrams;
    WordMap<WordMap<Entry>> bigrams;

    // Reads the file synchronously. Throws ARPAError.cannotOpen when it cannot be opened for reading or
    // is not a regular file. A line whose first field is not a number is skipped with a warning; a line
    // that is not valid UTF-8 ends the load (with a warning naming its line number), keeping what was
    // read before it; "\end\" ends it too.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // The bigram's log-prob alone when (prev, word) is stored; otherwise the previous word's unigram
    // back-off (0 without one) plus the word's unigram log-prob, or `unkLogProb` without one.
    float score(std::string_view word, const std::optional<std::string>& prev) const;
};

}  // namespace sonaric
