/*
 * Maps and validates the binary files of a MeCab dictionary and reads them in place. Each Lexicon
 * (system and unknown-word) checks its header, then records where its double-array trie, 16-byte
 * token records and feature text begin. Its lookup walks the trie along UTF-8 bytes from a start
 * position and returns every entry whose surface is a prefix of the text there. The dictionary
 * constructor also reads the char.bin category names and character map, and requires both
 * lexicons' context counts to equal those in matrix.bin. Integers are copied out byte by byte, so
 * alignment of the mapped data does not matter.
 */
#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric {

namespace {

// The header is eighteen 32-bit words. Word 1 is the version, words 4 and 5 the left and right
// context counts, and words 6 to 8 the byte sizes of the trie, token and feature sections.
constexpr std::int64_t headerLength = 72;
// The character map holds scalars 0 to 65534, and characterInfo reads anything beyond that as
// scalar 0.
constexpr std::int64_t charMapEntries = 65535;

// Integers are read explicitly little-endian so the files mean the same on any host.
inline std::uint32_t u32At(const std::byte* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline std::uint16_t u16At(const std::byte* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}

// The index counts 32-bit words, so index 6 is bytes 24 to 27. Callers must already have checked
// that the span holds the header.
std::uint32_t headerWord(int index, std::span<const std::byte> data) noexcept {
    return u32At(data.data() + 4 * index);
}

[[noreturn]] void fail(std::string message) {
    throw KokoroAneError::modelNotLoaded(std::move(message));
}

// Example: dsize 800, tsize 1600 and fsize 500 require a file of exactly 2972 bytes (72 + 800 +
// 1600 + 500). The modulo tests reject partial trie units or token records, and the 64-bit sum
// cannot overflow.
void validateLexiconHeader(std::span<const std::byte> data, const std::string& name) {
    if (data.size() < std::size_t(headerLength)) fail("MeCab dictionary " + name + " is truncated");
    const std::uint32_t version = headerWord(1, data);
    if (version != 102) fail("MeCab dictionary " + name + " has version " + std::to_string(version) + ", expected 102");
    for (int index : {3, 4, 5, 6, 7, 8})
        if (headerWord(index, data) == 0) fail("MeCab dictionary " + name + " has an empty section");
    const std::uint64_t dsize = headerWord(6, data), tsize = headerWord(7, data), fsize = headerWord(8, data);
    if (dsize % 8 != 0 || tsize % 16 != 0) fail("MeCab dictionary " + name + " has an empty section");
    const std::uint64_t implied = std::uint64_t(headerLength) + dsize + tsize + fsize;
    if (implied != data.size())
        fail("MeCab dictionary " + name + " is " + std::to_string(data.size()) + " bytes, header implies " +
             std::to_string(implied));
}

// Layout: a 32-bit category count n, then n 32-byte names, then 65535 four-byte map words; n = 2
// needs 64 + 262144 = 262208 bytes.
void validateCharBin(std::span<const std::byte> data) {
    if (data.size() < 4) fail("MeCab char.bin is truncated");
    const std::uint64_t n = u32At(data.data());
    if (n == 0 || data.size() != 32 * n + 262144)
        fail("MeCab char.bin is " + std::to_string(data.size()) + " bytes with " + std::to_string(n) + " categories");
}

// Layout: two 16-bit context counts, then lsize × rsize 16-bit costs; 3 × 4 contexts need 2·12 + 4
// = 28 bytes.
void validateMatrix(std::span<const std::byte> data) {
    if (data.size() < 4) fail("MeCab matrix.bin is truncated");
    const std::uint64_t lsize = u16At(data.data()), rsize = u16At(data.data() + 2);
    if (lsize == 0 || rsize == 0 || data.size() != 2 * lsize * rsize + 4)
        fail("MeCab matrix.bin is " + std::to_string(data.size()) + " bytes for " + std::to_string(lsize) + "\u00D7" +
             std::to_string(rsize) + " contexts");
}

}  // namespace

// ----- Lexicon -----

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url)
    : data_(platform::MappedFile::open(url, maximumFileBytes)) {
    // Validation runs before any offset is derived from the header, so every section computed
    // below lies inside the mapped file.
    const auto bytes = data_.bytes();
    validateLexiconHeader(bytes, url.filename().string());
    leftSize_ = headerWord(4, bytes);
    rightSize_ = headerWord(5, bytes);
    const std::int64_t dsize = headerWord(6, bytes), tsize = headerWord(7, bytes), fsize = headerWord(8, bytes);
    // Each trie unit is 8 bytes (a signed base and a check) and each token record is 16 bytes.
    dartsUnits_ = dsize / 8;
    tokensOffset_ = headerLength + dsize;
    tokenCount_ = tsize / 16;
    featuresOffset_ = headerLength + dsize + tsize;
    featuresLength_ = fsize;
}

inline JapaneseMecabDictionary::Lexicon::Unit JapaneseMecabDictionary::Lexicon::unit(
    std::int64_t index) const noexcept {
    const std::byte* p = data_.data() + dartsOffset_ + 8 * index;
    return {std::int32_t(u32At(p)), u32At(p + 4)};
}

// Bytes 0–1 hold the left ID, 2–3 the right ID, 6–7 the cost read as signed, and 8–11 the feature
// offset; bytes 4–5 and 12–15 are not read.
inline JapaneseMecabDictionary::Entry JapaneseMecabDictionary::Lexicon::token(std::int64_t index) const noexcept {
    const std::byte* p = data_.data() + tokensOffset_ + 16 * index;
    Entry e;
    e.leftID = u16At(p);
    e.rightID = u16At(p + 2);
    e.cost = std::int16_t(u16At(p + 6));
    e.featureOffset = u32At(p + 8);
    return e;
}

inline std::pair<std::int64_t, std::int64_t> JapaneseMecabDictionary::Lexicon::tokenRange(
    std::int64_t value) const noexcept {
    // The trie value packs the first token index above the low 8 bits and the token count in the
    // low byte; 0x1203 gives tokens 18, 19 and 20. The count is clipped so the range never runs
    // past tokenCount_.
    const std::int64_t first = value >> 8;
    const std::int64_t count = std::min(value & 0xFF, std::max<std::int64_t>(tokenCount_ - first, 0));
    return {first, count};
}

template <typename Found>
void JapaneseMecabDictionary::Lexicon::commonPrefixSearch(const std::uint8_t* bytes, std::size_t end, std::size_t start,
                                                          Found&& found) const {
    const std::int64_t units = dartsUnits_;
    if (units < 1) return;
    // Each step of the walk waits for one unit that is rarely in cache. Callers look up at one
    // character start after another (the lattice does), so alongside its own walk this one takes
    // the same steps from the next character start: two chains of fetches in flight instead of
    // one, and the next lookup finds its first units in cache.
    std::size_t ahead = end;
    // ahead becomes the offset of the next character start: from a lead byte it skips up to three
    // continuation bytes. If start is itself a continuation byte, ahead stays at end and no
    // look-ahead runs.
    if ((bytes[start] & 0xC0) != 0x80) {
        ahead = start + 1;
        while (ahead < end && ahead - start < 4 && (bytes[ahead] & 0xC0) == 0x80) ++ahead;
    }
    // Both walks begin at the root's base; -1 turns the look-ahead off when there is no next
    // character.
    std::int64_t b = unit(0).base;
    std::int64_t aheadNode = ahead < end ? b : -1;
    // Only units inside the array are ever read: a base below zero stops the walk where a bare
    // upper-bound test would read before the array.
    for (std::size_t i = start;; ++i) {
        if (b < 0 || b >= units) return;
        const Unit here = unit(b);
        // A word ends here when the unit's check equals its own index and its base is negative.
        // Its value is -base - 1, so base -5 reports value 4, along with the number of bytes
        // consumed so far.
        if (std::int64_t(here.check) == b && here.base < 0) found(-std::int64_t(here.base) - 1, i - start);
        if (i == end) return;
        // The child of node b for byte c sits at b + c + 1 and belongs to b only if its check
        // equals b; byte 0xE3 from base 100 leads to unit 328.
        const std::int64_t next = b + std::int64_t(bytes[i]) + 1;
        if (next >= units) return;
        const Unit child = unit(next);
        if (std::int64_t(child.check) != b) return;
        b = child.base;
        // The look-ahead moves one byte per step of the main walk and stops at its first mismatch,
        // at an out-of-range base or at end. It only prefetches and never reports matches.
        if (aheadNode >= 0) {
            const std::int64_t from = aheadNode;
            const std::int64_t aheadNext = from + std::int64_t(bytes[ahead]) + 1;
            aheadNode = -1;
            if (aheadNext < units) {
                const Unit aheadChild = unit(aheadNext);
                if (std::int64_t(aheadChild.check) == from && ++ahead < end && aheadChild.base >= 0 &&
                    aheadChild.base < units) {
                    aheadNode = aheadChild.base;
                    __builtin_prefetch(data_.data() + dartsOffset_ + 8 * aheadNode);
                }
            }
        }
    }
}

void JapaneseMecabDictionary::Lexicon::lookup(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t start,
                                              std::vector<Entry>& out) const {
    // Clearing first lets one vector be reused across calls while keeping its capacity.
    out.clear();
    if (end > bytes.size()) end = bytes.size();
    if (start >= end) return;
    // The walk only notes where words end and starts fetching their token records; decoding them
    // afterwards lets those fetches overlap the rest of the walk instead of stalling it.
    struct Match {
        std::int64_t first;
        std::int64_t count;
        std::size_t length;
    };
    // Up to 32 matches live on the stack and the rest spill into moreMatches. Decoding reads the
    // array first, then the spill, so entries keep the order of increasing matched length.
    constexpr std::size_t inlineMatches = 32;
    std::array<Match, inlineMatches> matches;
    std::vector<Match> moreMatches;  // only a damaged trie has this many prefixes of one text
    std::size_t matchCount = 0;
    std::size_t entryCount = 0;
    commonPrefixSearch(bytes.data(), end, start, [&](std::int64_t value, std::size_t length) {
        const auto [first, count] = tokenRange(value);
        // A prefix with no token records adds no entries and is not stored.
        if (count <= 0) return;
        __builtin_prefetch(data_.data() + tokensOffset_ + 16 * first);
        entryCount += std::size_t(count);
        if (matchCount < inlineMatches)
            matches[matchCount] = {first, count, length};
        else
            moreMatches.push_back({first, count, length});
        ++matchCount;
    });
    if (matchCount == 0) return;
    // A single resize to the counted total; decode writes through e one record at a time and tags
    // each with its matched byte length.
    out.resize(entryCount);
    Entry* e = out.data();
    auto decode = [&](const Match& m) {
        for (std::int64_t j = 0; j < m.count; ++j, ++e) {
            *e = token(m.first + j);
            e->byteLength = std::int64_t(m.length);
        }
    };
    for (std::size_t k = 0; k < std::min(matchCount, inlineMatches); ++k) decode(matches[k]);
    for (const Match& m : moreMatches) decode(m);
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::lookup(
    std::span<const std::uint8_t> bytes, std::size_t end, std::size_t start) const {
    std::vector<Entry> result;
    lookup(bytes, end, start, result);
    return result;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::lookup(std::string_view bytes,
                                                                                     std::size_t end,
                                                                                     std::size_t start) const {
    return lookup(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), end, start);
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::exactLookup(
    std::string_view bytes) const {
    // Only the prefix matches that span the whole string are kept; shorter surfaces are dropped.
    std::vector<Entry> all = lookup(bytes, bytes.size(), 0);
    std::vector<Entry> exact;
    for (const Entry& e : all)
        if (e.byteLength == std::int64_t(bytes.size())) exact.push_back(e);
    return exact;
}

// Returns the first three comma-separated fields of the NUL-terminated feature string at
// featureOffset: "A,B,*,C" gives {A, B, ""}. A "*" becomes empty, missing fields stay empty, and
// an out-of-range offset gives three empty strings.
std::array<std::string, 3> JapaneseMecabDictionary::Lexicon::features(std::int64_t featureOffset) const {
    std::array<std::string, 3> fields;
    if (featureOffset < 0 || featureOffset >= featuresLength_) return fields;
    const char* begin = reinterpret_cast<const char*>(data_.data() + featuresOffset_ + featureOffset);
    const std::size_t available = std::size_t(featuresLength_ - featureOffset);
    const void* nul = std::memchr(begin, 0, available);
    // Without a NUL the string runs to the end of the feature section and never past it.
    const std::size_t length = nul ? std::size_t(static_cast<const char*>(nul) - begin) : available;
    const std::string text = platform::Unicode::repairingUTF8(std::string_view(begin, length));
    std::size_t from = 0;
    for (std::size_t field = 0; field < 3; ++field) {
        const std::size_t comma = text.find(',', from);
        std::string value = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        fields[field] = value == "*" ? std::string() : std::move(value);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return fields;
}

// ----- Dictionary -----

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / "sys.dic"), unknown_(directory / "unk.dic") {
    // char.bin and matrix.bin are mapped only after the initializer list has opened and validated
    // both lexicons.
    charData_ = platform::MappedFile::open(directory / "char.bin", maximumFileBytes);
    validateCharBin(charData_.bytes());
    const std::uint32_t n = u32At(charData_.data());
    categoryNames_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Category names sit in fixed 32-byte slots padded with NUL; a full slot has no terminator
        // and is read as all 32 bytes.
        const char* name = reinterpret_cast<const char*>(charData_.data() + 4 + 32 * std::size_t(i));
        const void* nul = std::memchr(name, 0, 32);
        const std::size_t length = nul ? std::size_t(static_cast<const char*>(nul) - name) : 32;
        categoryNames_.push_back(platform::Unicode::repairingUTF8(std::string_view(name, length)));
    }
    // The character map starts right after the name slots, so n = 2 puts it at byte 68.
    charMapOffset_ = 4 + 32 * std::int64_t(n);
    matrix_ = platform::MappedFile::open(directory / "matrix.bin", maximumFileBytes);
    validateMatrix(matrix_.bytes());
    leftSize_ = u16At(matrix_.data());
    rightSize_ = u16At(matrix_.data() + 2);
    // Both lexicons must declare the same left and right context counts as matrix.bin, or loading
    // fails.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            fail("MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + "\u00D7" +
                 std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) +
                 "\u00D7" + std::to_string(rightSize_));
    }
}

// Checks one asset file without building a dictionary: the four binary names get their structural
// checks, and any other name only has to be non-empty.
void JapaneseMecabDictionary::validateAsset(std::string_view name, const std::filesystem::path& url) {
    const platform::MappedFile file = platform::MappedFile::open(url, maximumFileBytes);
    if (name == "sys.dic" || name == "unk.dic")
        validateLexiconHeader(file.bytes(), std::string(name));
    else if (name == "char.bin")
        validateCharBin(file.bytes());
    else if (name == "matrix.bin")
        validateMatrix(file.bytes());
    else if (file.empty())
        fail("Japanese G2P asset " + std::string(name) + " is empty");
}

JapaneseMecabDictionary::CharacterInfo JapaneseMecabDictionary::characterInfo(std::uint32_t scalar) const noexcept {
    // Scalars at or above 65535 fall back to the entry of scalar 0.
    const std::int64_t index = scalar < charMapEntries ? scalar : 0;
    const std::uint32_t word = u32At(charData_.data() + charMapOffset_ + 4 * index);
    // The map word is split into bits 0–17, 18–25, 26–29, 30 and 31, in the order of
    // CharacterInfo's fields.
    return {word & 0x3FFFF, (word >> 18) & 0xFF, (word >> 26) & 0xF, (word >> 30 & 1) != 0, (word >> 31 & 1) != 0};
}

}  // namespace sonaric
