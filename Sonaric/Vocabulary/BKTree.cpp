#include "Sonaric/Vocabulary/BKTree.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/CharacterDistance.hpp"

namespace sonaric {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    if (terms.empty()) return;
    nodes_.reserve(terms.size());
    // A bucket of term indices (in input order) waiting to become the subtree under `distance` of
    // node `parent`. The shape follows the recursive definition; only the order in which the
    // buckets are built differs, which changes no node's place.
    struct Pending {
        std::vector<std::size_t> members;
        std::size_t parent;
        std::int64_t distance;
    };
    std::vector<Pending> work;
    std::vector<std::size_t> all(terms.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    work.push_back(Pending{std::move(all), 0, -1});
    while (!work.empty()) {
        Pending pending = std::move(work.back());
        work.pop_back();
        const std::size_t index = nodes_.size();
        const CustomVocabularyTerm& head = terms[pending.members.front()];
        nodes_.push_back(Node{head, head.textLowercased, {}});
        if (pending.distance >= 0) nodes_[pending.parent].children.emplace(pending.distance, index);
        std::map<std::int64_t, std::vector<std::size_t>> buckets;
        for (std::size_t k = 1; k < pending.members.size(); ++k) {
            const std::size_t member = pending.members[k];
            const auto distance = vocabulary::characterDistance(terms[member].textLowercased, head.textLowercased);
            buckets[distance].push_back(member);
        }
        for (auto& [distance, members] : buckets) work.push_back(Pending{std::move(members), index, distance});
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const std::string lowered = platform::Unicode::lowercased(query);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const auto distance = vocabulary::characterDistance(lowered, node.normalizedText);
        if (distance <= maxDistance) results.push_back(SearchResult{node.term, node.normalizedText, distance});
        if (maxDistance < 0) continue;
        const auto first = node.children.lower_bound(std::max<std::int64_t>(0, distance - maxDistance));
        const auto last = node.children.upper_bound(distance + maxDistance);
        // Pushed in descending distance, so children are visited in ascending distance.
        for (auto it = last; it != first;) {
            --it;
            stack.push_back(it->second);
        }
    }
    return results;
}

}  // namespace sonaric
