/*
 * Loads the Mandarin pinyin dictionary from two binary files and answers its lookups. load reads
 * each file whole, with a size cap, and parseSingles and parsePhrases walk its records through
 * RecordReader. The parsers check the remaining bytes before each read, so a short file throws
 * LoadError naming the file part. The constructor then rekeys the phrases in NFC and records the
 * longest phrase key in characters. phraseReadings compares text in NFC, while singleReadings
 * matches the raw code point.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// Far above any real dictionary (a few megabytes), low enough that a hostile file cannot exhaust
// memory.
constexpr std::size_t kMaximumPinyinDictBytes = 256u << 20;

// Bounds-checked reading of the records; `prefix` names the file part in the errors.
class RecordReader {
public:
    RecordReader(std::string_view data, const char* prefix) : data_(data), prefix_(prefix) {}

    std::size_t position() const noexcept { return p_; }
    bool atEnd() const noexcept { return p_ >= data_.size(); }
    std::size_t remaining() const noexcept { return data_.size() - p_; }
    // Reads without a bounds check: every caller first tests atEnd() or remaining(), or has
    // already reserved this byte in an earlier size check.
    std::uint8_t byte() noexcept { return static_cast<std::uint8_t>(data_[p_++]); }
    std::uint32_t uint(std::size_t bytes) noexcept {
        std::uint32_t value = 0;
        // Little-endian: byte k is shifted by 8k, so the bytes 0x34 0x12 read with bytes = 2 give
        // 0x1234.
        for (std::size_t k = 0; k < bytes; ++k) value |= static_cast<std::uint32_t>(byte()) << (8 * k);
        return value;
    }
    std::string_view take(std::size_t count) noexcept {
        // substr would shorten a piece at the end of the data, but callers first confirm that
        // count bytes remain, so the piece is always count bytes long.
        const std::string_view piece = data_.substr(p_, count);
        p_ += count;
        return piece;
    }

    [[noreturn]] void fail(const char* part) const {
        // An empty part adds no space, so the message names just "singles" or "phrases"; otherwise
        // it gives, for example, "phrases payload".
        throw MandarinPinyinDict::LoadError::truncated(std::string(prefix_) + (*part ? " " : "") + part);
    }

    // n, then n readings of a length byte and that many bytes of UTF-8.
    MandarinPinyinDict::Readings readings() {
        // The count is one byte, so a key has at most 255 readings. A count of 0 yields an empty
        // list and consumes no more bytes.
        const std::size_t count = byte();
        MandarinPinyinDict::Readings out;
        out.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            // Each reading needs at least its length byte; a file that ends before it is
            // truncated.
            if (atEnd()) fail("pinyin");
            const std::size_t length = byte();
            // A reading's length is one byte, so each reading is at most 255 bytes of UTF-8.
            if (length > remaining()) fail("pinyin payload");
            const std::string_view text = take(length);
            if (!platform::Unicode::isValidUTF8(text)) fail("pinyin utf8");
            out.emplace_back(text);
        }
        return out;
    }

private:
    std::string_view data_;
    const char* prefix_;
    std::size_t p_ = 0;
};

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string name)
    : ErrorEnumeration("Mandarin G2P dict " + name + " is truncated"), name_(std::move(name)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string name) {
    return LoadError(std::move(name));
}

std::string MandarinPinyinDict::LoadError::describing() const {
    return describeCase("truncated", {quotedPayload(name_)});
}

MandarinPinyinDict::MandarinPinyinDict(PhraseMap phrases, SingleMap singles) : singles_(std::move(singles)) {
    phrases_.reserve(phrases.size());
    for (auto& [key, readings] : phrases) {
        // Counted on the key as given, before it is rekeyed in NFC. The member starts at 1, so an
        // empty phrase map still reports 1.
        maxPhraseCharCount_ =
            std::max(maxPhraseCharCount_, static_cast<std::int64_t>(platform::Unicode::characterCount(key)));
        // If two keys become the same under NFC, only one of their readings survives.
        phrases_.insert_or_assign(MandarinText::nfcKey(key), std::move(readings));
    }
}

const MandarinPinyinDict::Readings* MandarinPinyinDict::phraseReadings(std::string_view text) const {
    const auto found = MandarinText::findNFC(phrases_, text);
    return found == phrases_.end() ? nullptr : &found->second;
}

const MandarinPinyinDict::Readings* MandarinPinyinDict::singleReadings(std::uint32_t codePoint) const {
    const auto found = singles_.find(codePoint);
    return found == singles_.end() ? nullptr : &found->second;
}

MandarinPinyinDict::SingleMap MandarinPinyinDict::parseSingles(std::string_view data) {
    RecordReader reader(data, "singles");
    SingleMap singles;
    while (!reader.atEnd()) {
        // A record needs at least 5 bytes: a 4-byte code point and the reading-count byte.
        if (reader.remaining() < 5) reader.fail("");
        const std::uint32_t codePoint = reader.uint(4);
        // A later record for the same code point replaces the earlier one.
        singles.insert_or_assign(codePoint, reader.readings());
    }
    return singles;
}

MandarinPinyinDict::PhraseMap MandarinPinyinDict::parsePhrases(std::string_view data) {
    RecordReader reader(data, "phrases");
    PhraseMap phrases;
    while (!reader.atEnd()) {
        // A record needs at least 3 bytes: a 2-byte key length and the reading-count byte. Even a
        // zero-length key needs them.
        if (reader.remaining() < 3) reader.fail("");
        const std::size_t keyLength = reader.uint(2);
        // The + 1 reserves the reading-count byte after the key. keyLength is at most 65535, so
        // the sum cannot overflow.
        if (reader.remaining() < keyLength + 1) reader.fail("payload");
        const std::string_view key = reader.take(keyLength);
        if (!platform::Unicode::isValidUTF8(key)) reader.fail("utf8");
        Readings readings = reader.readings();
        phrases.insert_or_assign(MandarinText::nfcKey(key), std::move(readings));
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    // Singles are parsed before the phrases file is opened. A failure here, in reading or parsing,
    // means the phrases file is never read.
    SingleMap singles = parseSingles(platform::FileIO::readRegularFile(singlesURL, kMaximumPinyinDictBytes));
    PhraseMap phrases = parsePhrases(platform::FileIO::readRegularFile(phrasesURL, kMaximumPinyinDictBytes));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonaric
