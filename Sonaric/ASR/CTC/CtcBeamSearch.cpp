#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// FNV-1a over the ids, so that a prefix's hash extends by one id in constant time.
constexpr std::uint64_t emptyPrefixHash = 1469598103934665603ull;
constexpr std::uint64_t extendedHash(std::uint64_t hash, std::int64_t id) noexcept {
    return (hash ^ static_cast<std::uint64_t>(id)) * 1099511628211ull;
}

// Prefixes are shared in a tree of (parent, id) nodes: a beam holds its last node, so extending a
// beam costs one candidate entry instead of a copy of its whole prefix. Nodes are made only for the
// extensions that survive pruning (at most the beam width per frame); full prefixes are built only
// for the final beams.
struct PrefixTree {
    static constexpr std::size_t root = 0;
    std::vector<std::size_t> parents{root};
    std::vector<std::int64_t> ids{0};

    std::size_t extend(std::size_t parent, std::int64_t id) {
        parents.push_back(parent);
        ids.push_back(id);
        return parents.size() - 1;
    }
    // Whether two nodes at the same depth spell the same prefix (distinct nodes may, when a prefix
    // left the beam and was made again later).
    bool samePrefix(std::size_t a, std::size_t b) const noexcept {
        while (a != b) {
            if (ids[a] != ids[b]) return false;
            a = parents[a];
            b = parents[b];
        }
        return true;
    }
    std::vector<std::int64_t> prefix(std::size_t node, std::size_t length) const {
        std::vector<std::int64_t> out(length);
        for (std::size_t i = length; i > 0; --i) {
            out[i - 1] = ids[node];
            node = parents[node];
        }
        return out;
    }
};

// A surviving hypothesis between frames: its prefix as a tree node, the rest in `state`. The word
// pieces follow from the prefix, so `state` holds neither prefix nor pieces until the search ends;
// meanwhile the pieces are kept joined, as the model scores them.
struct SearchBeam {
    std::size_t node = PrefixTree::root;
    std::size_t length = 0;
    std::uint64_t hash = emptyPrefixHash;
    CtcBeam state;
    std::string pendingWord;
};

// A hypothesis of the next frame: a current beam's prefix, or that prefix extended by `id`.
struct Candidate {
    std::size_t source = 0;
    bool extends = false;
    std::int64_t id = 0;
    std::uint64_t hash = 0;
    std::size_t length = 0;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;

    float total() const noexcept { return logAddExp(pBlank, pNonBlank) + lmScore; }
};

// The candidates of one frame in insertion order, found by prefix through an open-addressing table
// of their hashes; ids are compared (through the tree) only on a hash hit of the same length.
class CandidateSet {
public:
    std::vector<Candidate> entries;

    void reset(std::size_t capacity) {
        entries.clear();
        entries.reserve(capacity);
        std::size_t size = 16;
        while (size < capacity * 2) size *= 2;
        slots_.assign(size, empty);
    }
    // The candidate spelling the prefix of current beam `source`, extended by `id` when `extends`.
    Candidate* find(const PrefixTree& tree, const std::vector<SearchBeam>& current, std::uint64_t hash,
                    std::size_t length, std::size_t source, bool extends, std::int64_t id) {
        for (std::size_t slot = hash & (slots_.size() - 1); slots_[slot] != empty;
             slot = (slot + 1) & (slots_.size() - 1)) {
            Candidate& c = entries[slots_[slot]];
            if (c.hash == hash && c.length == length && same(tree, current, c, source, extends, id)) return &c;
        }
        return nullptr;
    }
    Candidate& insert(Candidate candidate) {
        std::size_t slot = candidate.hash & (slots_.size() - 1);
        while (slots_[slot] != empty) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = entries.size();
        entries.push_back(candidate);
        return entries.back();
    }

private:
    static constexpr std::size_t empty = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> slots_;

    static bool same(const PrefixTree& tree, const std::vector<SearchBeam>& current, const Candidate& c,
                     std::size_t source, bool extends, std::int64_t id) {
        if (c.length == 0) return true;
        const std::size_t a = current[c.source].node;
        const std::size_t b = current[source].node;
        const std::int64_t lastA = c.extends ? c.id : tree.ids[a];
        const std::int64_t lastB = extends ? id : tree.ids[b];
        if (lastA != lastB) return false;
        return tree.samePrefix(c.extends ? a : tree.parents[a], extends ? b : tree.parents[b]);
    }
};

// An id's piece; an id outside the vocabulary has the empty piece.
const std::string& pieceOf(const TokenVocabulary& vocabulary, std::int64_t id) {
    static const std::string none;
    const auto entry = vocabulary.find(id);
    return entry != vocabulary.end() ? entry->second : none;
}

// Strict weak order: higher values first, NaN after every number.
bool higherFirst(float x, float y) noexcept {
    return !std::isnan(x) && (std::isnan(y) || x > y);
}

void merge(float& field, float x) noexcept {
    field = logAddExp(field, x);
}

}  // namespace

float logAddExp(float a, float b) noexcept {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::vector<CtcBeam> ctcBeamSearchBeams(const std::vector<std::vector<float>>& logProbs,
                                        const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                                        std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                        std::int64_t tokenCandidates) {
    if (beamWidth < 0 || tokenCandidates < 0)
        throw ASRError::processingFailed("ctcBeamSearch needs a beam width and a candidate count of at least 0, got " +
                                         std::to_string(beamWidth) + " and " + std::to_string(tokenCandidates));
    if (logProbs.empty() || logProbs.front().empty()) return {};
    const std::size_t V = logProbs.front().size();
    for (std::size_t t = 0; t < logProbs.size(); ++t)
        if (logProbs[t].size() < V)
            throw ASRError::processingFailed("ctcBeamSearch: row " + std::to_string(t) + " holds " +
                                             std::to_string(logProbs[t].size()) +
                                             " values, fewer than the first row's " + std::to_string(V));
    const std::string marker = wordBoundaryMarker;
    const std::size_t K = std::min<std::size_t>(static_cast<std::size_t>(tokenCandidates), V);

    PrefixTree tree;
    std::vector<SearchBeam> current(1);
    current.front().state.pNonBlank = negativeInfinity;

    std::vector<std::int64_t> ids;
    ids.reserve(V);
    std::vector<std::int64_t> candidates;
    std::vector<const std::string*> pieces;
    std::vector<char> closing;
    CandidateSet next;
    std::vector<std::size_t> order;
    std::vector<float> totals;
    std::vector<SearchBeam> survivors;
    for (const auto& r : logProbs) {
        const float blankLogProb = blankId >= 0 && static_cast<std::size_t>(blankId) < r.size()
                                       ? r[static_cast<std::size_t>(blankId)]
                                       : negativeInfinity;

        ids.clear();
        for (std::size_t id = 0; id < V; ++id)
            if (static_cast<std::int64_t>(id) != blankId) ids.push_back(static_cast<std::int64_t>(id));
        const std::size_t take = std::min(K, ids.size());
        // Highest first, equal values in ascending id order (NaN last): the stable order, of which only
        // the first K are needed, so a partial sort with the id as tie-break gives the same list.
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take), ids.end(),
                          [&r](std::int64_t x, std::int64_t y) {
                              const float vx = r[static_cast<std::size_t>(x)];
                              const float vy = r[static_cast<std::size_t>(y)];
                              if (higherFirst(vx, vy)) return true;
                              if (higherFirst(vy, vx)) return false;
                              return x < y;
                          });
        candidates.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take));
        // Each candidate's piece, looked up once per frame rather than once per beam.
        pieces.clear();
        closing.clear();
        bool anyClosing = false;
        for (const auto c : candidates) {
            pieces.push_back(&pieceOf(vocabulary, c));
            closing.push_back(lm != nullptr && pieces.back()->starts_with(marker));
            anyClosing = anyClosing || closing.back();
        }

        next.reset(current.size() * (take + 1));
        for (std::size_t b = 0; b < current.size(); ++b) {
            const SearchBeam& beam = current[b];
            const float A = beam.state.totalAcoustic();
            Candidate* same = next.find(tree, current, beam.hash, beam.length, b, false, 0);
            if (same != nullptr) {
                merge(same->pBlank, A + blankLogProb);
            } else {
                same = &next.insert(Candidate{b, false, 0, beam.hash, beam.length, A + blankLogProb, negativeInfinity,
                                              beam.state.lmScore});
            }
            const std::size_t sameIndex = static_cast<std::size_t>(same - next.entries.data());
            // A word closed by a candidate is the beam's pending word after its previous word, whichever
            // candidate closes it: scored once per beam, also when every extension merges below.
            float delta = 0;
            if (anyClosing && !beam.pendingWord.empty())
                delta = wordBonus + lmWeight * lm->score(beam.pendingWord, beam.state.prevWord);
            const bool hasLast = beam.length > 0;
            const std::int64_t last = hasLast ? tree.ids[beam.node] : 0;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                const std::int64_t c = candidates[k];
                const float p = r[static_cast<std::size_t>(c)];
                float extension;
                if (hasLast && c == last) {
                    merge(next.entries[sameIndex].pNonBlank, beam.state.pNonBlank + p);
                    extension = beam.state.pBlank + p;
                } else {
                    extension = A + p;
                }
                const std::uint64_t extendedPrefixHash = extendedHash(beam.hash, c);
                if (Candidate* existing = next.find(tree, current, extendedPrefixHash, beam.length + 1, b, true, c)) {
                    merge(existing->pNonBlank, extension);
                    continue;
                }
                next.insert(Candidate{b, true, c, extendedPrefixHash, beam.length + 1, negativeInfinity, extension,
                                      beam.state.lmScore + (closing[k] ? delta : 0.0f)});
            }
        }

        const auto& entries = next.entries;
        order.resize(entries.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        totals.resize(entries.size());
        for (std::size_t i = 0; i < totals.size(); ++i) totals[i] = entries[i].total();
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return higherFirst(totals[x], totals[y]); });
        if (order.size() > static_cast<std::size_t>(beamWidth)) order.resize(static_cast<std::size_t>(beamWidth));

        // Only the survivors get a tree node and a word state of their own.
        survivors.clear();
        survivors.reserve(order.size());
        for (const auto i : order) {
            const Candidate& c = entries[i];
            const SearchBeam& source = current[c.source];
            SearchBeam beam{
                source.node, c.length, c.hash, {{}, c.pBlank, c.pNonBlank, c.lmScore, {}, source.state.prevWord}, {}};
            if (!c.extends) {
                beam.pendingWord = source.pendingWord;
            } else {
                beam.node = tree.extend(source.node, c.id);
                const std::string& piece = pieceOf(vocabulary, c.id);
                if (lm != nullptr && piece.starts_with(marker)) {
                    if (piece.size() > marker.size()) beam.pendingWord = piece.substr(marker.size());
                    if (!source.pendingWord.empty()) beam.state.prevWord = source.pendingWord;
                } else if (lm != nullptr) {
                    beam.pendingWord = source.pendingWord + piece;
                }
            }
            survivors.push_back(std::move(beam));
        }
        current.swap(survivors);
    }

    std::vector<CtcBeam> result;
    result.reserve(current.size());
    for (auto& beam : current) {
        CtcBeam& out = result.emplace_back(std::move(beam.state));
        out.prefix = tree.prefix(beam.node, beam.length);
        if (lm == nullptr) continue;
        // The pieces since the last word marker; without a model none are collected.
        for (auto id = out.prefix.rbegin(); id != out.prefix.rend(); ++id) {
            const std::string& piece = pieceOf(vocabulary, *id);
            if (piece.starts_with(marker)) {
                if (piece.size() > marker.size()) out.wordPieces.push_back(piece.substr(marker.size()));
                break;
            }
            out.wordPieces.push_back(piece);
        }
        std::reverse(out.wordPieces.begin(), out.wordPieces.end());
        if (!beam.pendingWord.empty()) out.lmScore += wordBonus + lmWeight * lm->score(beam.pendingWord, out.prevWord);
    }
    return result;
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates) {
    const auto beams =
        ctcBeamSearchBeams(logProbs, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
    const CtcBeam* best = nullptr;
    for (const auto& beam : beams)
        if (best == nullptr || beam.total() > best->total()) best = &beam;
    if (best == nullptr) return "";
    return decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates) {
    if (logProbs.shape().size() < 3 || logProbs.dataType() != coreml::MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("ctcBeamSearch needs a [batch, T, V] Float32 tensor, got " +
                                         logProbs.description());
    const auto& shape = logProbs.shape();
    const auto& strides = logProbs.strides();
    const std::int64_t frames = shape[1];
    const std::int64_t width = shape[2];
    std::vector<std::vector<float>> rows;
    if (logProbs.count() > 0) {
        rows.assign(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(width)));
        for (std::int64_t t = 0; t < frames; ++t)
            readFloats(logProbs, t * strides[1], strides[2], width, rows[static_cast<std::size_t>(t)].data());
    }
    return ctcBeamSearch(rows, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonaric
