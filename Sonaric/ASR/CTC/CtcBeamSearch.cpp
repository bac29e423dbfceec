#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "Sonaric/ASR/Batch/ASRError.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// FNV-1a over the ids, so that a prefix's hash extends by one id in constant time.
constexpr std::uint64_t emptyPrefixHash = 1469598103934665603ull;
constexpr std::uint64_t extendedHash(std::uint64_t hash, std::int64_t id) noexcept {
    return (hash ^ static_cast<std::uint64_t>(id)) * 1099511628211ull;
}

// The beams of one frame in insertion order, found by prefix in constant time: the hash of each
// prefix is kept beside its beam and extended id by id, so neither a lookup nor an insertion hashes
// a whole prefix, and a lookup of an extension compares ids only on a hash hit.
class BeamSet {
public:
    std::vector<CtcBeam> beams;
    std::vector<std::uint64_t> hashes;

    CtcBeam* find(std::uint64_t hash, const std::vector<std::int64_t>& prefix) {
        const auto [first, last] = index_.equal_range(hash);
        for (auto it = first; it != last; ++it)
            if (beams[it->second].prefix == prefix) return &beams[it->second];
        return nullptr;
    }
    // The beam whose prefix is `parent` followed by `id`.
    CtcBeam* findExtension(std::uint64_t hash, const std::vector<std::int64_t>& parent, std::int64_t id) {
        const auto [first, last] = index_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const auto& prefix = beams[it->second].prefix;
            if (prefix.size() == parent.size() + 1 && prefix.back() == id &&
                std::equal(parent.begin(), parent.end(), prefix.begin()))
                return &beams[it->second];
        }
        return nullptr;
    }
    void insert(std::uint64_t hash, CtcBeam beam) {
        index_.emplace(hash, beams.size());
        beams.push_back(std::move(beam));
        hashes.push_back(hash);
    }
    void reserve(std::size_t n) {
        beams.reserve(n);
        hashes.reserve(n);
        index_.reserve(n);
    }

private:
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
};

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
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

    BeamSet current;
    current.insert(emptyPrefixHash, CtcBeam{{}, 0.0f, negativeInfinity, 0.0f, {}, std::nullopt});

    std::vector<std::int64_t> ids;
    ids.reserve(V);
    std::vector<std::int64_t> candidates;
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

        BeamSet next;
        next.reserve(current.beams.size() * (take + 1));
        for (std::size_t b = 0; b < current.beams.size(); ++b) {
            const CtcBeam& beam = current.beams[b];
            const std::uint64_t hash = current.hashes[b];
            const float A = beam.totalAcoustic();
            if (CtcBeam* same = next.find(hash, beam.prefix)) {
                merge(same->pBlank, A + blankLogProb);
            } else {
                next.insert(hash, CtcBeam{beam.prefix, A + blankLogProb, negativeInfinity, beam.lmScore,
                                          beam.wordPieces, beam.prevWord});
            }
            // The pending word, joined once per beam; its score is still asked per candidate.
            const std::string pendingWord = lm != nullptr ? joined(beam.wordPieces) : std::string();
            const auto last = beam.lastToken();
            for (const auto c : candidates) {
                const float p = r[static_cast<std::size_t>(c)];
                const auto entry = vocabulary.find(c);
                static const std::string none;
                const std::string& piece = entry != vocabulary.end() ? entry->second : none;

                // The word is scored here, also when the extension merges below; the new word state is
                // only built for an extension that creates a beam.
                float delta = 0;
                const bool closesWord = lm != nullptr && piece.starts_with(marker);
                if (closesWord && !pendingWord.empty())
                    delta = wordBonus + lmWeight * lm->score(pendingWord, beam.prevWord);

                float extension;
                if (last && c == *last) {
                    merge(next.find(hash, beam.prefix)->pNonBlank, beam.pNonBlank + p);
                    extension = beam.pBlank + p;
                } else {
                    extension = A + p;
                }

                const std::uint64_t extendedPrefixHash = extendedHash(hash, c);
                if (CtcBeam* existing = next.findExtension(extendedPrefixHash, beam.prefix, c)) {
                    merge(existing->pNonBlank, extension);
                    continue;
                }
                std::vector<std::int64_t> extended;
                extended.reserve(beam.prefix.size() + 1);
                extended.assign(beam.prefix.begin(), beam.prefix.end());
                extended.push_back(c);
                CtcBeam created{std::move(extended), negativeInfinity, extension, beam.lmScore + delta, {},
                                beam.prevWord};
                if (closesWord) {
                    if (piece.size() > marker.size()) created.wordPieces.push_back(piece.substr(marker.size()));
                    if (!pendingWord.empty()) created.prevWord = pendingWord;
                } else {
                    // Without a model pieces are not collected: the (empty) pieces stay as they are.
                    created.wordPieces = beam.wordPieces;
                    if (lm != nullptr) created.wordPieces.push_back(piece);
                }
                next.insert(extendedPrefixHash, std::move(created));
            }
        }

        std::vector<std::size_t> order(next.beams.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::vector<float> totals(next.beams.size());
        for (std::size_t i = 0; i < totals.size(); ++i) totals[i] = next.beams[i].total();
        std::stable_sort(order.begin(), order.end(),
                         [&totals](std::size_t x, std::size_t y) { return higherFirst(totals[x], totals[y]); });
        if (order.size() > static_cast<std::size_t>(beamWidth)) order.resize(static_cast<std::size_t>(beamWidth));
        current = BeamSet();
        current.reserve(order.size());
        for (const auto i : order) current.insert(next.hashes[i], std::move(next.beams[i]));
    }

    if (lm != nullptr) {
        for (auto& beam : current.beams) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }

    return std::move(current.beams);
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
