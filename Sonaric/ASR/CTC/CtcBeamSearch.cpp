#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "Sonaric/ASR/Batch/ASRError.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

struct PrefixHash {
    std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (const auto id : prefix) h = (h ^ static_cast<std::size_t>(id)) * 1099511628211ull;
        return h;
    }
};

// The beams of one frame in insertion order, found by prefix in constant time.
class BeamSet {
public:
    std::vector<CtcBeam> beams;

    CtcBeam* find(const std::vector<std::int64_t>& prefix) {
        const auto it = index_.find(prefix);
        return it == index_.end() ? nullptr : &beams[it->second];
    }
    void insert(CtcBeam beam) {
        index_.emplace(beam.prefix, beams.size());
        beams.push_back(std::move(beam));
    }
    void reserve(std::size_t n) {
        beams.reserve(n);
        index_.reserve(n);
    }

private:
    std::unordered_map<std::vector<std::int64_t>, std::size_t, PrefixHash> index_;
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
    current.insert(CtcBeam{{}, 0.0f, negativeInfinity, 0.0f, {}, std::nullopt});

    std::vector<std::int64_t> ids;
    ids.reserve(V);
    std::vector<std::int64_t> candidates;
    std::vector<std::int64_t> extended;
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
        for (const auto& beam : current.beams) {
            const float A = beam.totalAcoustic();
            if (CtcBeam* same = next.find(beam.prefix)) {
                merge(same->pBlank, A + blankLogProb);
            } else {
                next.insert(CtcBeam{beam.prefix, A + blankLogProb, negativeInfinity, beam.lmScore, beam.wordPieces,
                                    beam.prevWord});
            }
            const auto last = beam.lastToken();
            for (const auto c : candidates) {
                const float p = r[static_cast<std::size_t>(c)];
                const auto entry = vocabulary.find(c);
                static const std::string none;
                const std::string& piece = entry != vocabulary.end() ? entry->second : none;

                float delta = 0;
                std::vector<std::string> pieces;
                std::optional<std::string> prevWord;
                bool lmState = false;
                if (lm != nullptr) {
                    lmState = true;
                    if (piece.starts_with(marker)) {
                        std::string word = joined(beam.wordPieces);
                        prevWord = beam.prevWord;
                        if (!word.empty()) {
                            delta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
                            prevWord = std::move(word);
                        }
                        std::string rest = piece.substr(marker.size());
                        if (!rest.empty()) pieces.push_back(std::move(rest));
                    } else {
                        pieces = beam.wordPieces;
                        pieces.push_back(piece);
                        prevWord = beam.prevWord;
                    }
                }

                float extension;
                if (last && c == *last) {
                    merge(next.find(beam.prefix)->pNonBlank, beam.pNonBlank + p);
                    extension = beam.pBlank + p;
                } else {
                    extension = A + p;
                }

                extended = beam.prefix;
                extended.push_back(c);
                if (CtcBeam* existing = next.find(extended)) {
                    merge(existing->pNonBlank, extension);
                } else if (lmState) {
                    next.insert(CtcBeam{extended, negativeInfinity, extension, beam.lmScore + delta, std::move(pieces),
                                        std::move(prevWord)});
                } else {
                    next.insert(
                        CtcBeam{extended, negativeInfinity, extension, beam.lmScore, beam.wordPieces, beam.prevWord});
                }
            }
        }

        std::vector<CtcBeam> ranked = std::move(next.beams);
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const CtcBeam& x, const CtcBeam& y) { return higherFirst(x.total(), y.total()); });
        if (ranked.size() > static_cast<std::size_t>(beamWidth)) ranked.resize(static_cast<std::size_t>(beamWidth));
        current = BeamSet();
        current.reserve(ranked.size());
        for (auto& beam : ranked) current.insert(std::move(beam));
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
