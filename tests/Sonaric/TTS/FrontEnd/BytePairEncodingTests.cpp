// The pieces both tokenizers share: the merge loop against a plain rescanning reference, the byte
// table, the added-token sort and the splitter's character rules.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

namespace sonaric {
namespace {

namespace Bpe = BytePairEncoding;

// The merge loop as plainly written: rescan every adjacent pair after each merge.
std::vector<std::string> referenceMerges(std::vector<std::string> symbols, const Bpe::TokenTable& ranks) {
    while (symbols.size() >= 2) {
        std::int64_t bestRank = 0;
        std::size_t best = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks.find(symbols[i] + " " + symbols[i + 1]);
            if (found == ranks.end()) continue;
            if (best == symbols.size() || found->second < bestRank) {
                best = i;
                bestRank = found->second;
            }
        }
        if (best == symbols.size()) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    return symbols;
}

std::vector<std::string> heapMerges(const std::vector<std::string>& symbols, const Bpe::TokenTable& ranks) {
    return Bpe::applyMerges(symbols, ranks);
}

TEST(BytePairEncodingMerges, MatchThePlainLoopOnRandomRuns) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        // A small alphabet and random ranks over pairs of short symbols, so that merges chain, tie
        // and compete.
        Bpe::TokenTable ranks;
        const std::vector<std::string> units{"a", "b", "c", "d"};
        std::vector<std::string> pool = units;
        for (int i = 0; i < 12; ++i) {
            const auto& left = pool[random() % pool.size()];
            const auto& right = pool[random() % pool.size()];
            ranks.insert_or_assign(left + " " + right, static_cast<std::int64_t>(random() % 10));
            pool.push_back(left + right);
        }
        std::vector<std::string> symbols;
        const std::size_t length = random() % 24;
        for (std::size_t i = 0; i < length; ++i) symbols.push_back(units[random() % units.size()]);
        ASSERT_EQ(heapMerges(symbols, ranks), referenceMerges(symbols, ranks)) << "trial " << trial;
    }
}

TEST(BytePairEncodingMerges, TiesGoToTheLeftmostPair) {
    const Bpe::TokenTable ranks{{"a a", 0}};
    // Leftmost first: (aa)(aa)a, never a(aa)(aa).
    EXPECT_EQ(heapMerges({"a", "a", "a", "a", "a"}, ranks), (std::vector<std::string>{"aa", "aa", "a"}));
    EXPECT_EQ(heapMerges({"a"}, ranks), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(heapMerges({}, ranks).empty());
}

TEST(BytePairEncodingMerges, ALongRunOfOneLetterStaysFast) {
    // Every doubling has a rank: 100,000 letters collapse into powers of two without rescanning.
    Bpe::TokenTable ranks;
    std::string unit = "a";
    for (int level = 0; level < 17; ++level) {
        ranks.emplace(unit + " " + unit, level);
        unit += unit;
    }
    const std::string text(100000, 'a');
    std::vector<std::size_t> bounds(text.size() + 1);
    for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = i;
    const auto merged = Bpe::applyMerges(text, bounds, ranks);
    // 100,000 = 65,536 + 32,768 + 1,024 + 512 + 128 + 32.
    EXPECT_EQ(merged, (std::vector<std::size_t>{0, 65536, 98304, 99328, 99840, 99968, 100000}));
}

TEST(BytePairEncodingTable, IsGpt2sByteToUnicodeTable) {
    const auto& table = Bpe::byteToUnicodeTable();
    EXPECT_EQ(table[32], "\u0120");
    EXPECT_EQ(table[0], "\u0100");
    EXPECT_EQ(table[33], "!");
    EXPECT_EQ(table[126], "~");
    EXPECT_EQ(table[127], "\u0121");
    EXPECT_EQ(table[160], "\u0142");
    EXPECT_EQ(table[161], "\u00a1");
    EXPECT_EQ(table[172], "\u00ac");
    EXPECT_EQ(table[173], "\u0143");
    EXPECT_EQ(table[174], "\u00ae");
    EXPECT_EQ(table[255], "\u00ff");
    const std::set<std::string> distinct(table.begin(), table.end());
    EXPECT_EQ(distinct.size(), 256u);
    // Lookups probe the composed tables with runs of these characters as they stand, which holds
    // because every run of them is already composed.
    for (const auto& left : table)
        for (const auto& right : table) ASSERT_TRUE(platform::Unicode::isNFC(left + right)) << left << right;
}

TEST(BytePairEncodingAddedTokens, SortIsStableByCharacterCount) {
    std::vector<Bpe::AddedToken> tokens{{"ab", 1}, {"e\u0301\u0301x", 2}, {"cd", 3}, {"xyz", 4}, {"", 5}};
    Bpe::sortAddedTokens(tokens);
    std::vector<std::int64_t> ids;
    for (const auto& token : tokens) ids.push_back(token.id);
    // "e" with two accents is one character: "e\u0301\u0301x" counts 2.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 1, 2, 3, 5}));
}

TEST(BytePairEncodingAddedTokens, SplitterMatchesWholeCharactersOnly) {
    const Bpe::AddedTokenSplitter anywhere({{"ab", 1}, {"\u00e9", 2}}, Bpe::KeyForm::nfc,
                                           Bpe::AddedTokenSplitter::Start::anyCharacter);
    auto describe = [](const std::vector<Bpe::Segment>& segments) {
        std::string text;
        for (const auto& segment : segments)
            text += segment.isAdded ? "<" + std::to_string(segment.id) + ">" : "[" + std::string(segment.text) + "]";
        return text;
    };
    EXPECT_EQ(describe(anywhere.split("xaby")), "[x]<1>[y]");
    // "b" with an accent is another character: no match.
    EXPECT_EQ(describe(anywhere.split("xab\u0301y")), "[xab\u0301y]");
    EXPECT_EQ(describe(anywhere.split("e\u0301ab")), "<2><1>");
    EXPECT_EQ(describe(anywhere.split("")), "");
    // An empty content would match everywhere without moving on: it never matches.
    const Bpe::AddedTokenSplitter empty({{"", 7}, {"b", 8}}, Bpe::KeyForm::nfc,
                                        Bpe::AddedTokenSplitter::Start::anyCharacter);
    EXPECT_EQ(describe(empty.split("abc")), "[a]<8>[c]");

    const Bpe::AddedTokenSplitter bracket({{"[x]", 1}, {"y", 2}}, Bpe::KeyForm::nfd,
                                          Bpe::AddedTokenSplitter::Start::bracket);
    // Only at "[": "y" never matches; a "[" carrying an accent is no "[".
    EXPECT_EQ(describe(bracket.split("y[x]y")), "[y]<1>[y]");
    EXPECT_EQ(describe(bracket.split("[\u0301x]")), "[[\u0301x]]");
}

}  // namespace
}  // namespace sonaric
