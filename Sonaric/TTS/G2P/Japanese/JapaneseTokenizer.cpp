#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

struct Character {
    std::size_t offset;
    std::size_t length;
    char32_t scalar;
};

struct Candidate {
    std::int64_t byteLength;
    std::int64_t leftID;
    std::int64_t rightID;
    std::int64_t cost;
    std::int64_t featureOffset;
    bool isUnknown;
};

struct Node {
    std::int64_t start;
    std::int64_t end;
    std::int64_t cost;
    std::int64_t rightID;
    std::int64_t featureOffset;
    bool isUnknown;
    std::int64_t charType;
    std::int64_t previous;
};

// The lattice's nodes in blocks of 4096: appending never moves a node, and a long text costs one
// allocation per block rather than per few nodes.
class NodeStore {
public:
    static constexpr std::size_t blockSize = 4096;
    void push_back(const Node& node) {
        if (size_ % blockSize == 0) blocks_.push_back(std::make_unique_for_overwrite<Node[]>(blockSize));
        blocks_.back()[size_ % blockSize] = node;
        ++size_;
    }
    const Node& operator[](std::size_t index) const { return blocks_[index / blockSize][index % blockSize]; }
    std::size_t size() const noexcept { return size_; }

private:
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t size_ = 0;
};

// Decodes UTF-8 scalar by scalar, an ill-formed sequence counting as one U+FFFD of one byte.
std::vector<Character> charactersOf(std::string_view text) {
    std::vector<Character> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = std::uint8_t(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        char32_t scalar = 0xFFFD;
        if (length == 0 || i + length > text.size() || !platform::Unicode::isValidUTF8(text.substr(i, length))) {
            length = 1;
        } else {
            scalar = platform::Unicode::scalars(text.substr(i, length)).front();
        }
        out.push_back({i, length, scalar});
        i += length;
    }
    return out;
}

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    std::vector<Word> words;
    if (text.empty()) return words;
    const JapaneseMecabDictionary& dict = *dictionary_;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::span<const std::uint8_t> byteSpan(bytes, text.size());
    const std::vector<Character> chars = charactersOf(text);
    const std::size_t count = chars.size();

    std::vector<JapaneseMecabDictionary::CharacterInfo> infos(count);
    for (std::size_t k = 0; k < count; ++k) infos[k] = dict.characterInfo(std::uint32_t(chars[k].scalar));

    // runEnd[c][k]: index of the first character at or after k without category bit c. Computed
    // lazily per category from right to left, so the group scan is linear rather than quadratic.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> runEnds;
    auto runEnd = [&](std::uint32_t category, std::size_t k) {
        auto [it, inserted] = runEnds.try_emplace(category);
        std::vector<std::size_t>& ends = it->second;
        if (inserted) {
            ends.assign(count + 1, count);
            const std::uint32_t bit = category < 32 ? (1u << category) : 0;
            for (std::size_t j = count; j-- > 0;) ends[j] = (infos[j].categoryMask & bit) != 0 ? ends[j + 1] : j;
        }
        return ends[k];
    };

    // Nodes in chunks (no copying as the lattice grows); endsAt indexed by byte offset.
    NodeStore nodes;
    nodes.push_back({0, 0, 0, 0, -1, false, 0, -1});
    std::vector<std::vector<std::int64_t>> endsAt(text.size() + 1);
    endsAt[0] = {0};

    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < count; ++k) {
        const Character& ch = chars[k];
        const std::int64_t position = std::int64_t(ch.offset);
        const std::vector<std::int64_t>& here = endsAt[std::size_t(position)];
        if (here.empty()) continue;
        if (platform::Unicode::isWhiteSpace(ch.scalar)) {
            auto& after = endsAt[std::size_t(position) + ch.length];
            after.insert(after.end(), here.begin(), here.end());
            continue;
        }
        candidates.clear();
        for (const auto& e : dict.system().lookup(byteSpan, text.size(), ch.offset))
            candidates.push_back({e.byteLength, e.leftID, e.rightID, e.cost, e.featureOffset, false});
        const auto& info = infos[k];
        const std::int64_t category = info.defaultCategory;
        if (candidates.empty() || info.invoke) {
            const std::uint32_t bit = category < 32 ? (1u << category) : 0;
            std::set<std::int64_t> lengths;
            if (info.group) {
                const std::size_t stop = bit != 0 ? runEnd(std::uint32_t(category), k) : k;
                const std::int64_t total = std::int64_t((stop < count ? chars[stop].offset : text.size()) - ch.offset);
                if (total > 0) lengths.insert(total);
            }
            if (info.length > 0) {
                std::int64_t total = 0;
                for (std::size_t i = 0; i < info.length && k + i < count; ++i) {
                    if ((infos[k + i].categoryMask & bit) == 0) break;
                    total += std::int64_t(chars[k + i].length);
                    lengths.insert(total);
                }
            }
            if (lengths.empty()) lengths.insert(std::int64_t(ch.length));
            const auto& names = dict.categoryNames();
            const std::string& name =
                std::size_t(category) < names.size() ? names[std::size_t(category)] : std::string("DEFAULT");
            const auto entries = dict.unknown().exactLookup(name);
            for (std::int64_t length : lengths)
                for (const auto& e : entries)
                    candidates.push_back({length, e.leftID, e.rightID, e.cost, e.featureOffset, true});
        }
        // Candidates end after this position, so appending never touches this list.
        const std::vector<std::int64_t>& predecessors = here;
        for (const Candidate& c : candidates) {
            // A word must cover at least one byte: an empty match (possible only in a damaged
            // dictionary) would end where it starts and feed on its own list.
            if (c.byteLength <= 0) continue;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            std::int64_t chosen = -1;
            for (std::int64_t p : predecessors) {
                const std::int64_t total =
                    nodes[std::size_t(p)].cost + c.cost + dict.connectionCost(nodes[std::size_t(p)].rightID, c.leftID);
                if (chosen < 0 || total < best) {
                    best = total;
                    chosen = p;
                }
            }
            const std::int64_t end = position + c.byteLength;
            nodes.push_back({position, end, best, c.rightID, c.featureOffset, c.isUnknown, category, chosen});
            endsAt[std::size_t(end)].push_back(std::int64_t(nodes.size() - 1));
        }
    }

    std::int64_t winner = -1;
    std::int64_t bestTotal = 0;
    for (std::int64_t index : endsAt[text.size()]) {
        if (index == 0) continue;
        const Node& n = nodes[std::size_t(index)];
        const std::int64_t total = n.cost + dict.connectionCost(n.rightID, 0);
        if (winner < 0 || total < bestTotal) {
            winner = index;
            bestTotal = total;
        }
    }
    if (winner < 0) return words;
    std::vector<std::int64_t> path;
    for (std::int64_t i = winner; i >= 1; i = nodes[std::size_t(i)].previous) path.push_back(i);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Node& n = nodes[std::size_t(*it)];
        Word w;
        w.surface = platform::Unicode::repairingUTF8(text.substr(std::size_t(n.start), std::size_t(n.end - n.start)));
        if (!n.isUnknown) {
            auto fields = dict.system().features(n.featureOffset);
            w.pron = std::move(fields[1]);
            w.kana = std::move(fields[2]);
        }
        w.charType = n.charType;
        w.isUnknown = n.isUnknown;
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace sonaric
