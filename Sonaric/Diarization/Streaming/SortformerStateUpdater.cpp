#include "Sonaric/Diarization/Streaming/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Sonaric/Diarization/Streaming/SortformerError.hpp"

namespace sonaric {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float ln4 = 1.3862944f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float positiveInfinity = std::numeric_limits<float>::infinity();
// Disabled slots sort after every real candidate. The cache's own marker (maxIndex, 99999) would collide
// with real flat indices once speakers x frames reach it, so a value no index can take stands in for it.
constexpr std::int64_t disabledSlot = std::numeric_limits<std::int64_t>::max();

// Rate x budget toward zero; a count below one (or not a number) is none, and a huge one is capped by the
// callers' min(n, count).
std::int64_t countOf(float value) {
    if (!(value >= 1.0f)) return 0;
    if (value >= 4.0e18f) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

std::span<const float> slice(std::span<const float> values, std::int64_t from, std::int64_t to) {
    return values.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

void append(std::vector<float>& target, std::span<const float> values) {
    target.insert(target.end(), values.begin(), values.end());
}

void removeFront(std::vector<float>& values, std::int64_t count) {
    const auto n = std::min<std::size_t>(values.size(), static_cast<std::size_t>(count));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
}

// A score with the index that ranks it among equals: the frame for a speaker's best frames, the flat
// index for the cache selection. The better of two is the higher score, then the smaller index.
struct Ranked {
    float score;
    std::int64_t index;
};

// A function object rather than a function pointer, so that the sorts inline it.
struct RanksHigher {
    bool operator()(const Ranked& a, const Ranked& b) const noexcept {
        return a.score > b.score || (a.score == b.score && a.index < b.index);
    }
};

// Moves the best `count` entries (RanksHigher) to the front of `entries`, in rank order, and returns how
// many there are.
std::size_t takeBest(std::vector<Ranked>& entries, std::int64_t count) {
    const auto take =
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(entries.size())));
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(take), entries.end(),
                      RanksHigher{});
    return take;
}

// Gives the best `count` frames of speaker k (not -inf) `bonus`, using `ranked` as scratch.
void addTopFrameBonus(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t k,
                      std::int64_t count, float bonus, std::vector<Ranked>& ranked) {
    ranked.clear();
    for (std::int64_t f = 0; f < frames; ++f) {
        const float score = scores[static_cast<std::size_t>(f * speakers + k)];
        if (score != negativeInfinity) ranked.push_back({score, f});
    }
    const std::size_t take = takeBest(ranked, count);
    for (std::size_t i = 0; i < take; ++i) scores[static_cast<std::size_t>(ranked[i].index * speakers + k)] += bonus;
}

std::string text(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    const auto dims = SortformerConfig::preEncoderDims;
    spkcache.reserve(
        static_cast<std::size_t>(std::max<std::int64_t>(0, config.spkcacheLen + config.spkcacheUpdatePeriod) * dims));
    fifo.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, config.fifoLen + config.chunkLen) * dims));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t S = state.spkcacheLength;
    const std::int64_t F = state.fifoLength;
    const auto predCount = static_cast<std::int64_t>(preds.size());
    const auto chunkCount = static_cast<std::int64_t>(chunk.size());

    // A state whose arrays disagree with its lengths (a cleaned one, for instance) would be read past its
    // end below.
    if (S < 0 || F < 0 || static_cast<std::int64_t>(state.spkcache.size()) != S * D ||
        static_cast<std::int64_t>(state.fifo.size()) != F * D ||
        static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) != D ||
        (state.spkcachePreds && static_cast<std::int64_t>(state.spkcachePreds->size()) != S * N))
        throw SortformerError::invalidState("Streaming state does not match its lengths");

    // 1. The model's fresh view of the FIFO frames replaces the stored one.
    if (F > 0) {
        const std::int64_t p1 = S * N;
        const std::int64_t p2 = (S + F) * N;
        if (predCount < p2)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for FIFO in streaming update: " + text(p2) + " > " + text(predCount));
        const auto view = slice(preds, p1, p2);
        state.fifoPreds = std::vector<float>(view.begin(), view.end());
    }

    // 2. The chunk's core.
    const std::int64_t T = chunkCount / D;
    if (leftContext < 0 || rightContext < 0 || leftContext + rightContext > T)
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " +
            text((std::max<std::int64_t>(0, leftContext) + std::max<std::int64_t>(0, rightContext)) * D) + " > " +
            text(chunkCount));
    const std::int64_t core = T - leftContext - rightContext;
    if (chunkCount < (leftContext + core) * D)
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       text((leftContext + core) * D) + " > " + text(chunkCount));
    const auto coreEmbeddings = slice(chunk, leftContext * D, (leftContext + core) * D);

    // 3. Confirmed and tentative predictions.
    const std::int64_t b0 = S + F + leftContext;
    const std::int64_t a = b0 * N;
    const std::int64_t b = (b0 + core) * N;
    const std::int64_t c = (b0 + core + rightContext) * N;
    if (predCount < c) {
        if (predCount >= b)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " + text(c) + " > " +
                text(predCount));
        throw SortformerError::insufficientPredsLength(
            "Not enough predictions for chunk in streaming update: " + text(b) + " > " + text(predCount));
    }
    const auto confirmed = slice(preds, a, b);
    const auto tentative = slice(preds, b, c);

    // 4. Push the core.
    append(state.fifo, coreEmbeddings);
    state.fifoLength = F + core;
    if (state.fifoPreds)
        append(*state.fifoPreds, confirmed);
    else
        state.fifoPreds = std::vector<float>(confirmed.begin(), confirmed.end());

    // 5. FIFO overflow: at least spkcacheUpdatePeriod frames move into the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        const std::int64_t pop =
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        std::vector<float>& fifoPreds = *state.fifoPreds;
        const auto poppedPredCount = std::min<std::int64_t>(pop * N, static_cast<std::int64_t>(fifoPreds.size()));
        const std::vector<float> poppedPreds(fifoPreds.begin(), fifoPreds.begin() + poppedPredCount);
        const std::span<const float> poppedEmbeddings(state.fifo.data(), static_cast<std::size_t>(pop * D));

        updateSilenceMean(state, poppedEmbeddings, poppedPreds, pop);
        append(state.spkcache, poppedEmbeddings);
        removeFront(state.fifo, pop * D);
        removeFront(fifoPreds, pop * N);
        state.fifoLength -= pop;
        state.spkcacheLength += pop;
        if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The run's predictions for the cache frames it saw, then those of the frames just moved.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + S * N);
                append(cachePreds, poppedPreds);
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpeakerCache(state);
        }
    }

    return StreamingUpdateResult(std::vector<float>(confirmed.begin(), confirmed.end()),
                                 std::vector<float>(tentative.begin(), tentative.end()), N);
}

void SortformerStateUpdater::updateSilenceMean(SortformerStreamingState& state, std::span<const float> embeddings,
                                               std::span<const float> preds, std::int64_t frames) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const auto predCount = static_cast<std::int64_t>(preds.size());
    const auto embeddingCount = static_cast<std::int64_t>(embeddings.size());
    std::vector<float>& mean = state.meanSilenceEmbedding;
    for (std::int64_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::int64_t k = 0; k < N && i * N + k < predCount; ++k) sum += preds[static_cast<std::size_t>(i * N + k)];
        if (!(config_.silenceThreshold > sum)) continue;
        const auto count = static_cast<float>(state.silenceFrameCount);
        const std::int64_t available = std::min(D, embeddingCount - i * D);
        for (std::int64_t j = 0; j < available && j < static_cast<std::int64_t>(mean.size()); ++j) {
            const auto jj = static_cast<std::size_t>(j);
            mean[jj] = (mean[jj] * count + embeddings[static_cast<std::size_t>(i * D + j)]) / (count + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t n = state.spkcacheLength;
    const std::int64_t L = config_.spkcacheLen;
    const std::int64_t Z = std::max<std::int64_t>(0, config_.spkcacheSilFramesPerSpk);
    if (!state.spkcachePreds || static_cast<std::int64_t>(state.spkcachePreds->size()) != n * N ||
        static_cast<std::int64_t>(state.spkcache.size()) != n * D || L < 0 ||
        static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) != D)
        throw SortformerError::invalidState("Speaker cache does not match its length");
    const std::vector<float>& P = *state.spkcachePreds;

    // 1. Per-speaker budget.
    const auto budget = static_cast<float>(L / N - Z);
    const std::int64_t strongCount = countOf(config_.strongBoostRate * budget);
    const std::int64_t weakCount = countOf(config_.weakBoostRate * budget);
    const std::int64_t positiveMinimum = countOf(config_.minPosScoresRate * budget);

    // 2. Scores. t caps the certainty a single probability can contribute either way.
    const float t = config_.predScoreThreshold;
    const float upper = 1.0f - t;
    std::vector<float> scores(static_cast<std::size_t>((n + Z) * N));
    std::vector<std::int64_t> positiveCounts(static_cast<std::size_t>(N), 0);
    float logAbsent[N];
    for (std::int64_t f = 0; f < n; ++f) {
        const float* p = P.data() + f * N;
        float rowSum = 0.0f;
        for (std::int64_t j = 0; j < N; ++j) {
            logAbsent[j] = std::log1p(-std::min(std::max(p[j], 0.0f), upper));
            rowSum += logAbsent[j];
        }
        for (std::int64_t k = 0; k < N; ++k) {
            const float score = ((std::log(std::max(p[k], t)) - logAbsent[k]) + ln2) + rowSum;
            scores[static_cast<std::size_t>(f * N + k)] = score;
            // 3. Positive counts.
            if (p[k] > 0.5f && score > 0.0f) ++positiveCounts[static_cast<std::size_t>(k)];
        }
    }
    // 4. Masking. A NaN (from a NaN probability) is treated as no candidate, which also keeps the orderings
    // below strict.
    for (std::int64_t f = 0; f < n; ++f)
        for (std::int64_t k = 0; k < N; ++k) {
            float& score = scores[static_cast<std::size_t>(f * N + k)];
            if (!(P[static_cast<std::size_t>(f * N + k)] > 0.5f) || std::isnan(score))
                score = negativeInfinity;
            else if (score <= 0.0f && positiveCounts[static_cast<std::size_t>(k)] >= positiveMinimum)
                score = negativeInfinity;
        }
    // 5. The frames just moved in.
    for (std::int64_t f = std::max<std::int64_t>(0, L); f < n; ++f)
        for (std::int64_t k = 0; k < N; ++k) scores[static_cast<std::size_t>(f * N + k)] += config_.scoresBoostLatest;
    // 6. Top-frame bonuses: strong first, then weak on the boosted scores.
    std::vector<Ranked> ranked;
    ranked.reserve(static_cast<std::size_t>((n + Z) * N));
    if (n > 0) {
        if (strongCount >= 1)
            for (std::int64_t k = 0; k < N; ++k)
                addTopFrameBonus(scores, n, N, k, std::min(n, strongCount), ln4, ranked);
        if (weakCount >= 1)
            for (std::int64_t k = 0; k < N; ++k) addTopFrameBonus(scores, n, N, k, std::min(n, weakCount), ln2, ranked);
    }
    // 7. Silence slots.
    const std::int64_t nPrime = n + Z;
    std::fill(scores.begin() + n * N, scores.end(), positiveInfinity);

    // 8. Selection over speaker-major flat indices k x n' + f; the smaller index wins between equals. A
    // kept candidate of -inf would only become an empty slot, so those are left out from the start.
    const std::int64_t K = std::min(nPrime * N, std::max<std::int64_t>(0, L));
    ranked.clear();
    for (std::int64_t k = 0; k < N; ++k)
        for (std::int64_t f = 0; f < nPrime; ++f) {
            const float score = scores[static_cast<std::size_t>(f * N + k)];
            if (score != negativeInfinity) ranked.push_back({score, k * nPrime + f});
        }
    const std::size_t kept = takeBest(ranked, K);

    // 9. Slot list, ascending: speaker by speaker, frames in time order, silence slots, then empty slots.
    std::vector<std::int64_t> slots(static_cast<std::size_t>(std::max<std::int64_t>(0, L)), disabledSlot);
    for (std::size_t j = 0; j < kept; ++j) slots[j] = ranked[j].index;
    std::sort(slots.begin(), slots.end());

    // 10. The new cache: a disabled slot holds the silence mean with zero predictions.
    // Reserved as the state's own storage is, so that later appends still do not reallocate.
    std::vector<float> cache;
    cache.reserve(static_cast<std::size_t>(std::max<std::int64_t>(L, L + config_.spkcacheUpdatePeriod) * D));
    std::vector<float> cachePreds;
    cachePreds.reserve(static_cast<std::size_t>(L * N));
    for (const std::int64_t slot : slots) {
        const std::int64_t f = slot == disabledSlot ? -1 : slot % nPrime;
        if (f < 0 || f >= n) {
            append(cache, state.meanSilenceEmbedding);
            cachePreds.insert(cachePreds.end(), static_cast<std::size_t>(N), 0.0f);
        } else {
            append(cache, std::span<const float>(state.spkcache.data() + f * D, static_cast<std::size_t>(D)));
            append(cachePreds, std::span<const float>(P.data() + f * N, static_cast<std::size_t>(N)));
        }
    }
    state.spkcache.swap(cache);
    state.spkcachePreds = std::move(cachePreds);
    state.spkcacheLength = L;
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) result[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return result;
}

}  // namespace sonaric
