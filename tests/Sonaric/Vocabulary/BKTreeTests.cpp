// The BK-tree over vocabulary terms: builds, searches, and agreement with a linear filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/Vocabulary/BKTree.hpp"

namespace sonaric {
namespace {

// Builds one term per text in the given order, keeping duplicates, so that tree counts and
// searches can be checked entry by entry.
std::vector<CustomVocabularyTerm> termsOf(std::initializer_list<std::string> texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text);
    return terms;
}

using Set = std::multiset<std::tuple<std::string, std::string, std::int64_t>>;

// (text, key, distance) of each result, sorted, so that sets compare.
Set asSet(const std::vector<BKTree::SearchResult>& r) {
    // A multiset keeps repeated results, such as the 3,000 identical terms below, and makes the
    // comparison independent of the order search returns them in.
    std::multiset<std::tuple<std::string, std::string, std::int64_t>> out;
    for (const auto& result : r) out.emplace(result.term.text, result.normalizedText, result.distance);
    return out;
}

TEST(BKTree, EmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    // Even an empty query with a radius of 10 finds nothing, because no terms are stored.
    EXPECT_TRUE(tree.search("", 10).empty());
    EXPECT_TRUE(tree.search("anything", 3).empty());
}

TEST(BKTree, SearchesByLowerCasedKey) {
    // Six terms, two of them sharing the key "kubernetes"; count() counts terms rather than
    // distinct keys, so it is 6.
    const BKTree tree(termsOf({"Kubernetes", "Docker", "kubernetes", "Dock", "Helm", "Caf\u00E9"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 6);
    // Both terms of the same key are stored, and a search that reaches one reaches both.
    EXPECT_EQ(asSet(tree.search("KUBERNETES", 0)),
              (Set{{"Kubernetes", "kubernetes", 0}, {"kubernetes", "kubernetes", 0}}));
    EXPECT_EQ(asSet(tree.search("docker", 0)), (Set{{"Docker", "docker", 0}}));
    // "docks" is one deletion from "dock", and two edits (s to e, insert r) from "docker", so
    // radius 1 finds only Dock and radius 2 adds Docker.
    EXPECT_EQ(asSet(tree.search("docks", 1)), (Set{{"Dock", "dock", 1}}));
    EXPECT_EQ(asSet(tree.search("docks", 2)), (Set{{"Docker", "docker", 2}, {"Dock", "dock", 1}}));
    // Characters compare by canonical equivalence.
    EXPECT_EQ(asSet(tree.search("CAFE\u0301", 0)), (Set{{"Caf\u00E9", "caf\u00E9", 0}}));
    // An empty query is as far from a key as the key is long.
    EXPECT_EQ(asSet(tree.search("", 4)),
              (Set{{"Dock", "dock", 4}, {"Helm", "helm", 4}, {"Caf\u00E9", "caf\u00E9", 4}}));
    // A negative radius finds nothing, not even the exact key.
    EXPECT_TRUE(tree.search("kubernetes", -1).empty());
}

TEST(BKTree, RepeatedSearchesGiveTheSameResults) {
    const BKTree tree(termsOf({"alpha", "alpine", "alps", "beta", "bet", "better", "alphabet"}));
    const auto first = tree.search("alpa", 2);
    // Comparing whole vectors checks order as well as content, so repeated searches and the copied
    // tree must return results in the same sequence.
    EXPECT_EQ(tree.search("alpa", 2), first);
    const BKTree copy = tree;
    EXPECT_EQ(copy.search("alpa", 2), first);
}

TEST(BKTree, ManyEqualKeysDoNotRecurse) {
    std::vector<CustomVocabularyTerm> terms(3000, CustomVocabularyTerm("same"));
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), 3000);
    // An upper-cased query at radius 0 must reach every one of the 3,000 terms stored under the
    // single key.
    EXPECT_EQ(tree.search("SAME", 0).size(), 3000u);
}

TEST(BKTree, SearchMatchesALinearFilterOnRandomVocabularies) {
    std::mt19937 random(29);
    // The alphabet holds both a precomposed é and e with a combining acute, an upper-case A and ß,
    // so lower-casing and canonical equivalence are exercised; words of length 0 give empty keys.
    const std::vector<std::string> alphabet = {"a", "b", "c", "d", "\u00E9", "e\u0301", "A", "\u00DF"};
    auto randomWord = [&] {
        std::string word;
        const int length = std::uniform_int_distribution<int>(0, 7)(random);
        for (int i = 0; i < length; ++i)
            word += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        return word;
    };
    // The fixed seed 29 makes every round reproducible: 20 vocabularies of 1 to 80 words, each
    // searched 10 times with radii 0 to 4.
    for (int round = 0; round < 20; ++round) {
        std::vector<CustomVocabularyTerm> terms;
        const int size = std::uniform_int_distribution<int>(1, 80)(random);
        for (int i = 0; i < size; ++i) terms.emplace_back(randomWord());
        const BKTree tree(terms);
        for (int q = 0; q < 10; ++q) {
            const std::string query = randomWord();
            const std::int64_t radius = std::uniform_int_distribution<std::int64_t>(0, 4)(random);
            std::multiset<std::tuple<std::string, std::string, std::int64_t>> expected;
            for (const auto& term : terms) {
                // The expected set is a brute-force scan of every term, using the same distance
                // the tree reports: Levenshtein between the lower-cased query and the term's
                // lower-cased key.
                const auto distance =
                    StringUtils::levenshteinDistance(platform::Unicode::lowercased(query), term.textLowercased);
                if (distance <= radius) expected.emplace(term.text, term.textLowercased, distance);
            }
            ASSERT_EQ(asSet(tree.search(query, radius)), expected) << "query " << query << " radius " << radius;
        }
    }
}

}  // namespace
}  // namespace sonaric
