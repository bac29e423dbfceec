#include "Sonaric/TTS/G2P/Japanese/JapaneseTokenizer.hpp"

#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

using Entry = JapaneseMecabDictionary::Entry;

struct Character {
    std::size_t offset;
    std::size_t length;
    char32_t scalar;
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
            scalar = *platform::Unicode::firstScalar(text.substr(i, length));
        }
        out.push_back({i, length, scalar});
        i += length;
    }
    return out;
}

// What the lattice keeps of a word: where it lies and how its path began. Its path cost and right
// context live in the lists of the words ending where it ends, which are all the search reads.
// Index is 32 bits wide for any text a caller will really pass, which halves the record.
template <typename Index>
struct Node {
    Index start;
    Index end;
    Index previous;
    std::uint32_t featureOffset;
    std::uint8_t charType;
    bool isUnknown;
};

static_assert(sizeof(Node<std::uint32_t>) == 20);

template <typename Index>
struct Ending {
    std::int64_t cost;
    Index node;
    std::uint16_t rightID;
};

// The lattice's nodes in blocks of 4096: appending never moves a node, and a long text costs one
// allocation per block rather than per few nodes.
template <typename T>
class BlockStore {
public:
    static constexpr std::size_t blockSize = 4096;
    void push_back(const T& value) {
        if (size_ % blockSize == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(blockSize));
        blocks_.back()[size_ % blockSize] = value;
        ++size_;
    }
    const T& operator[](std::size_t index) const { return blocks_[index / blockSize][index % blockSize]; }
    std::size_t size() const noexcept { return size_; }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

struct Candidate {
    std::size_t endCharacter;  // past the last character; `noEnd` when it ends inside one
    std::int64_t leftID;
    std::int64_t rightID;
    std::int64_t cost;
    std::int64_t featureOffset;
    bool isUnknown;
};
constexpr std::size_t noEnd = std::numeric_limits<std::size_t>::max();

// The least-cost path with node indices and byte offsets of type Index; nullopt when the lattice
// outgrows Index (the caller then runs it again wider).
template <typename Index>
std::optional<std::vector<JapaneseTokenizer::Word>> bestPath(const JapaneseMecabDictionary& dict,
                                                             std::string_view text) {
    using Word = JapaneseTokenizer::Word;
    std::vector<Word> words;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::span<const std::uint8_t> byteSpan(bytes, text.size());
    const std::vector<Character> chars = charactersOf(text);
    const std::size_t count = chars.size();

    std::vector<JapaneseMecabDictionary::CharacterInfo> infos(count);
    for (std::size_t k = 0; k < count; ++k) infos[k] = dict.characterInfo(std::uint32_t(chars[k].scalar));

    // runEnds[c][k]: index of the first character at or after k without category bit c. Computed
    // once per category from right to left, so grouping a run is linear rather than quadratic.
    std::array<std::vector<Index>, 32> runEnds;
    auto runEnd = [&](std::uint32_t category, std::size_t k) -> std::size_t {
        std::vector<Index>& ends = runEnds[category];
        if (ends.empty()) {
            ends.resize(count + 1, Index(count));
            const std::uint32_t bit = 1u << category;
            for (std::size_t j = count; j-- > 0;) ends[j] = (infos[j].categoryMask & bit) != 0 ? ends[j + 1] : Index(j);
        }
        return ends[k];
    };
    // The unknown-word templates of each category, looked up once per text.
    std::array<std::optional<std::vector<Entry>>, 256> unknownEntries;
    auto unknownFor = [&](std::uint32_t category) -> const std::vector<Entry>& {
        auto& slot = unknownEntries[category];
        if (!slot) {
            const auto& names = dict.categoryNames();
            slot = dict.unknown().exactLookup(category < names.size() ? names[category] : std::string("DEFAULT"));
        }
        return *slot;
    };

    BlockStore<Node<Index>> nodes;
    nodes.push_back({0, 0, 0, 0, 0, false});
    // endsAt[k]: the words ending where character k starts (k == count: at the end of the text).
    std::vector<std::vector<Ending<Index>>> endsAt(count + 1);
    endsAt[0].push_back({0, 0, 0});

    std::vector<Entry> found;
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < count; ++k) {
        const Character& ch = chars[k];
        const std::vector<Ending<Index>>& here = endsAt[k];
        if (here.empty()) continue;
        if (platform::Unicode::isWhiteSpace(ch.scalar)) {
            auto& after = endsAt[k + 1];
            after.insert(after.end(), here.begin(), here.end());
            continue;
        }
        candidates.clear();
        dict.system().lookup(byteSpan, text.size(), ch.offset, found);
        // Entries come shortest first, so one forward scan finds the character each ends before.
        std::size_t endCharacter = k;
        for (const Entry& e : found) {
            const std::size_t endByte = ch.offset + std::size_t(e.byteLength);
            while (endCharacter < count && chars[endCharacter].offset < endByte) ++endCharacter;
            const std::size_t endOffset = endCharacter < count ? chars[endCharacter].offset : text.size();
            candidates.push_back(
                {endOffset == endByte ? endCharacter : noEnd, e.leftID, e.rightID, e.cost, e.featureOffset, false});
        }
        const auto& info = infos[k];
        const std::uint32_t category = info.defaultCategory;
        if (found.empty() || info.invoke) {
            const std::uint32_t bit = category < 32 ? (1u << category) : 0;
            // Unknown words of these lengths in characters, ascending and distinct.
            std::array<std::size_t, 17> lengths;
            std::size_t lengthCount = 0;
            auto addLength = [&](std::size_t n) {
                if (lengthCount == 0 || lengths[lengthCount - 1] < n) {
                    lengths[lengthCount++] = n;
                    return;
                }
                for (std::size_t i = 0; i < lengthCount; ++i) {
                    if (lengths[i] == n) return;
                    if (lengths[i] > n) {
                        for (std::size_t j = lengthCount; j > i; --j) lengths[j] = lengths[j - 1];
                        lengths[i] = n;
                        ++lengthCount;
                        return;
                    }
                }
            };
            if (info.group && bit != 0) {
                const std::size_t stop = runEnd(category, k);
                if (stop > k) addLength(stop - k);
            }
            if (bit != 0)
                for (std::size_t i = 0; i < info.length && k + i < count; ++i) {
                    if ((infos[k + i].categoryMask & bit) == 0) break;
                    addLength(i + 1);
                }
            if (lengthCount == 0) addLength(1);
            const std::vector<Entry>& entries = unknownFor(category);
            for (std::size_t i = 0; i < lengthCount; ++i)
                for (const Entry& e : entries)
                    candidates.push_back({k + lengths[i], e.leftID, e.rightID, e.cost, e.featureOffset, true});
        }
        // Candidates end after this position, so appending never touches this list.
        for (const Candidate& c : candidates) {
            // A word ending inside a character can precede nothing and is never on a path; an empty
            // one (possible only in a damaged dictionary) would end where it starts.
            if (c.endCharacter == noEnd || c.endCharacter <= k) continue;
            std::int64_t best = 0;
            const Ending<Index>* chosen = nullptr;
            for (const Ending<Index>& p : here) {
                const std::int64_t total = p.cost + c.cost + dict.connectionCost(p.rightID, c.leftID);
                if (chosen == nullptr || total < best) {
                    best = total;
                    chosen = &p;
                }
            }
            // A word is only ever chosen after, or wins at the end, by its cost plus a term of its
            // right context; of the words ending at one place with one right context, the cheapest
            // (the earliest among equals) is therefore the only one that can be chosen, and the
            // others need not be kept. A later cheaper one replaces an earlier one at the list's
            // end, the place it would have had.
            auto& list = endsAt[c.endCharacter];
            const auto rightID = std::uint16_t(c.rightID);
            bool keep = true;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->rightID != rightID) continue;
                if (it->cost <= best)
                    keep = false;
                else
                    list.erase(it);
                break;
            }
            if (!keep) continue;
            if (nodes.size() >= std::size_t(std::numeric_limits<Index>::max())) return std::nullopt;
            nodes.push_back({Index(ch.offset),
                             Index(c.endCharacter < count ? chars[c.endCharacter].offset : text.size()), chosen->node,
                             std::uint32_t(c.featureOffset), std::uint8_t(category), c.isUnknown});
            if (list.capacity() == 0) list.reserve(8);  // one allocation for most places
            list.push_back({best, Index(nodes.size() - 1), rightID});
        }
    }

    const Ending<Index>* winner = nullptr;
    std::int64_t bestTotal = 0;
    for (const Ending<Index>& e : endsAt[count]) {
        if (e.node == 0) continue;
        const std::int64_t total = e.cost + dict.connectionCost(e.rightID, 0);
        if (winner == nullptr || total < bestTotal) {
            winner = &e;
            bestTotal = total;
        }
    }
    if (winner == nullptr) return words;
    std::vector<Index> path;
    for (Index i = winner->node; i != 0; i = nodes[i].previous) path.push_back(i);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Node<Index>& n = nodes[*it];
        Word w;
        w.surface = platform::Unicode::repairingUTF8(text.substr(n.start, n.end - n.start));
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

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    if (text.empty()) return {};
    if (text.size() < std::numeric_limits<std::uint32_t>::max())
        if (auto words = bestPath<std::uint32_t>(*dictionary_, text)) return std::move(*words);
    return std::move(*bestPath<std::uint64_t>(*dictionary_, text));
}

}  // namespace sonaric
