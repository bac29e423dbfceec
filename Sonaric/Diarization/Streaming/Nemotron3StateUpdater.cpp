#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

    // The FIFO with the chunk's core appended.
    const std::int64_t J = A + v;
    std::vector<float> joined(sz(J * D));
    std::vector<float> joinedPreds(sz(J * ns));
    std::ranges::copy(rows(state.fifo, 0, A, D), joined.begin());
    std::ranges::copy(rows(chunkEmbeddings, lc, v, D), joined.begin() + A * D);
    std::ranges::copy(rows(predictions, h, A, ns), joinedPreds.begin());
    std::ranges::copy(rows(predictions, coreStart, v, ns), joinedPreds.begin() + A * ns);

    std::int64_t P = 0;
    if (v == 0)
        P = A;
    else if (J > F)
        P = std::min(std::max(config_.spkcacheUpdatePeriod, J - F), J);

    std::ranges::fill(state.fifo, 0.0f);
    std::ranges::fill(state.fifoPreds, 0.0f);
    std::ranges::copy(rows(joined, P, J - P, D), state.fifo.begin());
    std::ranges::copy(rows(joinedPreds, P, J - P, ns), state.fifoPreds.begin());
    state.fifoLength = J - P;

    const auto popped = rows(joined, 0, P, D);
    const auto poppedPreds = rows(joinedPreds, 0, P, ns);
    const std::int64_t V = h + P;
    if (V <= C) {
        std::ranges::copy(popped, state.spkcache.begin() + h * D);
        std::ranges::copy(poppedPreds, state.spkcachePreds.begin() + h * ns);
        state.spkcacheLength = V;
        return result;
    }

    std::vector<float> candidates(sz(V * D));
    std::vector<float> candidatePreds(sz(V * ns));
    std::ranges::copy(rows(state.spkcache, 0, h, D), candidates.begin());
    std::ranges::copy(popped, candidates.begin() + h * D);
    std::ranges::copy(state.spkcacheCompressed ? rows(state.spkcachePreds, 0, h, ns) : rows(predictions, 0, h, ns),
                      candidatePreds.begin());
    std::ranges::copy(poppedPreds, candidatePreds.begin() + h * ns);
    compress(candidates, candidatePreds, V, state.spkcache, state.spkcachePreds);
    state.spkcacheLength = C;
    state.spkcacheCompressed = true;
    return result;
}

void Nemotron3StateUpdater::compress(std::span<const float> embeddings, std::span<const float> predictions,
                                     std::int64_t n, std::vector<float>& outEmbeddings,
                                     std::vector<float>& outPredictions) const {
    const std::int64_t C = std::max<std::int64_t>(config_.spkcacheLen, 0);
    const std::int64_t sigma = std::max<std::int64_t>(config_.spkcacheSilFramesPerSpk, 0);
    const float tau = config_.predScoreThreshold;
    if (n < 0 || embeddings.size() < sz(n * D) || predictions.size() < sz(n * ns))
        throw Nemotron3Error::invalidState("fewer candidate rows than stated");
    if (silenceEmbedding_.size() < sz(D))
        throw Nemotron3Error::invalidState("the silence embedding is shorter than one row");

    const float q = static_cast<float>(C / ns - sigma);
    const auto strong = static_cast<std::int64_t>(config_.strongBoostRate * q);
    const auto weak = static_cast<std::int64_t>(config_.weakBoostRate * q);
    const auto minPos = static_cast<std::int64_t>(config_.minPosScoresRate * q);

    // Scores; the silence rows come after the n frames.
    const std::int64_t N = n + sigma;
    std::vector<float> scores(sz(N * ns), posInf);
    std::vector<float> logNot(sz(ns));
    for (std::int64_t i = 0; i < n; ++i) {
        const float* p = predictions.data() + i * ns;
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
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k < ns; ++k)
            if (predictions[sz(i * ns + k)] > 0.5f && scores[sz(i * ns + k)] > 0.0f) ++posCount[sz(k)];
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k < ns; ++k) {
            const float p = predictions[sz(i * ns + k)];
            float& s = scores[sz(i * ns + k)];
            if (!(p > 0.5f))
                s = negInf;
            else if (s <= 0.0f && posCount[sz(k)] >= minPos)
                s = negInf;
        }

    if (config_.scoresBoostLatest > 0.0f && C < n)
        for (std::int64_t i = C; i < n; ++i)
            for (std::int64_t k = 0; k < ns; ++k) {
                float& s = scores[sz(i * ns + k)];
                if (std::isfinite(s)) s += config_.scoresBoostLatest;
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

    outEmbeddings.assign(sz(C * D), 0.0f);
    outPredictions.assign(sz(C * ns), 0.0f);
    for (std::int64_t j = 0; j < C; ++j) {
        const std::int64_t m = slots[sz(j)];
        const std::int64_t frame = m == emptySlot ? n : m % N;
        if (frame >= n) {
            std::copy_n(silenceEmbedding_.begin(), D, outEmbeddings.begin() + j * D);
            continue;
        }
        std::ranges::copy(rows(embeddings, frame, 1, D), outEmbeddings.begin() + j * D);
        std::ranges::copy(rows(predictions, frame, 1, ns), outPredictions.begin() + j * ns);
    }
}

}  // namespace sonaric
