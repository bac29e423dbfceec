#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger* instance = new AppLogger("ARPALanguageModel");
    return *instance;
}

// Streams a file's lines through one chunk-sized buffer; closes the file on every path. A line longer
// than ARPALanguageModel::maximumLineLength ends the load with the loader's error, so memory stays
// within one line and one chunk whatever the file holds, and the time within one pass over it.
class ARPALineReader {
public:
    explicit ARPALineReader(const std::filesystem::path& path) : path_(path.string()) {
        platform::FileIO::OpenedRegularFile opened;
        try {
            opened = platform::FileIO::openRegularFile(path);
        } catch (const platform::PlatformError&) {
            throw ARPAError::cannotOpen(path_);
        }
        fd_ = opened.descriptor;
        size_ = static_cast<std::uintmax_t>(opened.size);
        left_ = size_;
    }
    ~ARPALineReader() { ::close(fd_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    std::uintmax_t size() const noexcept { return size_; }

    // The next raw line (without its line feed), or false when there are no more. The view is valid
    // until the next call.
    bool nextRawLine(std::string_view& line) {
        for (;;) {
            // The search resumes where the last one stopped: the bytes before it hold no line feed.
            const std::size_t from = std::max(start_, searched_);
            // memchr is not given the null data of an empty buffer.
            const void* found =
                from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
            if (found != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
                line = take(end);
                start_ = end + 1;
                return true;
            }
            searched_ = buffer_.size();
            if (atEnd_) {
                if (start_ == buffer_.size()) return false;
                line = take(buffer_.size());
                start_ = buffer_.size();
                return true;
            }
            if (buffer_.size() - start_ > ARPALanguageModel::maximumLineLength) throw ARPAError::cannotOpen(path_);
            fill();
        }
    }

private:
    std::string_view take(std::size_t end) const {
        if (end - start_ > ARPALanguageModel::maximumLineLength) throw ARPAError::cannotOpen(path_);
        return std::string_view(buffer_.data() + start_, end - start_);
    }

    void fill() {
        // Drop the consumed bytes so that memory holds one chunk plus one unfinished line.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        searched_ -= start_;
        start_ = 0;
        const std::size_t old = buffer_.size();
        // The file is read as long as it was when opened: one that keeps growing still ends.
        const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(ARPALanguageModel::chunkSize, left_));
        buffer_.resize(old + want);
        ssize_t got = 0;
        if (want > 0) {
            do {
                got = ::read(fd_, buffer_.data() + old, want);
            } while (got < 0 && errno == EINTR);
        }
        // A read error ends the lines as the end of the file does.
        if (got <= 0) {
            atEnd_ = true;
            got = 0;
        }
        left_ -= static_cast<std::uintmax_t>(got);
        buffer_.resize(old + static_cast<std::size_t>(got));
    }

    std::string path_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    std::uintmax_t left_ = 0;  // bytes of the size at the open not read yet
    std::vector<char> buffer_;
    std::size_t start_ = 0;     // where the next line begins
    std::size_t searched_ = 0;  // where the search for its line feed goes on
    bool atEnd_ = false;
};

bool parseFloat(std::string_view field, float& value) {
    if (field.size() > 1 && field[0] == '+' && field[1] != '-' && field[1] != '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), value);
    return result.ec == std::errc() && result.ptr == field.data() + field.size();
}

void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) fields.push_back(line.substr(begin, i - begin));
    }
}

bool isASCII(std::string_view text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool isASCIISpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The line trimmed of white space and line breaks; nullopt when it is not valid UTF-8. ASCII lines,
// nearly all of an ARPA file, take a fast path with the same result.
std::optional<std::string_view> decodedLine(std::string_view raw) {
    if (isASCII(raw)) {
        while (!raw.empty() && isASCIISpace(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && isASCIISpace(raw.back())) raw.remove_suffix(1);
        return raw;
    }
    if (!platform::Unicode::isValidUTF8(raw)) return std::nullopt;
    return platform::trimming(raw, platform::CharacterSet::whitespacesAndNewlines());
}

// The count of an "ngram N=count" header line, or nullopt when it is not one.
std::optional<std::pair<int, std::uintmax_t>> ngramCount(std::string_view line) {
    line.remove_prefix(std::string_view("ngram ").size());
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view text, auto& value) {
        while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
        while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
    };
    int order = 0;
    std::uintmax_t count = 0;
    if (!number(line.substr(0, equals), order) || !number(line.substr(equals + 1), count)) return std::nullopt;
    return std::pair{order, count};
}

float optionalBackoff(const std::vector<std::string_view>& fields, std::size_t index) {
    float value = 0;
    if (fields.size() > index && parseFloat(fields[index], value)) return value;
    return 0;
}

}  // namespace

// Stores the n-grams of a run of lines together. The index slots of a line's words lie at random in
// tables of many megabytes: looked up one line at a time, the load waited on memory for nearly every
// line. Here they are requested when a line is read and used a run of lines later, when the lines
// are stored in the file's order, so that the result is exactly that of storing line by line.
class ARPABulkLoader {
public:
    using Entry = ARPALanguageModel::Entry;

    explicit ARPABulkLoader(ARPALanguageModel& model) : model_(model) {}

    void unigram(std::string_view word, const Entry& entry) {
        add(word, entry, model_.unigrams.words_).bigram = false;
        added();
    }

    void bigram(std::string_view prev, std::string_view word, const Entry& entry) {
        Pending& p = add(word, entry, model_.bigrams.words_);
        p.bigram = true;
        // Whether the previous word differs from the last bigram line's, which may have been stored
        // with the last run.
        p.newPrev = lastPrev_ ? !sameText(text(*lastPrev_), prev) : !(carried_ && sameText(*carried_, prev));
        if (p.newPrev || !lastPrev_) {
            lastPrev_ = keep(prev);
            if (p.newPrev) {
                lastPrevHash_ = ARPAWordIndex::hash(prev);
                model_.bigrams.words_.prefetch(lastPrevHash_);
            }
        }
        p.prev = *lastPrev_;
        p.prevHash = lastPrevHash_;
        added();
    }

    void flush() {
        auto& bigrams = model_.bigrams;
        // Ids first, in the order that storing line by line would give them, starting to fetch the
        // rows' states; then the cells.
        for (std::size_t i = 0; i < count_; ++i) {
            Pending& p = pending_[i];
            if (!p.bigram) {
                model_.unigrams.insert_or_assign(text(p.word), p.wordHash, p.entry);
                continue;
            }
            if (p.newPrev) {
                row_ = bigrams.internWord(text(p.prev), p.prevHash);
                bigrams.prefetchRow(row_);
            }
            p.prevId = row_;
            p.wordId = bigrams.internWord(text(p.word), p.wordHash);
        }
        for (std::size_t i = 0; i < count_; ++i) {
            const Pending& p = pending_[i];
            if (!p.bigram) continue;
            bigrams.markRow(p.prevId);
            bigrams.append(p.prevId, p.wordId, p.entry);
        }
        if (lastPrev_) carried_ = text(*lastPrev_);
        count_ = 0;
        text_.clear();
        lastPrev_.reset();
    }

    // Stores what is pending and makes the model ready to read.
    void finish() {
        flush();
        model_.bigrams.finishLoad();
    }

private:
    static constexpr std::size_t batch = 64;
    // A word copied into text_: the reader's buffer moves on before the run is stored.
    struct Span {
        std::size_t begin = 0, size = 0;
    };
    struct Pending {
        bool bigram = false;
        bool newPrev = false;
        Span prev, word;
        std::uint64_t prevHash = 0, wordHash = 0;
        Entry entry;
        ARPAWordIndex::Id prevId = 0, wordId = 0;
    };

    // Equality of short texts without a call.
    static bool sameText(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        if (a.size() > 16) return a == b;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // The next pending line with its word, whose slot in `index` starts being fetched.
    Pending& add(std::string_view word, const Entry& entry, const ARPAWordIndex& index) {
        Pending& p = pending_[count_];
        p.word = keep(word);
        p.wordHash = ARPAWordIndex::hash(word);
        p.entry = entry;
        index.prefetch(p.wordHash);
        return p;
    }
    // A run ends after `batch` lines, or sooner when its words outgrow a chunk (very long lines).
    void added() {
        if (++count_ == batch || text_.size() > ARPALanguageModel::chunkSize) flush();
    }
    Span keep(std::string_view word) {
        const Span span{text_.size(), word.size()};
        text_.append(word);
        return span;
    }
    std::string_view text(Span span) const noexcept { return std::string_view(text_).substr(span.begin, span.size); }

    ARPALanguageModel& model_;
    std::array<Pending, batch> pending_{};
    std::size_t count_ = 0;
    std::string text_;
    std::optional<Span> lastPrev_;
    std::uint64_t lastPrevHash_ = 0;
    std::optional<std::string> carried_;           // the last bigram line's previous word, once stored
    ARPAWordIndex::Id row_ = ARPAWordIndex::none;  // and its id
};

ARPAError::ARPAError(std::string path) : ErrorEnumeration("Cannot open ARPA file: " + path), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
    return ARPAError(std::move(path));
}

std::string ARPAError::describing() const {
    return describeCase("cannotOpen", {quotedPayload(path_)});
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    ARPALineReader reader(path);
    ARPALanguageModel model;
    enum class Section { other, unigrams, bigrams } section = Section::other;
    std::string_view raw;
    std::vector<std::string_view> fields;
    std::size_t lineNumber = 0;
    ARPABulkLoader loader(model);
    std::uintmax_t unigramsDeclared = std::numeric_limits<std::uintmax_t>::max();
    while (reader.nextRawLine(raw)) {
        ++lineNumber;
        const auto decoded = decodedLine(raw);
        if (!decoded) {
            logger().warning("ARPA file " + path.string() + ": line " + std::to_string(lineNumber) +
                             " is not valid UTF-8; loading stops there");
            break;
        }
        const std::string_view line = *decoded;
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with('\\')) {
            section = line == "\\1-grams:"   ? Section::unigrams
                      : line == "\\2-grams:" ? Section::bigrams
                                             : Section::other;
            continue;
        }
        if (line.starts_with("ngram ")) {
            // Room for the declared entries up front spares the tables their rehashes. The counts are
            // outside input, so they are capped by what the file can hold: a unigram line takes at
            // least 4 bytes ("0 a" and its line feed), a bigram line 6.
            if (const auto declared = ngramCount(line)) {
                const std::uintmax_t capped =
                    std::min(declared->second, reader.size() / (declared->first == 1 ? 4 : 6));
                if (declared->first == 1) {
                    unigramsDeclared = capped;
                    model.unigrams.reserve(static_cast<std::size_t>(capped));
                } else if (declared->first == 2) {
                    // The words of the bigrams are as a rule among the unigrams.
                    model.bigrams.reserve(static_cast<std::size_t>(capped),
                                          static_cast<std::size_t>(std::min(capped, unigramsDeclared)));
                }
            }
            continue;
        }
        splitFields(line, fields);
        float logProb = 0;
        if (fields.empty() || !parseFloat(fields[0], logProb)) {
            logger().warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        if (section == Section::unigrams && fields.size() >= 2) {
            loader.unigram(fields[1], Entry{logProb * log10ToNat, optionalBackoff(fields, 2) * log10ToNat});
        } else if (section == Section::bigrams && fields.size() >= 3) {
            loader.bigram(fields[1], fields[2], Entry{logProb * log10ToNat, optionalBackoff(fields, 3) * log10ToNat});
        }
    }
    loader.finish();
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    const std::uint64_t wordHash = ARPAWordIndex::hash(word);
    float backoff = 0;
    if (prev) {
        const std::uint64_t prevHash = ARPAWordIndex::hash(*prev);
        if (const Entry* hit = bigrams.find(*prev, prevHash, word, wordHash)) return hit->logProb;
        if (const Entry* prevUnigram = unigrams.find(*prev, prevHash)) backoff = prevUnigram->backoff;
    }
    const Entry* unigram = unigrams.find(word, wordHash);
    return backoff + (unigram != nullptr ? unigram->logProb : unkLogProb);
}

}  // namespace sonaric
