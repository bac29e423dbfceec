/*
 * Loads, serialises and applies the three Jieba HMM tables that split a run of characters into
 * words. Tables come either from in-memory vectors or from three little-endian blobs: four start
 * floats, a 4×4 transition matrix, and 20-byte emission records, each a code point followed by
 * four floats. encoded() writes the same layout back. Emission keys are stored NFC-normalised, so
 * segment() can look characters up directly when the text is already NFC. segment() splits the
 * text into grapheme clusters, runs Viterbi over the begin, middle, end and single states,
 * backtracks the best path and cuts a word after each end or single state.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// Byte sizes of the binary layout: four start floats, sixteen transition floats, and for each
// emission record a 32-bit code point followed by four floats.
constexpr std::size_t kStartBytes = 16;
constexpr std::size_t kTransBytes = 64;
constexpr std::size_t kEmitRecordBytes = 20;
// Far above any real emission table (a few megabytes), low enough that a hostile file cannot
// exhaust memory.
constexpr std::size_t kMaximumJiebaHmmBytes = 256u << 20;

// State indices; they match the raw values of JiebaHmmState and index every Vector in state order.
constexpr int kBegin = 0, kMiddle = 1, kEnd = 2, kSingle = 3;
// The allowed predecessors of each state, in the order they are tried (ties keep the first).
constexpr std::array<std::array<int, 2>, 4> kPredecessors{
    {{kEnd, kSingle}, {kMiddle, kBegin}, {kBegin, kMiddle}, {kSingle, kEnd}}};

// Little-endian 32-bit read, the same on any host byte order; the caller must supply four readable
// bytes.
std::uint32_t readUInt32(const char* bytes) noexcept {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    return value;
}

// Reinterprets the stored bits as an IEEE single-precision float and widens it, since values are
// held as double from here on.
double readFloat(const char* bytes) noexcept {
    return static_cast<double>(std::bit_cast<float>(readUInt32(bytes)));
}

void appendUInt32(std::string& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// Narrows to float before storing, so tables loaded from bytes and encoded again give back the
// same bytes.
void appendFloat(std::string& out, double value) {
    appendUInt32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

// Hexadecimal with no leading zeros, used only in error text: 0xD800 gives "D800" and 0 gives "0".
std::string upperHex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Requires exactly one value per state; `what` names the list in the exception message.
MandarinJiebaHmmTables::Vector fourValues(const std::vector<double>& values, const std::string& what) {
    if (values.size() != 4)
        throw std::invalid_argument("MandarinJiebaHmmTables: " + what + " has " + std::to_string(values.size()) +
                                    " values, expected 4");
    return {values[0], values[1], values[2], values[3]};
}

}  // namespace

// Accepts exactly 0 to 3, the raw values of the four states.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(std::int64_t raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}

// ----- LoadError -----

MandarinJiebaHmmTables::LoadError::LoadError(Case c, std::string description, std::string name, std::int64_t expected,
                                             std::int64_t actual)
    : ErrorEnumeration(std::move(description)),
      case_(c),
      name_(std::move(name)),
      expected_(expected),
      actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
    std::string description = "Jieba HMM table " + name + " is truncated";
    return LoadError(Case::truncated, std::move(description), std::move(name), 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, std::int64_t expected,
                                                                               std::int64_t actual) {
    std::string description = "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                              std::to_string(expected);
    return LoadError(Case::wrongSize, std::move(description), std::move(name), expected, actual);
}

std::string MandarinJiebaHmmTables::LoadError::describing() const {
    static constexpr std::array names{"truncated", "wrongSize"};
    // Keeps the name table in step with the enum, so adding a case without a name fails to
    // compile.
    static_assert(names.size() == static_cast<std::size_t>(Case::wrongSize) + 1);
    const char* name = nameOfCase(names, case_);
    // A truncated error stores both sizes as 0, so only its name is described.
    if (case_ == Case::truncated) return describeCase(name, {quotedPayload(name_)});
    return describeCase(name, {quotedPayload(name_), std::to_string(expected_), std::to_string(actual_)});
}

// ----- Tables -----

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<double>& start,
                                               const std::vector<std::vector<double>>& trans,
                                               const std::unordered_map<std::string, std::vector<double>>& emit) {
    start_ = fourValues(start, "start");
    if (trans.size() != 4)
        throw std::invalid_argument("MandarinJiebaHmmTables: trans has " + std::to_string(trans.size()) +
                                    " rows, expected 4");
    for (std::size_t row = 0; row < 4; ++row) trans_[row] = fourValues(trans[row], "trans row " + std::to_string(row));
    emit_.reserve(emit.size());
    for (const auto& [character, values] : emit) {
        if (character.empty()) throw std::invalid_argument("MandarinJiebaHmmTables: an emission key is empty");
        // Two keys that normalise to the same NFC form end up as one entry: whichever the source
        // map iterates last wins.
        emit_.insert_or_assign(MandarinText::nfcKey(character), fourValues(values, "emit of '" + character + "'"));
    }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    if (startData.size() != kStartBytes)
        throw LoadError::wrongSize("start", kStartBytes, static_cast<std::int64_t>(startData.size()));
    // The four start values sit at byte offsets 0, 4, 8 and 12.
    for (std::size_t s = 0; s < 4; ++s) start_[s] = readFloat(startData.data() + 4 * s);
    if (transData.size() != kTransBytes)
        throw LoadError::wrongSize("trans", kTransBytes, static_cast<std::int64_t>(transData.size()));
    // Transitions are row-major: the value from state `from` to state `to` is at byte 16·from +
    // 4·to. For example, end→single is at 16·2 + 4·3 = 44.
    for (std::size_t from = 0; from < 4; ++from)
        for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = readFloat(transData.data() + 16 * from + 4 * to);
    // A partial trailing record rejects the whole blob rather than dropping the last record.
    if (emitData.size() % kEmitRecordBytes != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit_.reserve(emitData.size() / kEmitRecordBytes);
    std::string character;
    for (std::size_t at = 0; at < emitData.size(); at += kEmitRecordBytes) {
        const char* record = emitData.data() + at;
        const std::uint32_t codePoint = readUInt32(record);
        // Surrogates and values beyond U+10FFFF have no UTF-8 form, so they are reported as a
        // truncated table.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            throw LoadError::truncated("emit codepoint U+" + upperHex(codePoint));
        Vector values;
        for (std::size_t s = 0; s < 4; ++s) values[s] = readFloat(record + 4 + 4 * s);
        // The buffer is reused across records; a repeated code point replaces the earlier record.
        character.clear();
        platform::Unicode::appendUTF8(character, static_cast<char32_t>(codePoint));
        emit_.insert_or_assign(MandarinText::nfcKey(character), values);
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    // All three files are read before any is parsed, each capped at kMaximumJiebaHmmBytes.
    const std::string start =
        platform::FileIO::readRegularFile(directory / "jieba_hmm_start.bin", kMaximumJiebaHmmBytes);
    const std::string trans =
        platform::FileIO::readRegularFile(directory / "jieba_hmm_trans.bin", kMaximumJiebaHmmBytes);
    const std::string emit = platform::FileIO::readRegularFile(directory / "jieba_hmm_emit.bin", kMaximumJiebaHmmBytes);
    return MandarinJiebaHmmTables(std::string_view(start), std::string_view(trans), std::string_view(emit));
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (double value : start_) appendFloat(out.start, value);
    for (const Vector& row : trans_)
        for (double value : row) appendFloat(out.trans, value);
    // The map has no order of its own; ties of the first code point (keys of several scalars) are
    // broken by the key's bytes so that the output is always the same.
    std::vector<std::pair<std::uint32_t, const EmitMap::value_type*>> entries;
    entries.reserve(emit_.size());
    for (const auto& entry : emit_) {
        // Each record holds only the first code point of its key; `i` is the decode cursor and
        // starts at the key's first byte.
        std::size_t i = 0;
        entries.emplace_back(platform::utf8::decode(entry.first, i), &entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
    });
    // Records are written in sorted order, code point first and then the four state values, which
    // is the layout the byte constructor reads.
    out.emit.reserve(entries.size() * kEmitRecordBytes);
    for (const auto& [codePoint, entry] : entries) {
        appendUInt32(out.emit, codePoint);
        for (double value : entry->second) appendFloat(out.emit, value);
    }
    return out;
}

// ----- Segmenter -----

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    // Boundaries are byte offsets, one more than the character count, so character t spans
    // bounds[t] to bounds[t + 1].
    const std::vector<std::size_t> bounds = platform::Unicode::characterBoundaries(text);
    const std::size_t count = bounds.size() - 1;
    std::vector<std::string> words;
    if (count == 0) return words;
    // A single character is always one word, and the Viterbi pass below assumes at least two.
    if (count == 1) {
        words.emplace_back(text);
        return words;
    }
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    const auto& emit = tables_.emit();
    static constexpr MandarinJiebaHmmTables::Vector unknown{
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    // Emission keys are NFC; a text that is NFC already (almost every text) needs no per-character
    // normalisation.
    const bool textIsNFC = platform::Unicode::isNFC(text);
    // Returns the emission vector of character t, or the shared unknown vector when the table has
    // no entry for it.
    auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Vector& {
        const std::string_view character = text.substr(bounds[t], bounds[t + 1] - bounds[t]);
        const auto found = textIsNFC ? emit.find(character) : MandarinText::findNFC(emit, character);
        return found == emit.end() ? unknown : found->second;
    };

    constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();
    // back[t][s] is the predecessor chosen for state s at character t; one byte is enough for four
    // states.
    std::vector<std::array<std::uint8_t, 4>> back(count);
    std::array<double, 4> previous{};
    {
        const auto& e = emission(0);
        // A word can only start in begin or single, so middle and end start impossible.
        previous = {start[kBegin] + e[kBegin], negativeInfinity, negativeInfinity, start[kSingle] + e[kSingle]};
        // Backtracking stops before row 0, so this row is filled only so that every row is
        // defined.
        back[0] = {kBegin, kMiddle, kEnd, kSingle};
    }
    for (std::size_t t = 1; t < count; ++t) {
        const auto& e = emission(t);
        std::array<double, 4> current{};
        // Each state keeps the better of its two allowed predecessors. The strict comparison keeps
        // the first listed on a tie, and if both scores are negative infinity the first listed is
        // still recorded.
        for (int s = 0; s < 4; ++s) {
            double best = negativeInfinity;
            int choice = kPredecessors[s][0];
            for (int p : kPredecessors[s]) {
                // The grouping e + (V + trans) is part of the model's arithmetic: keep it.
                const double score = e[s] + (previous[p] + trans[p][s]);
                if (score > best) {
                    best = score;
                    choice = p;
                }
            }
            current[s] = best;
            back[t][s] = static_cast<std::uint8_t>(choice);
        }
        previous = current;
    }

    std::vector<std::uint8_t> path(count);
    // The text must end after a complete word, so the last state is end or single; on a tie, end
    // is chosen.
    path[count - 1] = previous[kSingle] > previous[kEnd] ? kSingle : kEnd;
    // Follows the back pointers from the last character to the first.
    for (std::size_t t = count - 1; t > 0; --t) path[t - 1] = back[t][path[t]];

    // Counts one per end or single, plus one for a possible trailing word; the total is only used
    // to reserve space.
    std::size_t wordCount = 1;
    for (std::uint8_t state : path) wordCount += state == kEnd || state == kSingle;
    words.reserve(wordCount);
    std::size_t wordStart = 0;
    for (std::size_t t = 0; t < count; ++t) {
        // A word closes at every end or single. For example, the states B E S over three
        // characters give the words of characters 0–1 and of character 2.
        if (path[t] == kEnd || path[t] == kSingle) {
            const std::size_t from = path[t] == kSingle ? t : wordStart;
            // A single after a begin leaves the begun characters as a word of their own, so the
            // words still cover the text.
            if (from > wordStart) words.emplace_back(text.substr(bounds[wordStart], bounds[from] - bounds[wordStart]));
            words.emplace_back(text.substr(bounds[from], bounds[t + 1] - bounds[from]));
            wordStart = t + 1;
        }
    }
    // Characters after the last end or single become a final word, so the words still cover the
    // whole text.
    if (wordStart < count) words.emplace_back(text.substr(bounds[wordStart]));
    return words;
}

}  // namespace sonaric
