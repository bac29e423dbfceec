/*
 * Exercises the Sortformer streaming state updater: `streamingUpdate` splits one run's predictions
 * into confirmed and tentative parts, moves frames from the FIFO into the speaker cache when the
 * FIFO overflows, and keeps a running mean of silent frames, while `compressSpeakerCache` trims an
 * overfull cache. Helpers build embedding frames and predictions whose values encode their own
 * frame index, so the test can tell where each frame went after an update. `referenceCompress`
 * restates compression with plain stable sorts, and a randomised test checks the updater against
 * it. The error tests check that a refused update leaves `fifo` and `fifoLength` as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerStateUpdater.hpp"

using namespace sonaric;

namespace {

// Flat buffers are row-major: predictions hold N values per frame and embeddings hold D values per
// frame, so frame f starts at f * N or f * D.
constexpr std::int64_t N = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr float inf = std::numeric_limits<float>::infinity();

// Frame f of the result carries the value base + f in every dimension.
std::vector<float> frames(std::int64_t count, float base) {
    std::vector<float> values(static_cast<std::size_t>(count * D));
    // For example, frames(2, 100) yields D copies of 100 followed by D copies of 101.
    for (std::int64_t f = 0; f < count; ++f) std::fill_n(values.begin() + f * D, D, base + static_cast<float>(f));
    return values;
}

// Frame f, speaker k: base + f + k / 10 (distinct, recognisable, probabilities above 1 do no harm here).
std::vector<float> predictions(std::int64_t count, float base) {
    std::vector<float> values(static_cast<std::size_t>(count * N));
    for (std::int64_t f = 0; f < count; ++f)
        for (std::int64_t k = 0; k < N; ++k)
            values[static_cast<std::size_t>(f * N + k)] = base + static_cast<float>(f) + static_cast<float>(k) / 10.0f;
    return values;
}

// The bounds are element indices, not frame indices, so callers multiply frame numbers by N
// themselves.
std::vector<float> part(const std::vector<float>& values, std::int64_t from, std::int64_t to) {
    return {values.begin() + from, values.begin() + to};
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With a budget of 1, the default rates truncate in `referenceCompress` to 0 strong-bonus frames
// (0.75), 1 weak-bonus frame (1.5) and a minimum of 0 positives (0.5).
SortformerConfig smallCache(float strong = 0.75f, float weak = 1.5f, float minimum = 0.5f) {
    // spkcacheLen 16 with 3 silence slots per speaker: a budget of one frame per speaker.
    return SortformerConfig(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 7, 40, 16, 31, 0.2f, 3,
                            0.25f, 0.05f, strong, weak, minimum, false);
}

// The first value of an embedding frame identifies which frame it was.
std::vector<float> frameTags(const std::vector<float>& embeddings) {
    std::vector<float> tags;
    // Stepping by D reads the first value of each frame, which `frames` and `cacheState` set to
    // the frame's tag.
    for (std::size_t i = 0; i < embeddings.size(); i += D) tags.push_back(embeddings[i]);
    return tags;
}

// A straightforward compression: full stable sorts everywhere, the cache's own 99999 marker.
void referenceCompress(const SortformerConfig& c, SortformerStreamingState& s) {
    const std::int64_t n = s.spkcacheLength, L = c.spkcacheLen, Z = c.spkcacheSilFramesPerSpk;
    // `P` is a copy, so the cache buffers written at the end cannot change the scores;
    // `spkcachePreds` must already hold a value.
    const std::vector<float> P = *s.spkcachePreds;
    // `L / N` is integer division and is done before the conversion to float.
    const float budget = static_cast<float>(L / N - Z);
    // The casts truncate toward zero, so a rate of 1.5 with budget 1 gives one bonus frame.
    const auto strong = static_cast<std::int64_t>(c.strongBoostRate * budget);
    const auto weak = static_cast<std::int64_t>(c.weakBoostRate * budget);
    const auto minimum = static_cast<std::int64_t>(c.minPosScoresRate * budget);
    const float t = c.predScoreThreshold;
    // The Z extra rows past n stand for the silence placeholders that are set to +inf further
    // down.
    std::vector<float> score(static_cast<std::size_t>((n + Z) * N));
    std::vector<std::int64_t> positives(N, 0);
    for (std::int64_t f = 0; f < n; ++f) {
        float rowSum = 0.0f;
        // Each probability is clamped to [0, 1 - t], so the term is the log of a value of at least
        // t and log1p never reaches -1.
        for (std::int64_t j = 0; j < N; ++j) rowSum += std::log1p(-std::min(std::max(P[f * N + j], 0.0f), 1.0f - t));
        for (std::int64_t k = 0; k < N; ++k) {
            const float p = P[f * N + k];
            // The speaker's own term in `rowSum` cancels the subtracted log1p, leaving log(max(p,
            // t)) + ln 2 plus the log(1 - p) terms of the other speakers. For p = 0.9 with the
            // other speakers at 0, that is about -0.105 + 0.693 = 0.588.
            score[f * N + k] =
                ((std::log(std::max(p, t)) - std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t))) + 0.6931472f) + rowSum;
            // `positives` counts, per speaker, the frames that are both above 0.5 and scored
            // positive; it decides whether non-positive scores get dropped.
            if (p > 0.5f && score[f * N + k] > 0.0f) ++positives[k];
        }
    }
    for (std::int64_t f = 0; f < n; ++f)
        for (std::int64_t k = 0; k < N; ++k) {
            // Frames at or below 0.5 are never kept for a speaker. A non-positive score is dropped
            // only once that speaker has reached the minimum number of positives, which with a
            // minimum of 0 means always.
            if (P[f * N + k] <= 0.5f)
                score[f * N + k] = -inf;
            else if (score[f * N + k] <= 0.0f && positives[k] >= minimum)
                score[f * N + k] = -inf;
        }
    // Frames from index L onward are the newest part of the overfull cache, and they get the
    // latest-frame boost.
    for (std::int64_t f = L; f < n; ++f)
        for (std::int64_t k = 0; k < N; ++k) score[f * N + k] += c.scoresBoostLatest;
    // `bonus` adds `amount` to each speaker's top `count` frames that are still eligible.
    // `stable_sort` hands the bonus to the earlier frame when scores tie.
    const auto bonus = [&](std::int64_t count, float amount) {
        for (std::int64_t k = 0; k < N; ++k) {
            std::vector<std::int64_t> order;
            for (std::int64_t f = 0; f < n; ++f)
                if (score[f * N + k] != -inf) order.push_back(f);
            std::stable_sort(order.begin(), order.end(),
                             [&](std::int64_t a, std::int64_t b) { return score[a * N + k] > score[b * N + k]; });
            for (std::int64_t i = 0; i < std::min<std::int64_t>(count, static_cast<std::int64_t>(order.size())); ++i)
                score[order[i] * N + k] += amount;
        }
    };
    // The strong bonus (ln 4) is applied before the weak one (ln 2), so the weak ranking already
    // sees the boosted scores.
    if (strong >= 1) bonus(strong, 1.3862944f);
    if (weak >= 1) bonus(weak, 0.6931472f);
    const std::int64_t np = n + Z;
    // Silence rows score +inf, so all Z * N placeholders are chosen first. With L = 16, Z = 3 and
    // four speakers, 12 slots go to silence and 4 remain.
    for (std::int64_t f = n; f < np; ++f)
        for (std::int64_t k = 0; k < N; ++k) score[f * N + k] = inf;
    std::vector<std::int64_t> flat(static_cast<std::size_t>(np * N));
    std::iota(flat.begin(), flat.end(), 0);
    // Flat index i stands for speaker i / np and frame i % np. Because the sort is stable over
    // ascending indices, equal scores favour the lower speaker and then the earlier frame.
    const auto value = [&](std::int64_t i) { return score[(i % np) * N + i / np]; };
    std::stable_sort(flat.begin(), flat.end(), [&](std::int64_t a, std::int64_t b) { return value(a) > value(b); });
    // The number of selected entries never exceeds L, which is also the length of the result.
    const std::int64_t K = std::min(np * N, L);
    std::vector<std::int64_t> slots(static_cast<std::size_t>(L), SortformerConfig::maxIndex);
    // A selected entry that was excluded (-inf) becomes a marker slot, and so does every slot that
    // `K` leaves unfilled.
    for (std::int64_t j = 0; j < K; ++j) slots[j] = value(flat[j]) == -inf ? SortformerConfig::maxIndex : flat[j];
    // Sorting the indices restores speaker-major, then frame, order, so each speaker's silence
    // rows (frames n..np-1) follow its kept frames.
    std::sort(slots.begin(), slots.end());
    std::vector<float> cache, preds;
    for (std::int64_t slot : slots) {
        // Markers and rows at or past n both become the silence mean with all-zero predictions.
        const std::int64_t f = slot == SortformerConfig::maxIndex ? n : slot % np;
        if (f >= n) {
            cache.insert(cache.end(), s.meanSilenceEmbedding.begin(), s.meanSilenceEmbedding.end());
            preds.insert(preds.end(), N, 0.0f);
        } else {
            cache.insert(cache.end(), s.spkcache.begin() + f * D, s.spkcache.begin() + (f + 1) * D);
            preds.insert(preds.end(), P.begin() + f * N, P.begin() + (f + 1) * N);
        }
    }
    s.spkcache = cache;
    s.spkcachePreds = preds;
    s.spkcacheLength = L;
}

// A cache of n frames (frame f tagged f) with the given predictions and a silence mean tagged -1.
SortformerStreamingState cacheState(const SortformerConfig& config, std::vector<float> preds) {
    // The cache length follows from the prediction count, and embedding frame f is tagged f.
    SortformerStreamingState state(config);
    state.spkcacheLength = static_cast<std::int64_t>(preds.size()) / N;
    state.spkcache = frames(state.spkcacheLength, 0.0f);
    state.spkcachePreds = std::move(preds);
    // A silence mean tagged -1 makes every silence slot show up as -1 in `frameTags`.
    std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -1.0f);
    return state;
}

}  // namespace

TEST(SortformerStateUpdate, FreshStateAndFirstChunk) {
    const SortformerConfig config = SortformerConfig::fastV2();
    SortformerStreamingState state(config);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 0.0f));
    EXPECT_GE(state.spkcache.capacity(), static_cast<std::size_t>((188 + 31) * D));
    EXPECT_GE(state.fifo.capacity(), static_cast<std::size_t>((40 + 6) * D));
    EXPECT_FALSE(state.fifoPreds.has_value());

    // With both the FIFO and the cache empty, the predictions start at the chunk: a left context
    // of 0 and a right context of 7 leave 6 confirmed frames and 7 tentative ones.
    const std::vector<float> chunk = frames(13, 100.0f);
    const std::vector<float> preds = predictions(13, 0.0f);
    const StreamingUpdateResult result = SortformerStateUpdater(config).streamingUpdate(state, chunk, preds, 0, 7);
    EXPECT_EQ(result.confirmed, part(preds, 0, 24));
    EXPECT_EQ(result.tentative, part(preds, 24, 52));
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo, frames(6, 100.0f));
    ASSERT_TRUE(state.fifoPreds.has_value());
    EXPECT_EQ(*state.fifoPreds, part(preds, 0, 24));
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());

    EXPECT_EQ(StreamingUpdateResult(std::vector<float>(28), {}, 4).confirmedFrameCount(), 7);
}

TEST(SortformerStateUpdate, OverflowMovesAtLeastTheUpdatePeriodAndRefreshesFifoPredictions) {
    const SortformerConfig config = SortformerConfig::fastV2();
    SortformerStreamingState state(config);
    // In the prediction layout the empty cache comes first, then FIFO frames 0-35, then the chunk:
    // left context frame 36, core frames 37-42 and tentative frames 43-49.
    state.fifo = frames(36, 0.0f);
    state.fifoLength = 36;
    state.fifoPreds = std::vector<float>(36 * N, 0.9f);  // stale: the run's view replaces it
    const std::vector<float> chunk = frames(14, 100.0f);
    const std::vector<float> preds = predictions(36 + 14, 0.0f);

    const auto result = SortformerStateUpdater(config).streamingUpdate(state, chunk, preds, 1, 7);
    EXPECT_EQ(result.confirmed, part(preds, 37 * N, 43 * N));
    EXPECT_EQ(result.tentative, part(preds, 43 * N, 50 * N));
    // FIFO plus core makes 36 + 6 = 42 frames, yet 31 frames move to the cache, not just the 2
    // past 40.
    EXPECT_EQ(state.spkcacheLength, 31);  // not 2
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcache, frames(31, 0.0f));
    // What remains is old frames 31-35 followed by the chunk's core frames, which start after the
    // single left-context frame, so their tags run from 101.
    EXPECT_EQ(state.fifo, concat(frames(5, 31.0f), frames(6, 101.0f)));
    EXPECT_EQ(*state.fifoPreds, concat(part(preds, 31 * N, 36 * N), result.confirmed));
    // The cache was empty before the move and is not compressed, so no cache predictions are kept
    // yet.
    EXPECT_FALSE(state.spkcachePreds.has_value());
    // Predictions 0.. per frame sum above the threshold: nothing was silent.
    EXPECT_EQ(state.silenceFrameCount, 0);
}

TEST(SortformerStateUpdate, FirstCacheOverflowTakesTheRunsCachePredictionsThenCompresses) {
    const SortformerConfig config = SortformerConfig::fastV2();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    SortformerStreamingState state(config);
    state.spkcache = frames(180, 0.0f);
    state.spkcacheLength = 180;
    state.fifo = frames(40, 1000.0f);
    state.fifoLength = 40;
    const std::vector<float> chunk = frames(14, 2000.0f);
    std::vector<float> preds(static_cast<std::size_t>((180 + 40 + 14) * N));
    for (float& p : preds) p = probability(random);
    // Speaker 0 is fixed at 0.9 for every FIFO and chunk frame, so the frames that leave the FIFO
    // are never counted as silence.
    for (std::size_t i = 180 * N; i < preds.size(); i += N) preds[i] = 0.9f;  // no silence leaves the FIFO

    SortformerStreamingState expected = state;
    SortformerStateUpdater updater(config);
    updater.streamingUpdate(state, chunk, preds, 1, 7);

    // The expected state is built by hand: the first 31 FIFO frames are appended to the 180-frame
    // cache along with their predictions, and the result is compressed with the same updater.
    expected.spkcache = concat(expected.spkcache, frames(31, 1000.0f));
    expected.spkcacheLength = 211;
    expected.spkcachePreds = concat(part(preds, 0, 180 * N), part(preds, 180 * N, 211 * N));
    updater.compressSpeakerCache(expected);
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), static_cast<std::size_t>(188 * D));
    EXPECT_EQ(state.spkcache, expected.spkcache);
    EXPECT_EQ(state.spkcachePreds, expected.spkcachePreds);
    // 40 FIFO frames plus 6 core frames minus the 31 moved leaves 15.
    EXPECT_EQ(state.fifoLength, 15);
    EXPECT_EQ(state.silenceFrameCount, 0);
}

TEST(SortformerStateUpdate, SilenceIsAStrictlySmallerSumAndARunningMean) {
    const SortformerConfig config = SortformerConfig::fastV2();
    SortformerStreamingState state(config);
    state.fifo = concat(frames(2, 10.0f), frames(34, 50.0f));  // frames tagged 10, 11, then 50...
    state.fifoLength = 36;
    std::vector<float> preds(static_cast<std::size_t>((36 + 14) * N), 0.9f);
    // The sums are 0.1, 0.2 and 0.05. Only a sum strictly below the threshold counts as silence,
    // so frame 1 does not count.
    preds[0 * N] = 0.1f, preds[0 * N + 1] = 0.0f, preds[0 * N + 2] = 0.0f, preds[0 * N + 3] = 0.0f;   // silent
    preds[1 * N] = 0.2f, preds[1 * N + 1] = 0.0f, preds[1 * N + 2] = 0.0f, preds[1 * N + 3] = 0.0f;   // at threshold
    preds[2 * N] = 0.0f, preds[2 * N + 1] = 0.05f, preds[2 * N + 2] = 0.0f, preds[2 * N + 3] = 0.0f;  // silent
    SortformerStateUpdater(config).streamingUpdate(state, frames(14, 100.0f), preds, 1, 7);
    EXPECT_EQ(state.silenceFrameCount, 2);
    // The mean of frame 0 (tag 10) and frame 2 (tag 50): (10 x 1 + 50) / 2.
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 30.0f));
}

TEST(SortformerStateUpdate, ShortInputsAreRefused) {
    const SortformerConfig config = SortformerConfig::fastV2();
    SortformerStateUpdater updater(config);
    SortformerStreamingState base(config);
    base.fifo = frames(3, 0.0f);
    base.fifoLength = 3;
    base.fifoPreds = std::vector<float>(3 * N, 0.7f);
    struct Row {
        const char* name;
        std::int64_t chunkFrames, predFrames, left, right;
        SortformerError expected;
        bool fifoPredsReplaced;
    };
    // Each message compares the number of values needed against the number available. For the
    // first row, three FIFO frames need 12 prediction values but only 8 are given.
    const Row rows[] = {
        {"fifo", 14, 2, 1, 7,
         SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: 12 > 8"),
         false},
        {"chunk core", 14, 9, 1, 7,
         SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: 40 > 36"),
         true},
        {"tentative", 14, 16, 1, 7,
         SortformerError::insufficientPredsLength(
             "Not enough predictions for tentative predictions in streaming update: 68 > 64"),
         true},
        {"contexts beyond the chunk", 7, 20, 1, 7,
         SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: 4096 > 3584"),
         true},
        {"negative context", 7, 20, -1, 2,
         SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: 1024 > 3584"),
         true},
    };
    // Every case starts from a copy of `base`, so one row's partial work cannot leak into the
    // next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SortformerStreamingState state = base;
        const std::vector<float> preds = predictions(row.predFrames, 0.0f);
        try {
            updater.streamingUpdate(state, frames(row.chunkFrames, 0.0f), preds, row.left, row.right);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error, row.expected) << error.describing();
        }
        EXPECT_EQ(state.fifo, base.fifo);
        EXPECT_EQ(state.fifoLength, 3);
        // Once the FIFO prediction check passes, `fifoPreds` has already been taken from the run
        // before a later check fails. When that first check fails, it keeps its old value.
        EXPECT_EQ(*state.fifoPreds, row.fifoPredsReplaced ? part(preds, 0, 3 * N) : *base.fifoPreds);
    }

    SortformerStreamingState cleaned(config);
    // After `cleanup` the silence mean is empty, and an update must then throw instead of using
    // it.
    cleaned.cleanup();
    EXPECT_TRUE(cleaned.meanSilenceEmbedding.empty());
    EXPECT_THROW(updater.streamingUpdate(cleaned, frames(14, 0.0f), predictions(14, 0.0f), 1, 7), SortformerError);
}

TEST(SortformerCacheCompression, GroupsBySpeakerKeepsEarlierFrameOnTiesAndFillsWithSilence) {
    const SortformerConfig config = smallCache(0.75f, 1.5f, 0.5f);  // strong 0, weak 1, minimum 0
    // 17 frames; speaker 0 is equally sure in frames 0 to 4, speaker 2 in frame 9 only.
    std::vector<float> preds(17 * N, 0.0f);
    // The equal scores on frames 0-4 make the tie rule decide which of speaker 0's frames fill its
    // slots.
    for (int f = 0; f < 5; ++f) preds[f * N + 0] = 0.9f;
    preds[9 * N + 2] = 0.9f;
    SortformerStreamingState state = cacheState(config, preds);
    SortformerStateUpdater(config).compressSpeakerCache(state);

    ASSERT_EQ(state.spkcacheLength, 16);
    // 12 silence slots leave 4: speaker 0's weak bonus goes to frame 0, then frames 1 and 2 beat 3 and 4
    // by their earlier position, and speaker 2's frame 9 is kept.
    const std::vector<float> expected = {0, 1, 2, -1, -1, -1, -1, -1, -1, 9, -1, -1, -1, -1, -1, -1};
    // In order: speaker 0 keeps frames 0-2 plus 3 silence slots, speaker 1 has 3 silence slots,
    // speaker 2 keeps frame 9 plus 3 silence slots, and speaker 3 has 3 silence slots, 16 in all.
    EXPECT_EQ(frameTags(state.spkcache), expected);
    EXPECT_EQ(state.spkcachePreds->size(), 16u * N);
    EXPECT_EQ((*state.spkcachePreds)[0], 0.9f);
    EXPECT_EQ((*state.spkcachePreds)[9 * N + 2], 0.9f);
    EXPECT_EQ((*state.spkcachePreds)[3 * N], 0.0f);

    // No speaker active anywhere: every slot holds the silence mean and zero predictions.
    SortformerStreamingState silent = cacheState(config, std::vector<float>(17 * N, 0.1f));
    SortformerStateUpdater(config).compressSpeakerCache(silent);
    EXPECT_EQ(frameTags(silent.spkcache), std::vector<float>(16, -1.0f));
    EXPECT_EQ(*silent.spkcachePreds, std::vector<float>(16 * N, 0.0f));
}

TEST(SortformerCacheCompression, MatchesAFullSortReferenceOnRandomInputs) {
    std::mt19937 random(2024);
    const SortformerConfig configs[] = {SortformerConfig::fastV2(), smallCache(), smallCache(2.0f, 3.0f, 1.0f),
                                        smallCache(0.0f, 0.0f, 0.0f)};
    // Coarse probabilities make equal scores (and the tie rules) common; fine ones cover the rest.
    const float coarse[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.6f, 0.75f, 0.9f, 1.0f};
    for (int trial = 0; trial < 40; ++trial) {
        // The trials cycle through the four configurations, covering every combination of bonus
        // and minimum that is exercised here, including all zero.
        const SortformerConfig& config = configs[trial % 4];
        SCOPED_TRACE(trial);
        // `random() % 31` adds 0 to 30, so every cache is between 1 and 31 frames over
        // `spkcacheLen` and always needs compressing.
        const std::int64_t n = config.spkcacheLen + 1 + static_cast<std::int64_t>(random() % 31);
        std::vector<float> preds(static_cast<std::size_t>(n * N));
        for (float& p : preds)
            p = trial % 2 ? coarse[random() % 8] : std::uniform_real_distribution<float>(-0.1f, 1.1f)(random);
        SortformerStreamingState actual = cacheState(config, preds);
        SortformerStreamingState expected = actual;
        SortformerStateUpdater(config).compressSpeakerCache(actual);
        referenceCompress(config, expected);
        EXPECT_EQ(actual.spkcacheLength, config.spkcacheLen);
        EXPECT_EQ(frameTags(actual.spkcache), frameTags(expected.spkcache));
        EXPECT_EQ(actual.spkcache, expected.spkcache);
        EXPECT_EQ(actual.spkcachePreds, expected.spkcachePreds);
    }
}

TEST(SortformerStateUpdate, SigmoidOfEmptyAndOfValues) {
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
    const std::vector<float> values = {0.0f, 100.0f, -100.0f};
    const auto result = SortformerStateUpdater::applySigmoid(values);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], 0.5f);
    // In float, the sigmoid of 100 rounds to exactly 1, while the sigmoid of -100 is only checked
    // to be tiny.
    EXPECT_EQ(result[1], 1.0f);
    EXPECT_NEAR(result[2], 0.0f, 1e-30f);
}
