// The lexicon's lookups and the lattice tokenizer against plain reference forms of the same rules
// (the prefix search read from the file's bytes step by step; every lattice node kept, lists by
// byte offset, unknown-word runs scanned afresh), over random texts on the tiny and the full-size
// dictionary. The fast forms prune and reorder their work; their results must not change.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "JapaneseTestDictionary.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonaric {
namespace referencetests {

using Entry = JapaneseMecabDictionary::Entry;
using TokenizerWord = JapaneseTokenizer::Word;

// Reads width bytes at offset at as an unsigned little-endian number. The loop starts from the
// last byte and shifts each earlier byte in below it, so the bytes 0x34 0x12 with width 2 give
// 0x1234. No sign extension happens here, so callers cast for signed fields.
std::int64_t littleEndian(std::span<const std::byte> file, std::int64_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | std::uint8_t(file[std::size_t(at + i)]);
    return std::int64_t(v);
}

// Lookup as the file layout defines it, one step and one record at a time.
std::vector<Entry> referenceLookup(const JapaneseMecabDictionary::Lexicon& lexicon, std::span<const std::byte> file,
                                   std::string_view text, std::size_t end, std::size_t start) {
    // Entries come out grouped by prefix length, shortest first, because each step records the
    // node reached so far before it reads the next byte. Within one length they keep the order of
    // the token records.
    std::vector<Entry> out;
    end = std::min(end, text.size());
    // The end is clamped to the text, so callers may pass an end beyond it. An empty range, or a
    // trie with no units, yields nothing.
    if (start >= end || lexicon.dartsUnits() < 1) return out;
    // Each unit is 8 bytes: a signed 32-bit base followed by a 32-bit check.
    auto base = [&](std::int64_t i) {
        return std::int64_t(std::int32_t(std::uint32_t(littleEndian(file, lexicon.dartsOffset() + 8 * i, 4))));
    };
    auto check = [&](std::int64_t i) { return littleEndian(file, lexicon.dartsOffset() + 8 * i + 4, 4); };
    auto record = [&](std::int64_t b, std::size_t length) {
        // A word ends at the node with base b when unit b (the child for code 0, since bytes use
        // codes byte+1) has check equal to b and a negative base. Indices out of range give
        // nothing.
        if (b < 0 || b >= lexicon.dartsUnits() || check(b) != b || base(b) >= 0) return;
        // The negative base encodes the token list. For base -771 the value is 770, so 770 & 0xFF
        // gives 2 records, starting at token 770 >> 8 = 3.
        const std::int64_t value = -base(b) - 1;
        for (std::int64_t j = 0; j < (value & 0xFF); ++j) {
            const std::int64_t k = (value >> 8) + j;
            // Token indices past the token count are skipped rather than read.
            if (k >= lexicon.tokenCount()) continue;
            // Each token record is 16 bytes: left ID at 0, right ID at 2, signed 16-bit cost at 6
            // and a 32-bit feature offset at 8. The other bytes are not read.
            const std::int64_t at = lexicon.tokensOffset() + 16 * k;
            out.push_back({std::int64_t(length), littleEndian(file, at, 2), littleEndian(file, at + 2, 2),
                           std::int64_t(std::int16_t(littleEndian(file, at + 6, 2))), littleEndian(file, at + 8, 4)});
        }
    };
    // The traversal starts at the root's base. The first record call comes before any byte is
    // read, so it can report a zero-length entry; the tokenizer's candidate loop drops such
    // entries.
    std::int64_t b = base(0);
    for (std::size_t i = start; i < end; ++i) {
        record(b, i - start);
        // A byte moves to base + byte + 1. That move exists only if the unit lies inside the array
        // and its check holds the parent's base. Otherwise no longer prefix can match, and the
        // entries found so far are returned.
        const std::int64_t next = b + std::int64_t(std::uint8_t(text[i])) + 1;
        if (b < 0 || next >= lexicon.dartsUnits() || check(next) != b) return out;
        b = base(next);
    }
    // This is reached only when every byte up to end was consumed, so the full-length prefix is
    // recorded here.
    record(b, end - start);
    return out;
}

// The lattice with every node kept and no shortcuts.
std::vector<TokenizerWord> referenceTokenize(const JapaneseMecabDictionary& dict, std::string_view text) {
    // A lattice node holds the byte offsets of its span and the least total cost of any path
    // ending with it. It also holds its right context ID for the next connection, its feature
    // offset, the category of its first character, and the index of its predecessor on that
    // cheapest path.
    struct Node {
        std::int64_t start, end, cost, rightID, featureOffset;
        bool isUnknown;
        std::int64_t charType, previous;
    };
    struct Candidate {
        std::int64_t length, leftID, rightID, cost, featureOffset;
        bool isUnknown;
    };
    std::vector<TokenizerWord> words;
    if (text.empty()) return words;
    std::vector<std::size_t> starts;
    std::vector<char32_t> scalars;
    // Splits the text into scalars with their byte offsets. A lead byte that cannot start a
    // sequence, an invalid sequence, or one cut off by the text's end becomes a one-byte U+FFFD.
    // For example, a three-byte lead at the last byte gives n = 3, fails the bounds check and
    // becomes one byte.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = std::uint8_t(text[i]);
        std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size() || !platform::Unicode::isValidUTF8(text.substr(i, n))) n = 1;
        starts.push_back(i);
        scalars.push_back(n == 1 && lead >= 0x80 ? U'\uFFFD' : *platform::Unicode::firstScalar(text.substr(i, n)));
        i += n;
    }
    // The closing offset lets starts[k + 1] - starts[k] give the byte length of every scalar, the
    // last one included.
    starts.push_back(text.size());
    const std::size_t count = scalars.size();
    // Node 0 is the start node, with cost 0, right ID 0 and no predecessor. endsAt lists, for each
    // byte offset, the nodes ending there in the order they were appended, and that order decides
    // ties.
    std::vector<Node> nodes{{0, 0, 0, 0, -1, false, 0, -1}};
    std::vector<std::vector<std::int64_t>> endsAt(text.size() + 1);
    endsAt[0] = {0};
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t position = starts[k];
        const std::size_t length = starts[k + 1] - position;
        const std::vector<std::int64_t> here = endsAt[position];
        // No path reaches this position, for example after a character that the unknown dictionary
        // has no entries for, so no word starts here.
        if (here.empty()) continue;
        // Whitespace makes no node. The nodes that end before it are also listed as ending after
        // it, so it adds no cost and the next word connects straight to them. Leading whitespace
        // carries the start node forward in the same way.
        if (platform::Unicode::isWhiteSpace(scalars[k])) {
            auto& after = endsAt[position + length];
            after.insert(after.end(), here.begin(), here.end());
            continue;
        }
        std::vector<Candidate> candidates;
        for (const Entry& e : dict.system().lookup(text, text.size(), position))
            candidates.push_back({e.byteLength, e.leftID, e.rightID, e.cost, e.featureOffset, false});
        // The character's info decides unknown words: its default category, whether to invoke them
        // even where a dictionary word starts, whether to group the run, and how many
        // per-character lengths to try.
        const auto info = dict.characterInfo(std::uint32_t(scalars[k]));
        const std::int64_t category = info.defaultCategory;
        if (candidates.empty() || info.invoke) {
            // Categories 32 and up have no bit, so inCategory is false for every character.
            // Grouping and the length loop then add nothing, and the one-character fallback below
            // applies.
            const std::uint32_t bit = category < 32 ? (1u << category) : 0;
            auto inCategory = [&](std::size_t j) {
                return (dict.characterInfo(std::uint32_t(scalars[j])).categoryMask & bit) != 0;
            };
            std::set<std::int64_t> lengths;
            if (info.group) {
                // The group runs from this character for as long as each character belongs to the
                // category. If this character is not in its own default category, stop stays at k
                // and no group length is added.
                std::size_t stop = k;
                while (bit != 0 && stop < count && inCategory(stop)) ++stop;
                if (stop > k) lengths.insert(std::int64_t(starts[stop] - position));
            }
            // Adds lengths of 1 up to info.length characters, stopping at the first character
            // outside the category. For kanji with length 2 at 山 in 山川林, that gives 3 and 6 bytes.
            // The set drops a group length equal to one of these and iterates in ascending order,
            // so shorter words are appended first.
            for (std::size_t i = 0; i < info.length && k + i < count && inCategory(k + i); ++i)
                lengths.insert(std::int64_t(starts[k + i + 1] - position));
            if (lengths.empty()) lengths.insert(std::int64_t(length));
            const auto& names = dict.categoryNames();
            // Unknown entries are found by the category's name. A category index beyond the names
            // list uses DEFAULT.
            const auto entries = dict.unknown().exactLookup(
                std::size_t(category) < names.size() ? names[std::size_t(category)] : std::string("DEFAULT"));
            for (std::int64_t n : lengths)
                for (const Entry& e : entries)
                    candidates.push_back({n, e.leftID, e.rightID, e.cost, e.featureOffset, true});
        }
        for (const Candidate& c : candidates) {
            // Zero-length entries, which the lookup can report at its first step, cannot form a
            // node.
            if (c.length <= 0) continue;
            // The predecessor is the one with the least sum of its own cost, this word's cost, and
            // the connection from its right ID to this word's left ID. The strict < keeps the one
            // listed first in endsAt when two tie.
            std::int64_t best = std::numeric_limits<std::int64_t>::max(), chosen = -1;
            for (std::int64_t p : here) {
                const auto& n = nodes[std::size_t(p)];
                const std::int64_t total = n.cost + c.cost + dict.connectionCost(n.rightID, c.leftID);
                if (chosen < 0 || total < best) best = total, chosen = p;
            }
            const std::int64_t end = std::int64_t(position) + c.length;
            // The node keeps the category of its starting character as its charType, for
            // dictionary words too.
            nodes.push_back(
                {std::int64_t(position), end, best, c.rightID, c.featureOffset, c.isUnknown, category, chosen});
            endsAt[std::size_t(end)].push_back(std::int64_t(nodes.size() - 1));
        }
    }
    // The end connects with left ID 0. The start node is skipped here. A whitespace-only text,
    // which carries node 0 to the end, therefore gives no words. An end that no node reaches
    // leaves winner at -1 and also gives none.
    std::int64_t winner = -1, bestTotal = 0;
    for (std::int64_t i : endsAt[text.size()]) {
        if (i == 0) continue;
        const auto& n = nodes[std::size_t(i)];
        const std::int64_t total = n.cost + dict.connectionCost(n.rightID, 0);
        if (winner < 0 || total < bestTotal) winner = i, bestTotal = total;
    }
    std::vector<std::int64_t> path;
    // Follows predecessors back until it reaches the start node or -1, then emits the nodes in
    // text order.
    for (std::int64_t i = winner; i >= 1; i = nodes[std::size_t(i)].previous) path.push_back(i);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const auto& n = nodes[std::size_t(*it)];
        TokenizerWord w;
        // Surfaces are repaired, so an invalid byte inside the span reads as U+FFFD.
        w.surface = platform::Unicode::repairingUTF8(text.substr(std::size_t(n.start), std::size_t(n.end - n.start)));
        if (!n.isUnknown) {
            // Only dictionary words take readings, from feature fields 1 and 2. Unknown words
            // leave pron and kana at the Word's defaults.
            auto fields = dict.system().features(n.featureOffset);
            w.pron = fields[1];
            w.kana = fields[2];
        }
        w.charType = n.charType;
        w.isUnknown = n.isUnknown;
        words.push_back(w);
    }
    return words;
}

// Random texts of dictionary surfaces, runs of one script, spaces, digits, Latin letters, a
// character outside every range and bytes that are not UTF-8.
std::string randomText(std::mt19937& random, const std::vector<std::string>& surfaces, std::size_t pieces) {
    // On average a third of the pieces come from these extras, and the rest are dictionary
    // surfaces.
    static const char* const extras[] = {" ",  "\u3000", "\n",       "12",   "abc",      "アイウエオ", "ーー",
                                         "々", "。",     "「はい」", "\xFF", "\xE3\x81", "é",          "ｶﾀｶﾅ"};
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (random() % 3 == 0)
            text += extras[random() % std::size(extras)];
        else
            text += surfaces[random() % surfaces.size()];
    }
    return text;
}

void compareOn(const std::filesystem::path& directory, const std::vector<std::string>& surfaces, int texts,
               std::size_t pieces) {
    const auto dict = std::make_shared<const JapaneseMecabDictionary>(directory);
    const JapaneseTokenizer tokenizer(dict);
    // The raw files are mapped separately so that the reference reads the same bytes the
    // dictionary parsed.
    const auto sys = platform::MappedFile::open(directory / "sys.dic", JapaneseMecabDictionary::maximumFileBytes);
    const auto unk = platform::MappedFile::open(directory / "unk.dic", JapaneseMecabDictionary::maximumFileBytes);
    // A fixed seed makes every run draw the same texts, and each assertion prints the text that
    // failed.
    std::mt19937 random(57);
    for (int t = 0; t < texts; ++t) {
        const std::string text = randomText(random, surfaces, pieces);
        ASSERT_EQ(tokenizer.tokenize(text), referenceTokenize(*dict, text)) << text;
        // Every start (inside characters too), against the whole text and a shorter end.
        for (std::size_t start = 0; start <= text.size(); ++start) {
            // One start in four gets a short end of start plus 0 to 7 bytes. That end can pass the
            // text's end, which both lookups clamp. The other starts use the whole text.
            const std::size_t end = random() % 4 == 0 ? start + random() % 8 : text.size();
            ASSERT_EQ(dict->system().lookup(text, end, start),
                      referenceLookup(dict->system(), sys.bytes(), text, end, start))
                << text << " @" << start;
        }
        // For a random category name, the unknown dictionary's exact lookup must equal the
        // reference's prefix results filtered to the full length of the name.
        const std::string name = dict->categoryNames()[random() % dict->categoryNames().size()];
        std::vector<Entry> exact;
        for (const Entry& e : referenceLookup(dict->unknown(), unk.bytes(), name, name.size(), 0))
            if (e.byteLength == std::int64_t(name.size())) exact.push_back(e);
        ASSERT_EQ(dict->unknown().exactLookup(name), exact) << name;
    }
}

TEST(JapaneseTokenizerReferenceTest, TinyDictionaryMatchesTheReference) {
    const std::vector<std::string> surfaces = {"日本", "日本語", "です", "語",   "カ", "ab", "甲",     "乙",
                                               "本当", "学校",   "本",   "あっ", "山", "川", "タカナ", "あいう"};
    // Runs 300 texts of 12 pieces each over the tiny dictionary.
    compareOn(testing::tinyDictionary(), surfaces, 300, 12);
}

// Small random dictionaries whose costs come from a few values, so that paths of equal cost and
// words of one right context ending at one place, cheaper later, are common.
TEST(JapaneseTokenizerReferenceTest, RandomDictionariesMatchTheReference) {
    const char* const alphabet[] = {"日", "本", "語", "山", "川", "あ", "い", "カ", "タ", "a"};
    std::mt19937 random(18);
    for (int d = 0; d < 6; ++d) {
        testing::TemporaryDirectory directory;
        std::vector<std::string> surfaces;
        std::string rows;
        for (int w = 0; w < 14; ++w) {
            std::string surface;
            for (std::size_t n = 1 + random() % 3; n > 0; --n) surface += alphabet[random() % std::size(alphabet)];
            surfaces.push_back(surface);
            // Each row is a surface, a left ID from 0 to 2, a right ID from 0 to 2 and a cost of
            // 0, 100 or 200. Its features put P and k with the word's index in fields 1 and 2, so
            // readings tell the words apart.
            rows += surface + "," + std::to_string(random() % 3) + "," + std::to_string(random() % 3) + "," +
                    std::to_string(100 * (random() % 3)) + ",名詞,P" + std::to_string(w) + ",k" + std::to_string(w) +
                    "\n";
        }
        // A 3 by 3 connection matrix whose costs are -50, 0 or 50.
        std::string matrix = "3 3\n";
        for (int r = 0; r < 3; ++r)
            for (int l = 0; l < 3; ++l)
                matrix += std::to_string(r) + " " + std::to_string(l) + " " +
                          std::to_string(50 * int(random() % 3) - 50) + "\n";
        // Single characters and a space are added as pieces, so texts also hold characters that no
        // word covers, and whitespace.
        for (const char* c : alphabet) surfaces.push_back(c);
        surfaces.push_back(" ");
        compareOn(testing::compileDictionary(directory.path(), rows, matrix), surfaces, 60, 10);
    }
}

TEST(JapaneseTokenizerReferenceTest, FullDictionaryMatchesTheReference) {
    const std::filesystem::path directory = JAPANESE_FULL_DICTIONARY;
    std::vector<std::string> surfaces;
    std::ifstream in(directory / "surfaces.txt");
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && platform::Unicode::isValidUTF8(line)) surfaces.push_back(line);
    // Surfaces come from surfaces.txt beside the dictionary, with empty or invalid UTF-8 lines
    // dropped. Without any surfaces, or without sys.dic, the test is skipped.
    if (surfaces.empty() || !std::filesystem::exists(directory / "sys.dic"))
        GTEST_SKIP() << "no full-size dictionary at " << JAPANESE_FULL_DICTIONARY;
    compareOn(directory, surfaces, 60, 40);
}

}  // namespace referencetests
}  // namespace sonaric
