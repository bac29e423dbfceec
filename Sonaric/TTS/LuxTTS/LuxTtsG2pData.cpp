// Loading the G2P converter's two resource files: the raw-DEFLATE lexicon and the JSON tables.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Resources.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"

namespace sonaric {

namespace {

// Hostile files must not make us allocate without bound: the real lexicon is a few megabytes.
constexpr std::size_t maximumCompressedSize = std::size_t{64} << 20;
// Keeps the inflated text below 256 MiB, so every line offset and length fits the 32-bit fields of
// LexiconLine and the casts in fromData cannot wrap.
constexpr std::size_t maximumLexiconSize = std::size_t{256} << 20;
// Cap passed to readRegularFile for the JSON tables; the compressed lexicon has its own cap above.
constexpr std::size_t maximumAuxSize = std::size_t{64} << 20;

// An owned buffer plus the count of bytes zlib actually wrote; the allocation is usually larger
// than `size`.
struct Inflated {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

// Inflates into an uninitialised buffer, grown geometrically: the text is written once and no page
// is touched before zlib writes it.
Inflated inflateRaw(std::string_view compressed) {
    // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream stream{};
    // Negative window bits select raw DEFLATE with a 32 KiB window and no zlib or gzip header. Any
    // failure here is reported with zlib's memory-error text, whatever the status.
    if (inflateInit2(&stream, -15) != Z_OK)
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + std::string(zError(Z_MEM_ERROR)));
    // First guess is four times the input, at least 64 KiB and never above the cap: 3 MiB
    // compressed starts at 12 MiB, 1 KiB starts at 64 KiB.
    std::size_t capacity = std::min(std::max<std::size_t>(compressed.size() * 4, 1 << 16), maximumLexiconSize);
    Inflated out{std::make_unique_for_overwrite<char[]>(capacity), 0};
    // zlib only reads through next_in; the casts just match its non-const pointer type.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Grows only when the previous call filled the buffer exactly; the loop ends only on
        // Z_STREAM_END or a throw.
        if (out.size == capacity) {
            // A full buffer already at the cap while the stream has not ended means the text would
            // pass the limit.
            if (capacity >= maximumLexiconSize) {
                inflateEnd(&stream);
                throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: decompressed size exceeds " +
                                                   std::to_string(maximumLexiconSize) + " bytes");
            }
            // Doubling, with the last step clamped: a 12 MiB start goes 24, 48, 96, 192, then 256
            // MiB.
            capacity = std::min(capacity * 2, maximumLexiconSize);
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(larger.get(), out.bytes.get(), out.size);
            out.bytes = std::move(larger);
        }
        // avail_out is a uInt, so one call gets at most 1 GiB of room; under the current cap this
        // clamp never binds.
        const std::size_t room = std::min<std::size_t>(capacity - out.size, 1u << 30);
        stream.next_out = reinterpret_cast<Bytef*>(out.bytes.get() + out.size);
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        // Bytes written are the room offered minus what inflate left unused.
        out.size += room - stream.avail_out;
        // Z_BUF_ERROR means no progress was possible, which here happens when input runs out
        // before the end of the stream.
        if (status != Z_OK && status != Z_STREAM_END) {
            // A truncated stream stops with Z_BUF_ERROR and no message of its own.
            const std::string message = stream.msg != nullptr   ? stream.msg
                                        : status == Z_BUF_ERROR ? "unexpected end of stream"
                                                                : zError(status);
            inflateEnd(&stream);
            throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + message);
        }
    }
    // Every exit after a successful inflateInit2 calls inflateEnd, whether it returns or throws.
    inflateEnd(&stream);
    return out;
}

// The same truncated hash is used when indexing and when looking up, so the stored
// LexiconLine::hash can be compared with a lookup's hash directly.
std::uint32_t hashKey(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

// The fields of one lexicon line, at most eight; returns how many there are.
std::size_t splitFields(std::string_view line, std::string_view (&fields)[8]) {
    // Field 0 is the key and field 1 the mid reading. Text after an eighth tab is dropped, and
    // "a\tb" yields two fields; a trailing tab yields an empty last field.
    std::size_t count = 0;
    std::size_t position = 0;
    while (count < 8) {
        const std::size_t tab = line.find('\t', position);
        fields[count++] =
            line.substr(position, tab == std::string_view::npos ? std::string_view::npos : tab - position);
        if (tab == std::string_view::npos) break;
        position = tab + 1;
    }
    return count;
}

// Enough slots for the expected 140,000 entries below the load limit, so that loading does not rehash.
constexpr std::size_t initialSlots = std::size_t{1} << 18;
// Load limit of 70%: 262,144 slots hold up to 183,500 entries before the table doubles, so 140,000
// fit without rehashing.
bool overLoaded(std::size_t entries, std::size_t slots) {
    return entries * 10 > slots * 7;
}

// Being noreturn lets the checks in fromData call it from a bare if.
[[noreturn]] void malformedAux() {
    throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON");
}

// A missing member, or one of another JSON type, yields nullopt instead of throwing, so that
// reading simply counts as absent.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// Linear probing over a power-of-two table; a repeated key overwrites its record in place and
// keeps its slot and index.
void LuxTtsG2p::indexEntry(const LexiconLine& line, std::string_view key) {
    std::size_t mask = entrySlots_.size() - 1;
    for (std::size_t slot = line.hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t occupant = entrySlots_[slot];
        if (occupant == 0) {
            entries_.push_back(line);
            // Stores index + 1 so that 0 can mark an empty slot.
            entrySlots_[slot] = static_cast<std::uint32_t>(entries_.size());
            break;
        }
        LexiconLine& existing = entries_[occupant - 1];
        if (existing.hash == line.hash && existing.keyLength == line.keyLength &&
            std::string_view(lexiconText_.get() + existing.offset, existing.keyLength) == key) {
            existing = line;  // the last line of a word wins
            return;
        }
    }
    // Only a newly appended entry can push the load over the limit; duplicates returned above.
    if (!overLoaded(entries_.size(), entrySlots_.size())) return;
    // Rebuilds at double size from the stored hashes, so no key is hashed again; entries_ keeps
    // its order, so indices stay valid.
    std::vector<std::uint32_t> slots(entrySlots_.size() * 2, 0);
    mask = slots.size() - 1;
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        std::size_t slot = entries_[index].hash & mask;
        while (slots[slot] != 0) slot = (slot + 1) & mask;
        slots[slot] = static_cast<std::uint32_t>(index + 1);
    }
    entrySlots_ = std::move(slots);
}

std::optional<LuxTtsG2p::Row> LuxTtsG2p::findEntry(std::string_view key) const {
    // A value that never loaded has no slots, and the mask below would wrap.
    if (entrySlots_.empty()) return std::nullopt;
    const std::uint32_t hash = hashKey(key);
    const std::size_t mask = entrySlots_.size() - 1;
    // The load limit guarantees an empty slot exists, so the probe always ends.
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t occupant = entrySlots_[slot];
        if (occupant == 0) return std::nullopt;
        const LexiconLine& entry = entries_[occupant - 1];
        const std::string_view line(lexiconText_.get() + entry.offset, entry.length);
        // The hash is a cheap filter; since keyLength is the tab position, the prefix comparison
        // matches the whole key exactly.
        if (entry.hash != hash || line.substr(0, entry.keyLength) != key) continue;
        std::string_view fields[8];
        // Only the found line is split, so loading never parses fields.
        const std::size_t count = splitFields(line, fields);
        const auto field = [&](std::size_t index) -> std::optional<std::string_view> {
            // An empty field counts as absent: "word\tm\t\tu" gives no final reading but an unstr
            // of "u".
            if (index >= count || fields[index].empty()) return std::nullopt;
            return fields[index];
        };
        // Every indexed line contains a tab, so count is at least 2 and fields[1] is always set,
        // though it may be empty.
        return Row{fields[1], field(2), field(3), field(4), field(5), field(6), field(7)};
    }
}

LuxTtsG2p LuxTtsG2p::init() {
    // Without any resource folder the framework's bundle itself is missing, which the platform reports
    // in its own words rather than as missing G2P files.
    try {
        (void)platform::Resources::directory();
    } catch (const platform::Error&) {
        throw Error("unable to find bundle named Sonaric_Sonaric");
    }
    // Both resources are looked up before either file is read, so either one missing gives the
    // same error.
    const auto lexicon = platform::Resources::find(lexiconResource);
    const auto aux = platform::Resources::find(auxResource);
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    return load(*lexicon, *aux);
}

LuxTtsG2p LuxTtsG2p::load(const std::filesystem::path& lexicon, const std::filesystem::path& aux) {
    // Both files are read with size caps before any decompression or parsing starts.
    const std::string compressed = platform::FileIO::readRegularFile(lexicon, maximumCompressedSize);
    const std::string auxBytes = platform::FileIO::readRegularFile(aux, maximumAuxSize);
    return fromData(compressed, auxBytes);
}

LuxTtsG2p LuxTtsG2p::fromData(std::string_view compressedLexicon, std::string_view auxJSON) {
    LuxTtsG2p g2p;
    Inflated text = inflateRaw(compressedLexicon);
    const std::string_view all(text.bytes.get(), text.size);
    // The whole text is checked once here, so every reading a Row later views lies in valid UTF-8.
    if (!platform::Unicode::isValidUTF8(all)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    // Ownership moves to a shared_ptr without moving the bytes, so the view `all` stays valid for
    // the indexing loop.
    g2p.lexiconText_ = std::shared_ptr<const char[]>(std::move(text.bytes));

    g2p.entries_.reserve(140000);
    // The table size must be a power of two for the masks in indexEntry and findEntry.
    g2p.entrySlots_.assign(initialSlots, 0);
    std::size_t lineStart = 0;
    // A last line without a newline is still indexed; lineEnd + 1 then passes the end and stops
    // the loop.
    while (lineStart < all.size()) {
        std::size_t lineEnd = all.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = all.size();
        const std::string_view line = all.substr(lineStart, lineEnd - lineStart);
        const std::size_t tab = line.find('\t');
        // Lines without a tab, such as blank ones, are skipped and never indexed.
        if (tab != std::string_view::npos) {
            const std::string_view key = line.substr(0, tab);
            g2p.indexEntry({static_cast<std::uint32_t>(lineStart), static_cast<std::uint32_t>(line.size()),
                            static_cast<std::uint32_t>(tab), hashKey(key)},
                           key);
        }
        lineStart = lineEnd + 1;
    }

    // All shape checks run before any table is filled, so the later get<std::string> calls cannot
    // throw.
    const nlohmann::json aux = platform::JSON::parse(auxJSON);
    if (!aux.is_object()) malformedAux();
    for (const char* member : {"phrases", "homographs", "flag_set", "letters"})
        if (!aux.contains(member) || !aux[member].is_object()) malformedAux();
    for (const auto& [key, value] : aux["phrases"].items())
        if (!value.is_object()) malformedAux();
    for (const auto& [word, readings] : aux["homographs"].items()) {
        if (!readings.is_object()) malformedAux();
        for (const auto& [contextKey, reading] : readings.items())
            if (!reading.is_string()) malformedAux();
    }
    // Each flag list must be an array of strings; list names that fill does not ask for are
    // accepted and ignored.
    for (const auto& [name, list] : aux["flag_set"].items()) {
        if (!list.is_array()) malformedAux();
        for (const auto& word : list)
            if (!word.is_string()) malformedAux();
    }
    for (const auto& [letter, reading] : aux["letters"].items())
        if (!reading.is_string()) malformedAux();

    for (const auto& [key, value] : aux["phrases"].items()) {
        PhraseEntry entry;
        entry.mid = stringMember(value, "mid");
        entry.midcap = stringMember(value, "midcap");
        entry.final = stringMember(value, "final");
        entry.vowel = stringMember(value, "vowel");
        entry.start = stringMember(value, "start");
        entry.startcap = stringMember(value, "startcap");
        entry.rvar = stringMember(value, "r");
        // atEndOnly is set when any string flag equals "$atend"; a flags member that is not an
        // array is ignored.
        if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array())
            entry.atEndOnly = std::any_of(flags->begin(), flags->end(), [](const nlohmann::json& flag) {
                return flag.is_string() && flag.get<std::string>() == "$atend";
            });
        // The key splits on spaces with empty pieces skipped: "of  course" gives two words.
        // maxPhraseLength_ starts at 1 and ends as the largest word count.
        std::size_t words = 0;
        for (const std::string_view piece : platform::Unicode::components(key, " ")) {
            if (piece.empty()) continue;
            entry.flagWords.emplace_back(piece);
            ++words;
        }
        g2p.maxPhraseLength_ = std::max(g2p.maxPhraseLength_, words);
        g2p.phrases_.insert_or_assign(key, std::move(entry));
    }
    for (const auto& [word, readings] : aux["homographs"].items()) {
        // operator[] creates the word's table even when it has no readings.
        auto& table = g2p.homographs_[word];
        for (const auto& [contextKey, reading] : readings.items()) table[contextKey] = reading.get<std::string>();
    }
    const nlohmann::json& flagSet = aux["flag_set"];
    // A list name absent from flag_set leaves the set unchanged.
    const auto fill = [&flagSet](std::unordered_set<std::string>& set, const char* name) {
        if (const auto list = flagSet.find(name); list != flagSet.end())
            for (const auto& word : *list) set.insert(word.get<std::string>());
    };
    fill(g2p.verbf_, "verbf");
    fill(g2p.verbsf_, "verbsf");
    fill(g2p.nounf_, "nounf");
    fill(g2p.pastf_, "pastf");
    fill(g2p.verbextend_, "verbextend");
    // Two lists merge into one set, as with allcaps and abbrev below.
    fill(g2p.pauseWords_, "pause");
    fill(g2p.pauseWords_, "brk");
    fill(g2p.allcapsWords_, "allcaps");
    fill(g2p.allcapsWords_, "abbrev");
    for (const auto& [letter, reading] : aux["letters"].items()) g2p.letters_[letter] = reading.get<std::string>();
    return g2p;
}

}  // namespace sonaric
