/*
 * Checks the Nemotron 3 streaming state updater using synthetic model outputs whose values name
 * their source, so each cache and FIFO row can be traced back to the chunk and row it came from.
 * Tests run chunks through update, which appends each chunk's core rows to the FIFO, moves FIFO
 * rows into the speaker cache when the FIFO overflows, and compresses the cache when it overflows.
 * Compression is also driven directly and compared against a plain full-sort reference on random
 * inputs. The error tests require that a refused update leaves the FIFO untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"

namespace sonaric {
namespace {

// Predictions are stored row-major with this many columns per row, so speaker k of row i sits at i
// * ns + k.
constexpr std::int64_t ns = Nemotron3Config::numSpeakers;
constexpr std::int64_t kStateDims = Nemotron3Config::preEncoderDims;
// Each packed row gives U high-resolution rows, so a result covering v core rows carries v * U
// frames; the fast configuration's 9-row core gives the 72 frames checked below.
constexpr std::int64_t U = Nemotron3Config::upsampleFactor;
// Written into every silence row and every slot that compression leaves unfilled, so tests can
// tell those slots from copied frames, whose values are never negative here.
constexpr float silenceValue = -7.0f;

// Silence embedding handed to each updater; update refuses an empty one, as the error test shows.
std::vector<float> silence() {
    return std::vector<float>(kStateDims, silenceValue);
}

// One chunk's runner outputs: embedding row r holds `id + r` everywhere, high-resolution row r holds r,
// every encoder row predicts `probability` for every speaker.
struct ChunkOutputs {
    std::vector<float> embeddings, predictions, highRes;
};

// Because row r holds id + r, a cache value of 4003 means chunk id 4000, row 3. Because
// high-resolution row r holds r, the first returned probability divided by U is the packed row
// where the result starts.
ChunkOutputs outputsFor(const Nemotron3Config& config, float id, float probability = 0.9f) {
    ChunkOutputs out;
    // E is the chunk's encoder rows. The packed prediction rows put cache rows first, then FIFO
    // rows, then the chunk, as the start offsets checked below show.
    const std::int64_t E = config.chunkEncFrames(), rowsPacked = config.packedFrames();
    out.embeddings.resize(E * kStateDims);
    for (std::int64_t r = 0; r < E; ++r)
        std::fill_n(out.embeddings.begin() + r * kStateDims, kStateDims, id + static_cast<float>(r));
    out.predictions.assign(rowsPacked * ns, probability);
    out.highRes.resize(rowsPacked * U * ns);
    for (std::int64_t r = 0; r < rowsPacked * U; ++r) std::fill_n(out.highRes.begin() + r * ns, ns, float(r));
    return out;
}

// Feeds one chunk of synthetic outputs; only the core rows, chunkEncLength minus lc minus rc,
// reach the FIFO, e.g. 13 - 0 - 4 = 9.
Nemotron3ChunkResult runChunk(const Nemotron3StateUpdater& updater, Nemotron3StreamingState& state, float id,
                              std::int64_t chunkEncLength, std::int64_t lc, std::int64_t rc) {
    const auto out = outputsFor(updater.config(), id);
    return updater.update(state, out.embeddings, chunkEncLength, out.predictions, out.highRes, lc, rc);
}

// Rows are filled uniformly, so the first value identifies the whole row.
float rowValue(const std::vector<float>& values, std::int64_t row) {
    return values[row * kStateDims];
}

// Arrays are sized to full capacity up front (264 cache rows and 40 FIFO rows in the fast
// configuration); the lengths, not the sizes, say how much is in use.
TEST(Nemotron3StreamingState, StartsEmptyWithFullSizedZeroArrays) {
    const Nemotron3StreamingState state(Nemotron3Config::fast());
    EXPECT_EQ(state.spkcache.size(), 264u * kStateDims);
    EXPECT_EQ(state.spkcachePreds.size(), 264u * ns);
    EXPECT_EQ(state.fifo.size(), 40u * kStateDims);
    EXPECT_EQ(state.fifoPreds.size(), 40u * ns);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
    EXPECT_TRUE(std::ranges::all_of(state.spkcache, [](float v) { return v == 0.0f; }));
}

// Each chunk adds 9 core rows. After four chunks the FIFO holds 36, and the fifth would make 45,
// past its 40 rows, so 40 rows go to the cache and 45 - 40 = 5 stay.
TEST(Nemotron3StateUpdater, FastFifoPopsFortyRowsOnTheFifthChunk) {
    const Nemotron3StateUpdater updater(Nemotron3Config::fast(), silence());
    Nemotron3StreamingState state(updater.config());
    for (int chunk = 0; chunk < 4; ++chunk) {
        const auto result = runChunk(updater, state, 1000.0f * chunk, 13, 0, 4);
        EXPECT_EQ(result.frameCount, 72);
        EXPECT_EQ(state.fifoLength, 9 * (chunk + 1));
        EXPECT_EQ(state.spkcacheLength, 0);
    }
    const auto result = runChunk(updater, state, 4000.0f, 13, 0, 4);
    EXPECT_EQ(state.fifoLength, 5);
    EXPECT_EQ(state.spkcacheLength, 40);
    EXPECT_FALSE(state.spkcacheCompressed);
    // The result is taken from the lengths on entry: the core starts after 36 FIFO rows.
    ASSERT_EQ(result.probabilities.size(), 72u * ns);
    // High-resolution row 36 * U is packed row 36: cache length 0 plus FIFO length 36 on entry,
    // with lc 0.
    EXPECT_EQ(result.probabilities.front(), 36.0f * U);
    EXPECT_EQ(result.probabilities.back(), 45.0f * U - 1);
    EXPECT_EQ(rowValue(state.spkcache, 0), 0.0f);
    // Cache rows keep arrival order: rows 0-8 come from chunk 0, row 9 is chunk 1's row 0, and
    // rows 36-39 are the fifth chunk's rows 0-3.
    EXPECT_EQ(rowValue(state.spkcache, 9), 1000.0f);
    EXPECT_EQ(rowValue(state.spkcache, 39), 4003.0f);
    EXPECT_EQ(rowValue(state.fifo, 0), 4004.0f);
    EXPECT_EQ(rowValue(state.fifo, 4), 4008.0f);
    EXPECT_EQ(rowValue(state.fifo, 5), 0.0f);  // rows past the FIFO's length are cleared
    EXPECT_FLOAT_EQ(state.spkcachePreds[0], 0.9f);
}

// The low configuration's FIFO takes 29 chunks of 9 rows (261) without popping. The 30th makes
// 270, of which 222 move to the cache and 48 stay, so this configuration pops fewer rows than its
// FIFO holds.
TEST(Nemotron3StateUpdater, LargeFifoPops222RowsWhenItFirstOverflows) {
    const Nemotron3StateUpdater updater(Nemotron3Config::low(), silence());
    Nemotron3StreamingState state(updater.config());
    for (int chunk = 0; chunk < 29; ++chunk) runChunk(updater, state, 0.0f, 13, 0, 4);
    EXPECT_EQ(state.fifoLength, 261);
    EXPECT_EQ(state.spkcacheLength, 0);
    runChunk(updater, state, 0.0f, 13, 0, 4);
    EXPECT_EQ(state.spkcacheLength, 222);
    EXPECT_EQ(state.fifoLength, 48);
}

Nemotron3Config small() {
    // Core 3 and contexts of 1 encoder frame, the geometry the frontend tests also use; the tests
    // below rely on its 16-row cache.
    return Nemotron3Config(3, 1, 1, 4, 16, 2, "small.mlmodelc", false);
}

// With no core rows, update still empties the FIFO: all 3 rows move to the cache in order, and no
// frames are returned.
TEST(Nemotron3StateUpdater, EmptyCoreMovesTheWholeFifoIntoTheCache) {
    const Nemotron3StateUpdater updater(small(), silence());
    Nemotron3StreamingState state(updater.config());
    runChunk(updater, state, 100.0f, 5, 1, 1);  // v = 3: rows 1..3
    EXPECT_EQ(state.fifoLength, 3);
    const auto result = runChunk(updater, state, 200.0f, 1, 1, 1);  // chunkEncLength <= lc
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 3);
    EXPECT_EQ(rowValue(state.spkcache, 0), 101.0f);
    EXPECT_EQ(rowValue(state.spkcache, 2), 103.0f);
}

TEST(Nemotron3StateUpdater, EmptyCoreCompressesAnOverflowingCache) {
    const Nemotron3StateUpdater updater(small(), silence());
    Nemotron3StreamingState state(updater.config());
    // Lengths are set by hand over the zeroed arrays. 15 cached plus 3 FIFO rows make 18, more
    // than the 16-row cache, so the move forces a compression down to exactly 16.
    state.spkcacheLength = 15;
    state.fifoLength = 3;
    const auto out = outputsFor(updater.config(), 0.0f);
    // chunkEncLength 0 with both contexts 0 gives an empty core.
    updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 0);
    EXPECT_EQ(state.spkcacheLength, 16);
    EXPECT_TRUE(state.spkcacheCompressed);
    EXPECT_EQ(state.fifoLength, 0);
}

TEST(Nemotron3StateUpdater, NoContextsMakeEveryRowCore) {
    Nemotron3Config config = small();
    // With no contexts the whole chunk is core: 3 rows, 3 * U frames, and embedding row 0 becomes
    // the FIFO's first row.
    config.chunkLeftContext = config.chunkRightContext = 0;
    const Nemotron3StateUpdater updater(config, silence());
    Nemotron3StreamingState state(config);
    const auto result = runChunk(updater, state, 10.0f, 3, 0, 0);
    EXPECT_EQ(result.frameCount, 3 * U);
    EXPECT_EQ(state.fifoLength, 3);
    EXPECT_EQ(rowValue(state.fifo, 0), 10.0f);
}

TEST(Nemotron3StateUpdater, RefusesWhatDoesNotFitAndLeavesTheStateAlone) {
    const Nemotron3StateUpdater updater(small(), silence());
    Nemotron3StreamingState state(updater.config());
    runChunk(updater, state, 100.0f, 5, 1, 1);
    // Copy of the state after one good chunk; every refused call must leave the FIFO and its
    // length equal to this.
    const auto before = state;
    const auto out = outputsFor(updater.config(), 0.0f);
    // Runs a call that must throw the given case, then checks that the FIFO was not touched; a
    // call that returns normally counts as a failure.
    const auto expectCase = [&](auto&& call, Nemotron3Error::Case expected) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.errorCase(), expected) << error.what();
        }
        EXPECT_EQ(state.fifo, before.fifo);
        EXPECT_EQ(state.fifoLength, before.fifoLength);
    };
    // An edited configuration whose contexts exceed the chunk.
    expectCase([&] { updater.update(state, out.embeddings, 5, out.predictions, out.highRes, 3, 3); },
               Nemotron3Error::Case::invalidState);
    // A negative left context is a state error too.
    expectCase([&] { updater.update(state, out.embeddings, 5, out.predictions, out.highRes, -1, 0); },
               Nemotron3Error::Case::invalidState);
    // Model outputs that are too short are reported as inference failures rather than state
    // errors: 4 prediction rows, 6 packed rows of high-resolution output, or 3 embedding rows for
    // a 5-row chunk.
    const std::span<const float> shortPreds(out.predictions.data(), 4 * ns);
    expectCase([&] { updater.update(state, out.embeddings, 5, shortPreds, out.highRes, 1, 1); },
               Nemotron3Error::Case::inferenceFailed);
    const std::span<const float> shortHighRes(out.highRes.data(), 6 * U * ns);
    expectCase([&] { updater.update(state, out.embeddings, 5, out.predictions, shortHighRes, 1, 1); },
               Nemotron3Error::Case::inferenceFailed);
    const std::span<const float> shortEmbeddings(out.embeddings.data(), 3 * kStateDims);
    expectCase([&] { updater.update(state, shortEmbeddings, 5, out.predictions, out.highRes, 1, 1); },
               Nemotron3Error::Case::inferenceFailed);
    // An inconsistent FIFO length is refused. It is tried on a copy, so the shared state stays
    // valid for the last case, and only the exception type is checked.
    auto broken = state;
    broken.fifoLength = 5;
    EXPECT_THROW(updater.update(broken, out.embeddings, 5, out.predictions, out.highRes, 1, 1), Nemotron3Error);
    // An empty silence row is accepted at construction but refused by update as an invalid state.
    const Nemotron3StateUpdater noSilence(small(), {});
    expectCase([&] { noSilence.update(state, out.embeddings, 5, out.predictions, out.highRes, 1, 1); },
               Nemotron3Error::Case::invalidState);
}

TEST(Nemotron3StateUpdater, ErrorDescriptionsCarryTheirPrefix) {
    // Each factory puts a fixed text in front of its message; describing renders the case name and
    // the quoted message.
    EXPECT_STREQ(Nemotron3Error::invalidState("x").what(), "Invalid Nemotron 3 diarization state: x");
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("y").what(), "Nemotron 3 diarization inference failed: y");
    EXPECT_STREQ(Nemotron3Error::modelLoadFailed("z").what(), "Failed to load Nemotron 3 diarization model: z");
    EXPECT_EQ(Nemotron3Error::invalidState("x").describing(), "invalidState(\"x\")");
}

// Candidates whose embedding row i holds i everywhere.
std::vector<float> indexedEmbeddings(std::int64_t n) {
    // A compressed slot's value is then the index of the candidate it was copied from.
    std::vector<float> out(n * kStateDims);
    for (std::int64_t i = 0; i < n; ++i) std::fill_n(out.begin() + i * kStateDims, kStateDims, float(i));
    return out;
}

TEST(Nemotron3Compression, FirstCompressionGroupsFramesBySpeakerEachEndingInItsSilenceRow) {
    const Nemotron3StateUpdater updater(Nemotron3Config::fast(), silence());
    // Frame i is speaker i % ns alone at 0.9, so each speaker gets 280 / ns = 35 frames with equal
    // scores.
    const std::int64_t n = 280;  // 264 cached rows and 16 popped ones
    std::vector<float> preds(n * ns, 0.0f);
    for (std::int64_t i = 0; i < n; ++i) preds[i * ns + i % ns] = 0.9f;
    std::vector<float> embs, outPreds;
    updater.compress(indexedEmbeddings(n), preds, n, embs, outPreds);
    ASSERT_EQ(embs.size(), 264u * kStateDims);
    // Every speaker has 35 equal frames: the 2 newest get the latest boost, the next 22 earliest the
    // strong boost, all the weak one. 256 real slots remain; ties go to the lower speaker, so speakers
    // 0 to 4 keep all 35, speaker 5 keeps 33 (its 9 earliest weak-only frames) and speakers 6 and 7 keep 24.
    std::vector<std::vector<std::int64_t>> expected(ns);
    for (std::int64_t k = 0; k < ns; ++k) {
        std::vector<std::int64_t> frames;
        for (std::int64_t i = k; i < n; i += ns) frames.push_back(i);
        // These are the earliest frames kept beyond the 22 strongly boosted ones: 11 for speakers
        // 0-4, 9 for speaker 5 and none for 6 and 7. The frames at 264 or later, 2 per speaker,
        // carry the latest boost and are also kept.
        const std::int64_t keepWeak = k < 5 ? 11 : (k == 5 ? 9 : 0);
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(frames.size()); ++j)
            if (j < 22 + keepWeak || frames[j] >= 264) expected[k].push_back(frames[j]);
    }
    // Output layout: each speaker's kept frames in ascending order, then that speaker's silence
    // row with zero predictions; 256 real rows plus 8 silence rows fill all 264 slots.
    std::int64_t slot = 0;
    for (std::int64_t k = 0; k < ns; ++k) {
        for (std::int64_t frame : expected[k]) {
            ASSERT_EQ(rowValue(embs, slot), float(frame)) << "speaker " << k << " slot " << slot;
            EXPECT_EQ(outPreds[slot * ns + k], 0.9f);
            ++slot;
        }
        EXPECT_EQ(rowValue(embs, slot), silenceValue) << "speaker " << k;
        EXPECT_TRUE(std::all_of(outPreds.begin() + slot * ns, outPreds.begin() + (slot + 1) * ns,
                                [](float v) { return v == 0.0f; }));
        ++slot;
    }
    EXPECT_EQ(slot, 264);
}

TEST(Nemotron3Compression, SilentSpeakersKeepOnlyTheirSilenceRowAndHopelessFramesAreNeverCopied) {
    const Nemotron3StateUpdater updater(Nemotron3Config::fast(), silence());
    // Speaker 0 sits at 0.8 on every frame and all others at 0.3, which is at or below 0.5, so the
    // other speakers' frames are never candidates.
    const std::int64_t n = 20;
    std::vector<float> preds(n * ns, 0.3f);
    for (std::int64_t i = 0; i < n; ++i) preds[i * ns] = 0.8f;
    std::vector<float> embs, outPreds;
    updater.compress(indexedEmbeddings(n), preds, n, embs, outPreds);
    // All 20 frames fit, so speaker 0 keeps them in order in the first slots.
    for (std::int64_t slot = 0; slot < n; ++slot) EXPECT_EQ(rowValue(embs, slot), float(slot));
    // Speaker 0's silence row, the seven other speakers' silence rows and the empty slots.
    for (std::int64_t slot = n; slot < 264; ++slot) {
        EXPECT_EQ(rowValue(embs, slot), silenceValue) << slot;
        EXPECT_EQ(outPreds[slot * ns], 0.0f);
    }
}

// The compression written plainly: full stable sorts instead of bounded insertion lists.
void referenceCompress(const Nemotron3Config& config, const std::vector<float>& preds, std::int64_t n,
                       std::vector<std::int64_t>& frames) {
    // C is the cache length and sigma the silence rows per speaker. q is each speaker's share of
    // real slots, and the strong, weak and minimum-positive counts are fractions of q truncated to
    // integers.
    const std::int64_t C = config.spkcacheLen, sigma = config.spkcacheSilFramesPerSpk;
    const float q = float(C / ns - sigma);
    const auto strong = std::int64_t(config.strongBoostRate * q), weak = std::int64_t(config.weakBoostRate * q),
               minPos = std::int64_t(config.minPosScoresRate * q);
    const float tau = config.predScoreThreshold, inf = std::numeric_limits<float>::infinity();
    // Candidates cover n frames plus sigma silence slots per speaker. The silence slots keep their
    // +infinity score, so they always win the sort and come out as -1.
    const std::int64_t N = n + sigma;
    std::vector<float> s(N * ns, inf);
    for (std::int64_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::int64_t j = 0; j < ns; ++j) sum += std::log(std::max(1.0f - preds[i * ns + j], tau));
        for (std::int64_t k = 0; k < ns; ++k) {
            const float p = preds[i * ns + k];
            // The score is log p_k plus the sum of log(1 - p_j) over the other speakers plus ln 2,
            // each factor clamped below by tau; the sum includes k's own log(1 - p_k), which the
            // second term cancels.
            s[i * ns + k] = std::log(std::max(p, tau)) - std::log(std::max(1.0f - p, tau)) + sum + 0.6931472f;
        }
    }
    for (std::int64_t k = 0; k < ns; ++k) {
        std::int64_t pos = 0;
        // pos counts the speaker's confident frames: p above 0.5 and a positive score.
        for (std::int64_t i = 0; i < n; ++i) pos += preds[i * ns + k] > 0.5f && s[i * ns + k] > 0.0f;
        for (std::int64_t i = 0; i < n; ++i) {
            const float p = preds[i * ns + k];
            // A frame drops out when the speaker's probability is 0.5 or less, or when its score
            // is not positive and the speaker already has minPos positive frames. When there are
            // more frames than cache slots, frames at index C or later get the latest boost.
            if (p <= 0.5f || (s[i * ns + k] <= 0.0f && pos >= minPos))
                s[i * ns + k] = -inf;
            else if (i >= C && C < n)
                s[i * ns + k] += config.scoresBoostLatest;
        }
    }
    // The strong boost (2 ln 2) goes to each speaker's top strong frames. The weak boost (ln 2)
    // then goes to the top weak frames, ranked after the strong boost. The stable sort gives ties
    // to earlier frames.
    for (auto [limit, boost] : {std::pair{strong, 2.0f * 0.6931472f}, std::pair{weak, 0.6931472f}})
        for (std::int64_t k = 0; k < ns; ++k) {
            std::vector<std::int64_t> finite;
            for (std::int64_t i = 0; i < n; ++i)
                if (std::isfinite(s[i * ns + k])) finite.push_back(i);
            std::ranges::stable_sort(finite, [&](auto a, auto b) { return s[a * ns + k] > s[b * ns + k]; });
            for (std::int64_t j = 0; j < std::min<std::int64_t>(limit, finite.size()); ++j)
                s[finite[j] * ns + k] += boost;
        }
    // Candidate m stands for speaker m / N and frame m % N, so sorting by m groups by speaker,
    // with frames first and then silence slots, each in order.
    std::vector<std::int64_t> all(N * ns);
    std::iota(all.begin(), all.end(), 0);
    const auto score = [&](std::int64_t m) { return s[(m % N) * ns + m / N]; };
    // The stable sort breaks ties by lower m: lower speaker first, then earlier frame.
    std::ranges::stable_sort(all, [&](auto a, auto b) { return score(a) > score(b); });
    std::vector<std::int64_t> chosen;
    // Only the top C candidates are considered and any -infinity among them are dropped, so fewer
    // than C may be chosen; the remaining entries of frames stay -1, meaning silence.
    for (std::int64_t j = 0; j < std::min(N * ns, C); ++j)
        if (score(all[j]) != -inf) chosen.push_back(all[j]);
    std::ranges::sort(chosen);
    frames.assign(C, -1);
    for (std::size_t j = 0; j < chosen.size(); ++j) frames[j] = chosen[j] % N < n ? chosen[j] % N : -1;
}

TEST(Nemotron3Compression, AgreesWithAFullSortReference) {
    // The fixed seed makes the inputs repeatable; n runs from 5 frames to beyond a full cache, for
    // both cache sizes.
    std::mt19937 random(7);
    for (const auto& config : {Nemotron3Config::fast(), small()})
        for (std::int64_t n : {config.spkcacheLen + 1, config.spkcacheLen + 40, std::int64_t{5}, std::int64_t{300}})
            for (int round = 0; round < 3; ++round) {
                // Coarse probabilities so that ties are common.
                std::vector<float> preds(n * ns);
                std::uniform_int_distribution<int> step(0, 10);
                // Squares of tenths give only 11 distinct probabilities, so equal scores, and with
                // them the tie rules, come up often.
                for (float& p : preds) p = std::pow(float(step(random)) / 10.0f, 2.0f);
                std::vector<float> embs, outPreds;
                const Nemotron3StateUpdater updater(config, silence());
                updater.compress(indexedEmbeddings(n), preds, n, embs, outPreds);
                std::vector<std::int64_t> frames;
                referenceCompress(config, preds, n, frames);
                for (std::int64_t slot = 0; slot < config.spkcacheLen; ++slot)
                    ASSERT_EQ(rowValue(embs, slot), frames[slot] < 0 ? silenceValue : float(frames[slot]))
                        << "n " << n << " slot " << slot;
            }
}

// The cache is full at 16 rows with 4 FIFO rows waiting, so the next empty-core update overflows
// and compresses; cache row r holds r.
TEST(Nemotron3StateUpdater, ScoresUseStoredPredictionsOnlyAfterTheFirstCompression) {
    Nemotron3Config config = small();
    config.spkcacheLen = 16;
    const Nemotron3StateUpdater updater(config, silence());
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 16;
    state.fifoLength = 4;
    for (std::int64_t r = 0; r < 16; ++r) std::fill_n(state.spkcache.begin() + r * kStateDims, kStateDims, float(r));
    // The model now calls cache row 0 speaker 1 while its stored predictions are silent.
    auto out = outputsFor(config, 100.0f, 0.0f);
    // All predictions are 0 except cache row 0 for speaker 1.
    out.predictions[1] = 0.9f;
    updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 0);
    // Slot 0 is speaker 0's silence row; speaker 1 keeps cache row 0 right after it.
    EXPECT_EQ(rowValue(state.spkcache, 0), silenceValue);
    EXPECT_EQ(rowValue(state.spkcache, 1), 0.0f);
    EXPECT_TRUE(state.spkcacheCompressed);
    // From now on the stored predictions count: cleared, they outweigh the model's claim about row 1.
    std::ranges::fill(state.spkcachePreds, 0.0f);
    // Refilling the FIFO length makes 16 + 4 overflow again, so this update compresses once more.
    state.fifoLength = 4;
    out.predictions[1] = 0.0f;
    out.predictions[ns + 1] = 0.9f;
    updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 0);
    // With the stored predictions all zero, speaker 1 has no frames, so slot 1 is its silence row
    // despite the model's 0.9 on row 1.
    EXPECT_EQ(rowValue(state.spkcache, 1), silenceValue);
}

}  // namespace
}  // namespace sonaric
