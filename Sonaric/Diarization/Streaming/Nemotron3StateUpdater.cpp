#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"

namespace sonaric {

namespace {

constexpr std::int64_t ns = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
constexpr std::int64_t U = Nemotron3Config::upsampleFactor;
constexpr float ln2 = 0.6931472f;
constexpr float negInf = -std::numeric_limits<float>::infinity();
constexpr float posInf = std::numeric_limits<float>::infinity();

std::size_t sz(std::int64_t n) {
    return static_cast<std::size_t>(n);
}

std::span<const float> rows(std::span<const float> values, std::int64_t first, std::int64_t count, std::int64_t width) {
    return values.subspan(sz(first * width), sz(count * width));
}

// Rows of one width drawn from up to three consecutive banks (cache, FIFO, chunk core) without joining them.
struct RowSource {
    std::span<const float> first;
    std::span<const float> second{};
    std::span<const float> third{};

    const float* row(std::int64_t i, std::int64_t width) const {
        const auto at = sz(i * width);
        if (at < first.size()) return first.data() + at;
        if (at - first.size() < second.size()) return second.data() + (at - first.size());
        return third.data() + (at - first.size() - second.size());
    }
    // Copies rows [begin, begin + count) to `out`, a bank at a time.
    void copyTo(std::int64_t begin, std::int64_t count, std::int64_t width, float* out) const {
        auto from = sz(begin * width);
        auto left = sz(count * width);
        for (const auto bank : {first, second, third}) {
            if (from >= bank.size()) {
                from -= bank.size();
                continue;
            }
            const auto n = std::min(left, bank.size() - from);
            std::copy_n(bank.data() + from, n, out);
            out += n;
            left -= n;
            from = 0;
            if (left == 0) break;
        }
    }
};

// Adds `boost` to the `limit` highest finite scores of speaker k. An insertion list of at most `limit`
// frames, visited in time order, where only a strictly higher score displaces, so ties keep earlier frames.
void boostTopScores(std::vector<float>& scores, std::int64_t n, std::int64_t k, std::int64_t limit, float boost,
                    std::vector<std::int64_t>& best) {
    if (limit <= 0) return;
    best.clear();
    const auto score = [&](std::int64_t i) { return scores[sz(i * ns + k)]; };
    for (std::int64_t i = 0; i < n; ++i) {
        const float s = score(i);
        if (!std::isfinite(s)) continue;
        if (static_cast<std::int64_t>(best.size()) == limit && !(s > score(best.back()))) continue;
        // Before the first kept frame with a strictly lower score: equal scores stay ahead.
        auto at = std::find_if(best.begin(), best.end(), [&](std::int64_t j) { return score(j) < s; });
        best.insert(at, i);
        if (static_cast<std::int64_t>(best.size()) > limit) best.pop_back();
    }
    for (std::int64_t i : best) scores[sz(i * ns + k)] += boost;
}

}  // namespace

namespace {

// The compression over candidate rows wherever they live. The outputs may be one of the sources: they are
// gathered into fresh buffers first and only then swapped in.
void compressRows(const Nemotron3Config& config, std::span<const float> silenceEmbedding, const RowSource& embeddings,
                  const RowSource& predictions, std::int64_t n, std::vector<float>& outEmbeddings,
                  std::vector<float>& outPredictions) {
    const std::int64_t C = std::max<std::int64_t>(config.spkcacheLen, 0);
    const std::int64_t sigma = std::max<std::int64_t>(config.spkcacheSilFramesPerSpk, 0);
    const float tau = config.predScoreThreshold;
    const float q = static_cast<float>(C / ns - sigma);
    const auto strong = static_cast<std::int64_t>(config.strongBoostRate * q);
    const auto weak = static_cast<std::int64_t>(config.weakBoostRate * q);
    const auto minPos = static_cast<std::int64_t>(config.minPosScoresRate * q);

    // Scores; the silence rows come after the n frames.
    const std::int64_t N = n + sigma;
    std::vector<float> scores(sz(N * ns), posInf);
    std::vector<float> logNot(sz(ns));
    for (std::int64_t i = 0; i < n; ++i) {
        const float* p = predictions.row(i, ns);
        float sumLogNot = 0.0f;
        for (std::int64_t j = 0; j < ns; ++j) {
            logNot[sz(j)] = std::log(std::max(1.0f - p[j], tau));
            sumLogNot += logNot[sz(j)];
        }
        for (std::int64_t k = 0; k < ns; ++k) {
            float s = std::log(std::max(p[k], tau)) - logNot[sz(k)];
            s = s + sumLogNot;
            s = s + ln2;
            // A NaN probability would make the ordering below meaningless; such a frame is never chosen.
            scores[sz(i * ns + k)] = std::isnan(s) ? negInf : s;
        }
    }

    std::vector<std::int64_t> posCount(sz(ns), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const float* p = predictions.row(i, ns);
        for (std::int64_t k = 0; k < ns; ++k)
            if (p[k] > 0.5f && scores[sz(i * ns + k)] > 0.0f) ++posCount[sz(k)];
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const float* row = predictions.row(i, ns);
        for (std::int64_t k = 0; k < ns; ++k) {
            const float p = row[k];
            float& s = scores[sz(i * ns + k)];
            if (!(p > 0.5f))
                s = negInf;
            else if (s <= 0.0f && posCount[sz(k)] >= minPos)
                s = negInf;
        }
    }

    if (config.scoresBoostLatest > 0.0f && C < n)
        for (std::int64_t i = C; i < n; ++i)
            for (std::int64_t k = 0; k < ns; ++k) {
                float& s = scores[sz(i * ns + k)];
                if (std::isfinite(s)) s += config.scoresBoostLatest;
            }

    std::vector<std::int64_t> best;
    best.reserve(sz(std::max<std::int64_t>({strong, weak, 0}) + 1));
    for (std::int64_t k = 0; k < ns; ++k) boostTopScores(scores, n, k, std::min(n, strong), 2.0f * ln2, best);
    for (std::int64_t k = 0; k < ns; ++k) boostTopScores(scores, n, k, std::min(n, weak), ln2, best);

    // Candidates by flat index m = i + N x k, best first; equal scores keep the lower index first.
    const std::int64_t total = N * ns;
    const std::int64_t K = std::min(total, C);
    // Scores by flat index, so the ordering below does no index arithmetic.
    std::vector<float> flat(sz(total));
    for (std::int64_t k = 0; k < ns; ++k)
        for (std::int64_t i = 0; i < N; ++i) flat[sz(i + N * k)] = scores[sz(i * ns + k)];
    const auto scoreOf = [&flat](std::int64_t m) { return flat[sz(m)]; };
    std::vector<std::int64_t> order(sz(total));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::partial_sort(order.begin(), order.begin() + K, order.end(), [&](std::int64_t a, std::int64_t b) {
        const float sa = scoreOf(a), sb = scoreOf(b);
        return sa > sb || (sa == sb && a < b);
    });

    // An empty slot sorts after every real index, whatever the candidate count.
    constexpr std::int64_t emptySlot = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> slots(sz(C), emptySlot);
    for (std::int64_t j = 0; j < K; ++j)
        if (scoreOf(order[sz(j)]) != negInf) slots[sz(j)] = order[sz(j)];
    std::ranges::sort(slots);

    // Every embedding row is written, so the gathered cache is built without a zero fill; only the
    // predictions of the silence rows stay zero.
    std::vector<float> gathered;
    gathered.reserve(sz(C * D));
    std::vector<float> gatheredPreds(sz(C * ns), 0.0f);
    for (std::int64_t j = 0; j < C; ++j) {
        const std::int64_t m = slots[sz(j)];
        const std::int64_t frame = m == emptySlot ? n : m % N;
        if (frame >= n) {
            gathered.insert(gathered.end(), silenceEmbedding.begin(), silenceEmbedding.begin() + D);
            continue;
        }
        const float* row = embeddings.row(frame, D);
        gathered.insert(gathered.end(), row, row + D);
        std::copy_n(predictions.row(frame, ns), ns, gatheredPreds.begin() + j * ns);
    }
    outEmbeddings.swap(gathered);
    outPredictions.swap(gatheredPreds);
}

}  // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(sz(std::max<std::int64_t>(config.spkcacheLen, 0) * D), 0.0f),
      spkcachePreds(sz(std::max<std::int64_t>(config.spkcacheLen, 0) * ns), 0.0f),
      fifo(sz(std::max<std::int64_t>(config.fifoLen, 0) * D), 0.0f),
      fifoPreds(sz(std::max<std::int64_t>(config.fifoLen, 0) * ns), 0.0f) {}

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const std::int64_t C = config_.spkcacheLen;
    const std::int64_t F = config_.fifoLen;
    const std::int64_t E = config_.chunkEncFrames();
    const std::int64_t h = state.spkcacheLength;
    const std::int64_t A = state.fifoLength;

    // Everything is checked before anything changes, so a refused update leaves the state as it was.
    if (C < 0 || F < 0) throw Nemotron3Error::invalidState("negative FIFO or speaker-cache capacity");
    if (lc < 0 || rc < 0 || E - lc - rc < 0)
        throw Nemotron3Error::invalidState("chunk contexts " + std::to_string(lc) + " and " + std::to_string(rc) +
                                           " do not fit a chunk of " + std::to_string(E) + " frames");
    if (state.spkcache.size() != sz(C * D) || state.spkcachePreds.size() != sz(C * ns) ||
        state.fifo.size() != sz(F * D) || state.fifoPreds.size() != sz(F * ns) || h < 0 || h > C || A < 0 || A > F)
        throw Nemotron3Error::invalidState("the state does not match the configuration");
    if (silenceEmbedding_.size() < sz(D))
        throw Nemotron3Error::invalidState("the silence embedding has " + std::to_string(silenceEmbedding_.size()) +
                                           " values, expected " + std::to_string(D));

    const std::int64_t v = std::clamp<std::int64_t>(chunkEncLength - lc, 0, E - lc - rc);
    const std::int64_t coreStart = h + A + lc;
    if (chunkEmbeddings.size() < sz((lc + v) * D))
        throw Nemotron3Error::inferenceFailed("chunk embeddings hold fewer than " + std::to_string(lc + v) + " rows");
    // The rows read below: the cache and FIFO parts always, the core only when there is one.
    const std::int64_t predictionRows = v > 0 ? coreStart + v : h + A;
    const std::int64_t highResRows = v > 0 ? (coreStart + v) * U : 0;
    if (predictions.size() < sz(predictionRows * ns))
        throw Nemotron3Error::inferenceFailed("speaker predictions hold fewer than " + std::to_string(predictionRows) +
                                              " rows");
    if (highResPredictions.size() < sz(highResRows * ns))
        throw Nemotron3Error::inferenceFailed("high-resolution predictions hold fewer than " +
                                              std::to_string(highResRows) + " rows");

    Nemotron3ChunkResult result;
    const auto highRes = rows(highResPredictions, coreStart * U, v * U, ns);
    result.probabilities.assign(highRes.begin(), highRes.end());
    result.frameCount = v * U;
    result.numSpeakers = ns;

    // The FIFO with the chunk's core appended is read in place: rows [0, A) are FIFO rows, [A, J) core rows.
    const std::int64_t J = A + v;
    std::int64_t P = 0;
    if (v == 0)
        P = A;
    else if (J > F)
        P = std::min(std::max(config_.spkcacheUpdatePeriod, J - F), J);
    const std::int64_t poppedFifo = std::min(P, A);
    const RowSource fifoRows{rows(state.fifo, 0, A, D), rows(chunkEmbeddings, lc, v, D)};
    const RowSource fifoPredRows{rows(predictions, h, A, ns), rows(predictions, coreStart, v, ns)};

    // The cache takes the popped rows before the FIFO moves over them.
    const std::int64_t V = h + P;
    if (V <= C) {
        fifoRows.copyTo(0, P, D, state.spkcache.data() + h * D);
        fifoPredRows.copyTo(0, P, ns, state.spkcachePreds.data() + h * ns);
        state.spkcacheLength = V;
    } else {
        const auto cachePreds =
            state.spkcacheCompressed ? rows(state.spkcachePreds, 0, h, ns) : rows(predictions, 0, h, ns);
        compressRows(config_, silenceEmbedding_,
                     RowSource{rows(state.spkcache, 0, h, D), fifoRows.first.subspan(0, sz(poppedFifo * D)),
                               fifoRows.second.subspan(0, sz((P - poppedFifo) * D))},
                     RowSource{cachePreds, fifoPredRows.first.subspan(0, sz(poppedFifo * ns)),
                               fifoPredRows.second.subspan(0, sz((P - poppedFifo) * ns))},
                     V, state.spkcache, state.spkcachePreds);
        state.spkcacheLength = C;
        state.spkcacheCompressed = true;
    }

    // The kept FIFO rows move to the front, the kept core rows follow them, and only the rows that held
    // data before and hold none now are cleared.
    const std::int64_t kept = J - P;
    if (poppedFifo > 0 && poppedFifo < A)
        std::memmove(state.fifo.data(), state.fifo.data() + poppedFifo * D, sz((A - poppedFifo) * D) * sizeof(float));
    fifoRows.copyTo(std::max(P, A), J - std::max(P, A), D, state.fifo.data() + (A - poppedFifo) * D);
    fifoPredRows.copyTo(P, kept, ns, state.fifoPreds.data());
    if (kept < A) {
        std::fill(state.fifo.begin() + kept * D, state.fifo.begin() + A * D, 0.0f);
        std::fill(state.fifoPreds.begin() + kept * ns, state.fifoPreds.begin() + A * ns, 0.0f);
    }
    state.fifoLength = kept;
    return result;
}

void Nemotron3StateUpdater::compress(std::span<const float> embeddings, std::span<const float> predictions,
                                     std::int64_t n, std::vector<float>& outEmbeddings,
                                     std::vector<float>& outPredictions) const {
    if (n < 0 || embeddings.size() < sz(n * D) || predictions.size() < sz(n * ns))
        throw Nemotron3Error::invalidState("fewer candidate rows than stated");
    if (silenceEmbedding_.size() < sz(D))
        throw Nemotron3Error::invalidState("the silence embedding is shorter than one row");
    compressRows(config_, silenceEmbedding_, RowSource{embeddings.subspan(0, sz(n * D))},
                 RowSource{predictions.subspan(0, sz(n * ns))}, n, outEmbeddings, outPredictions);
}

}  // namespace sonaric
