#pragma once
// A Burkhard-Keller tree over vocabulary terms keyed by their lower-cased text: finds every term
// within an edit distance of a query without comparing the query with every term. Built once,
// never changed, searched any number of times.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance = 0;
        bool operator==(const SearchResult&) const = default;
    };

    // The first term is the root; every later one goes under the child at its distance from the
    // root, recursively, in input order. Terms of the same key are all kept.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every stored term whose key lies within `maxDistance` of the lower-cased query, in visiting
    // order (callers sort). A negative distance finds nothing.
    std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

    bool isEmpty() const noexcept { return nodes_.empty(); }
    std::int64_t count() const noexcept { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        // Distance to this node's key -> index of the child in nodes_; ascending distance order.
        std::map<std::int64_t, std::size_t> children;
    };

    // Nodes in a flat list (root first) so that neither building, copying nor destroying a
    // degenerate tree, such as a long chain of equal keys, recurses.
    std::vector<Node> nodes_;
    std::int64_t termCount_ = 0;
};

}  // namespace sonaric
