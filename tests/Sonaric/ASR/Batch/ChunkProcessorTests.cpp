// The long-audio chunk processor's pure parts: the token-sequence searches, the chunk geometry,
// the start planner and the per-chunk window rule on numeric cases, and the token and word merges
// on scripted token lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/ASR/Batch/WindowBufferPool.hpp"
#include "Sonaric/ASR/Streaming/TokenSequenceAlignment.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Sonaric/ASR/Batch/FollowedSource.hpp"

using namespace sonaric;

namespace {

// ----- Token-sequence alignment -----

template <typename T>
std::optional<SequenceMatch> suffixPrefix(const std::vector<T>& l, const std::vector<T>& r, std::int64_t max) {
    return findSuffixPrefixOverlap(std::span<const T>(l), std::span<const T>(r), max, std::equal_to<T>{});
}
std::optional<SequenceMatch> bounded(const std::string& l, const std::string& r, std::int64_t maxLength,
                                     std::int64_t maxRightStart) {
    return findBoundedTokenMatch(std::span<const char>(l.data(), l.size()), std::span<const char>(r.data(), r.size()),
                                 maxLength, maxRightStart, std::equal_to<char>{});
}
std::vector<SequenceMatch> lcs(const std::string& l, const std::string& r) {
    return longestCommonSubsequencePairs(std::span<const char>(l.data(), l.size()),
                                         std::span<const char>(r.data(), r.size()), std::equal_to<char>{});
}

TEST(TokenSequenceAlignment, SuffixPrefixOverlapTakesTheLongestRunOfAtLeastTwo) {
    using V = std::vector<int>;
    EXPECT_EQ(suffixPrefix(V{7, 8, 9}, V{8, 9, 10}, 12), (SequenceMatch{1, 0, 2}));
    EXPECT_EQ(suffixPrefix(V{5, 6}, V{6, 7}, 12), std::nullopt);
    EXPECT_EQ(suffixPrefix(V{1, 2, 3}, V{1, 2, 3}, 12), (SequenceMatch{0, 0, 3}));
    EXPECT_EQ(suffixPrefix(V{1, 2, 3}, V{1, 2, 3}, 1), std::nullopt);
    // Only the last `maxOverlap` elements of a longer left sequence take part.
    EXPECT_EQ(suffixPrefix(V{1, 2, 3, 4, 5}, V{1, 2, 3, 4, 5}, 3), std::nullopt);
    EXPECT_EQ(suffixPrefix(V{9, 9, 3, 4, 5}, V{3, 4, 5, 6}, 3), (SequenceMatch{2, 0, 3}));
    EXPECT_EQ(suffixPrefix(V{}, V{1, 2}, 12), std::nullopt);
}

TEST(TokenSequenceAlignment, BoundedMatchPrefersLongerThenEarlierLeftThenEarlierRight) {
    EXPECT_EQ(bounded("abxab", "yab", 15, 20), (SequenceMatch{0, 1, 2}));
    EXPECT_EQ(bounded("pqabcab", "zabcq", 15, 20), (SequenceMatch{2, 1, 3}));
    // Right start 0 only.
    EXPECT_EQ(bounded("abxab", "yab", 15, 1), std::nullopt);
    EXPECT_EQ(bounded("xxab", "abz", 15, 1), (SequenceMatch{2, 0, 2}));
    EXPECT_EQ(bounded("abxab", "yab", 15, 0), std::nullopt);
    // The left window is the last `maxLength` elements.
    EXPECT_EQ(bounded("abxxxx", "ab", 2, 20), std::nullopt);
    EXPECT_EQ(bounded("a", "aa", 15, 20), std::nullopt);
}

TEST(TokenSequenceAlignment, LongestCommonSubsequenceAlignsAsLateAsPossibleInTheLeft) {
    EXPECT_EQ(lcs("ab", "ba"), (std::vector<SequenceMatch>{{1, 0, 1}}));
    EXPECT_EQ(lcs("aab", "ab"), (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
    EXPECT_TRUE(lcs("abc", "xyz").empty());
    EXPECT_TRUE(lcs("", "xyz").empty());
}

TEST(TokenSequenceAlignment, SeamPredicateAcceptsANegativeFrameAndNeverOtherIds) {
    struct Tok {
        std::int64_t id, frame;
    };
    const auto seam = [](const Tok& a, const Tok& b) {
        return a.id == b.id && (a.frame < 0 || b.frame < 0 || std::abs(a.frame - b.frame) <= 10);
    };
    const std::vector<Tok> left{{1, 5}, {2, -1}, {3, 100}};
    const std::vector<Tok> right{{2, 500}, {3, 95}, {4, 0}};
    EXPECT_EQ(findSuffixPrefixOverlap(std::span<const Tok>(left), std::span<const Tok>(right), 12, seam),
              (SequenceMatch{1, 0, 2}));
    const std::vector<Tok> other{{7, -1}, {8, -1}};
    EXPECT_EQ(findSuffixPrefixOverlap(std::span<const Tok>(left), std::span<const Tok>(other), 12, seam), std::nullopt);
}

// ----- Geometry, planning and the window rule -----

struct Recording {
    std::vector<float> samples;
    ArrayAudioSampleSource source;
    ChunkProcessor processor;
    explicit Recording(std::vector<float> s)
        : samples(std::move(s)), source(samples), processor(ChunkProcessor::make(source)) {}
};

// A borrowed buffer comes back when its lease ends, and the next borrower gets the one given back
// last, its memory and contents as they were; more than the pool keeps are let go, and a buffer
// that never held anything is not kept.
TEST(WindowBufferPool, LendsTheLastBufferGivenBackAndKeepsABoundedNumber) {
    WindowBufferPool pool;
    const float* first = nullptr;
    {
        auto lease = pool.take();
        EXPECT_EQ(lease->capacity(), 0u);
        lease->assign(1000, 0.25f);
        first = lease->data();
        auto unused = pool.take();  // given back empty: not kept
    }
    EXPECT_EQ(pool.keptCount(), 1u);
    {
        auto again = pool.take();
        EXPECT_EQ(pool.keptCount(), 0u);
        EXPECT_EQ(again->data(), first);
        EXPECT_EQ(again->size(), 1000u);
        EXPECT_EQ(again->back(), 0.25f);
        auto other = pool.take();
        EXPECT_EQ(other->capacity(), 0u);
    }
    {
        std::vector<WindowBufferPool::Lease> leases;
        leases.reserve(WindowBufferPool::kKept + 3);
        for (std::size_t i = 0; i < WindowBufferPool::kKept + 3; ++i) {
            leases.push_back(pool.take());
            leases.back()->resize(16);
        }
    }
    EXPECT_EQ(pool.keptCount(), WindowBufferPool::kKept);
}

// Buffers made ahead are kept until the given count (buffers already kept count too, and never more
// than the pool keeps), each of the given size, and lent out like any given back.
TEST(WindowBufferPool, PreparesBuffersUpToACountCountingThoseKept) {
    struct Case {
        std::size_t keptBefore, count, keptAfter;
    };
    for (const Case c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{0, 4, 4}, Case{2, 4, 4}, Case{5, 4, 5},
                         Case{0, WindowBufferPool::kKept + 5, WindowBufferPool::kKept}}) {
        SCOPED_TRACE(::testing::Message() << c.keptBefore << " kept, " << c.count << " asked");
        WindowBufferPool pool;
        {
            std::vector<WindowBufferPool::Lease> leases;
            for (std::size_t i = 0; i < c.keptBefore; ++i) {
                leases.push_back(pool.take());
                leases.back()->assign(8, 1.0f);
            }
        }
        pool.prepare(c.count, 1000);
        EXPECT_EQ(pool.keptCount(), c.keptAfter);
        std::vector<WindowBufferPool::Lease> taken;
        for (std::size_t i = 0; i < c.keptAfter; ++i) taken.push_back(pool.take());
        // The newest first: those made ahead, then those kept before.
        for (std::size_t i = 0; i < c.keptAfter; ++i)
            EXPECT_EQ(taken[i]->size(), i < c.keptAfter - std::min(c.keptBefore, c.keptAfter) ? 1000u : 8u) << i;
        EXPECT_EQ(pool.take()->capacity(), 0u);
    }
}

// Buffers made ahead hold zeros throughout, as a value-initialised buffer does (the kernel writes
// them); zeroing a buffer that held anything clears every element, at both ends and across page
// boundaries, whatever the length.
TEST(WindowBufferPool, BuffersMadeAheadAndZeroedBufferHoldZerosThroughout) {
    for (const std::size_t samples : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                                      std::size_t{240000}, std::size_t{240001}}) {
        SCOPED_TRACE(samples);
        WindowBufferPool pool;
        pool.prepare(2, samples);
        for (int i = 0; i < 2; ++i) {
            auto lease = pool.take();
            ASSERT_EQ(lease->size(), samples);
            EXPECT_EQ(std::count(lease->begin(), lease->end(), 0.0f), static_cast<std::ptrdiff_t>(samples));
        }
        std::vector<float> dirty(samples + 2, std::numeric_limits<float>::quiet_NaN());
        WindowBufferPool::zeroThroughKernel(dirty.data() + 1, samples);
        EXPECT_TRUE(std::isnan(dirty.front()));
        EXPECT_TRUE(std::isnan(dirty.back()));
        EXPECT_EQ(dirty[1], 0.0f);
        EXPECT_EQ(dirty[samples], 0.0f);
        EXPECT_EQ(std::count(dirty.begin() + 1, dirty.end() - 1, 0.0f), static_cast<std::ptrdiff_t>(samples));
    }
    std::vector<float> untouched{1.0f};
    WindowBufferPool::zeroThroughKernel(untouched.data(), 0);
    EXPECT_EQ(untouched.front(), 1.0f);
}

TEST(ChunkGeometry, MatchesTheWindowWithAndWithoutMelContext) {
    const ChunkProcessor processor = ChunkProcessor::forMerging();
    const auto plain = processor.chunkGeometry(false, AsrModelVersion::v3);
    EXPECT_EQ(plain.contextSamples, 0);
    EXPECT_EQ(plain.chunkSamples, 239360);
    EXPECT_EQ(plain.strideSamples, 207360);
    EXPECT_EQ(plain.warmupPrefixSamples, 0);
    const auto mel = processor.chunkGeometry(true, AsrModelVersion::v2);
    EXPECT_EQ(mel.contextSamples, 1280);
    EXPECT_EQ(mel.chunkSamples, 238080);
    EXPECT_EQ(mel.strideSamples, 206080);
    ChunkProcessor warm = processor;
    warm.noMelWarmupPrefixFrames = 3;
    EXPECT_EQ(warm.chunkGeometry(false, AsrModelVersion::zarin).warmupPrefixSamples, 3840);
    EXPECT_EQ(warm.chunkGeometry(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    // Short chunks: half the chunk bounds the overlap, and the stride never drops below one frame.
    EXPECT_EQ(processor.chunkStride(6400), 3840);
    EXPECT_EQ(processor.chunkStride(1280), 1280);
}

TEST(ChunkGeometry, UniformPlanAndWindowsOfAMelContextRecording) {
    Recording rec(std::vector<float>(300000, 0.0f));
    const ChunkProcessor& p = rec.processor;
    ChunkProcessor::WindowRun run{p.chunkGeometry(true, AsrModelVersion::v2), false, 300000};
    const auto plan = p.uniformChunkStarts(run.geometry.strideSamples);
    ASSERT_EQ(plan, (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}, {206080, false}}));
    const auto first = p.chunkWindow(0, plan[0], run);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->readStart, 0);
    EXPECT_EQ(first->readEnd, 238080);
    EXPECT_EQ(first->leftContextSamples, 0);
    EXPECT_FALSE(first->isLastChunk);
    EXPECT_NEAR(static_cast<double>(first->end) / 300000.0, 0.7936, 1e-12);
    const auto second = p.chunkWindow(1, plan[1], run);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->leftContextSamples, 1280);
    EXPECT_EQ(second->readStart, 204800);
    EXPECT_EQ(second->chunkStartSample, 206080);
    EXPECT_EQ(second->readEnd - second->readStart, 95200);
    EXPECT_TRUE(second->isLastChunk);
    EXPECT_FALSE(second->prefixEndFrame);
    // Nothing is left past the end.
    EXPECT_FALSE(p.chunkWindow(2, {300000, false}, run));
    Recording none(std::vector<float>{});
    EXPECT_EQ(none.processor.uniformChunkStarts(207360).size(), 1u);
    EXPECT_FALSE(none.processor.chunkWindow(0, {0, false}, run));
}

std::vector<float> steadyNoise(std::size_t n) {
    std::vector<float> samples(n);
    std::uint32_t x = 12345;
    for (auto& s : samples) {
        x = x * 1664525u + 1013904223u;
        s = 0.1f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
    }
    return samples;
}

TEST(ChunkPlanner, AllZeroRecordingCutsAtTheFirstCandidate) {
    Recording rec(std::vector<float>(400000, 0.0f));
    const auto plan = rec.processor.planChunkStarts(239360, 207360, true);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[1].start, 143360);  // frame 112, 50 frames before the nominal start
    EXPECT_FALSE(plan[1].useWarmupPrefix);
    EXPECT_EQ(rec.processor.speechEndSample(), 400000);
}

TEST(ChunkPlanner, SteadyNoiseCutsInItsOnlySilentHole) {
    auto samples = steadyNoise(400000);
    std::fill(samples.begin() + 199680, samples.begin() + 202240, 0.0f);
    Recording rec(std::move(samples));
    const auto plan = rec.processor.planChunkStarts(239360, 207360, false);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[1].start, 200960);
    EXPECT_FALSE(plan[1].useWarmupPrefix);
    // With warm-up prefixes allowed, noise right after the cut asks for one.
    const auto warm = rec.processor.planChunkStarts(239360, 207360, true);
    EXPECT_EQ(warm[1].start, 200960);
    EXPECT_TRUE(warm[1].useWarmupPrefix);
    EXPECT_TRUE(rec.processor.soundFollows(202240));
    EXPECT_FALSE(Recording(std::vector<float>(8000, 0.0f)).processor.soundFollows(0));
    EXPECT_TRUE(Recording(std::vector<float>(8000, 0.0f)).processor.soundFollows(7999));  // the end follows
}

TEST(ChunkPlanner, SteadyNoiseWithoutQuietPointsFallsBackToTheGrid) {
    Recording rec(steadyNoise(400000));
    const auto plan = rec.processor.planChunkStarts(239360, 207360, false);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[1].start, 207360);
    // A plan whose choice cannot move past the previous start takes prev + stride.
    Recording tiny(std::vector<float>(3000, 0.0f));
    const auto short_ = tiny.processor.planChunkStarts(1280, 1280, false);
    ASSERT_EQ(short_.size(), 3u);
    EXPECT_EQ(short_[1].start, 1280);
    EXPECT_EQ(short_[2].start, 2560);
}

TEST(ChunkPlanner, AQuietPointCountsAsAClearMinimumOnlyFarBelowTheMedian) {
    // Steady noise with one quieter point: its two frames around the frame scaled so that their mean
    // energy is `ratio` of the noise's. The nominal start is frame 162 (207,360); the wide search
    // covers frames 112 ... 181, the narrow one 156 ... 168. A point in the wide search only is taken
    // at 5 % of the median or less; one the narrow search sees as well is taken at 35 % or less.
    // Otherwise the start stays on the grid.
    struct Case {
        std::int64_t frame;
        float ratio;
        std::int64_t start;
    };
    for (const Case c : {Case{130, 0.02f, 130 * 1280}, Case{130, 0.2f, 207360}, Case{130, 0.4f, 207360},
                         Case{160, 0.2f, 160 * 1280}, Case{160, 0.6f, 207360}}) {
        auto samples = steadyNoise(400000);
        const float scale = std::sqrt(c.ratio);
        for (std::int64_t i = (c.frame - 1) * 1280; i < (c.frame + 1) * 1280; ++i)
            samples[static_cast<std::size_t>(i)] *= scale;
        Recording rec(std::move(samples));
        const auto plan = rec.processor.planChunkStarts(239360, 207360, false);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[1].start, c.start) << c.frame << " " << c.ratio;
        EXPECT_FALSE(plan[1].useWarmupPrefix);
    }
}

// The planner's energies, summed eight stretches side by side, are each stretch's sum in order from
// its first sample to the last bit: stretches cut short at either end of the recording, groups that
// mix cut and whole stretches, a buffer starting part way in, and magnitudes far apart (which make
// any other order of the additions round differently).
TEST(ChunkPlanner, EnergiesSummedSideBySideEqualEachStretchSummedInOrder) {
    constexpr std::int64_t n = 30000;
    constexpr std::int64_t half = 1280;
    std::vector<float> samples = steadyNoise(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < samples.size(); i += 97) samples[i] *= 3.0e4f;
    const auto inOrder = [&](std::int64_t centre) {
        const std::int64_t from = std::max<std::int64_t>(centre - half, 0);
        const std::int64_t to = std::min(centre + half, n);
        double sum = 0;
        for (std::int64_t i = from; i < to; ++i) {
            const float v = samples[static_cast<std::size_t>(i)];
            sum += static_cast<double>(v) * v;
        }
        return to > from ? sum / static_cast<double>(to - from) : 0.0;
    };
    std::vector<std::int64_t> acrossTheRecording;
    for (std::int64_t c = 0; c <= n; c += 1280) acrossTheRecording.push_back(c);
    acrossTheRecording.push_back(n + 5);
    const struct {
        std::int64_t origin;
        std::vector<std::int64_t> centres;
    } cases[] = {
        {0, acrossTheRecording},
        {0, {0, 1, 1279, 1280, 1281, 2560, 3840, 5120, 6400, 7680}},  // the first stretches cut short
        {5000, {6280, 7560, 8840, 10120, 11400, 12680, 13960, 15240, 16520}},
        {20000, {21280, 22560, 23840, 25120, 26400, 27680, 28960, 29999}},  // the last ones
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const std::span<const float> from(samples.data() + c.origin,
                                          samples.size() - static_cast<std::size_t>(c.origin));
        const std::vector<double> energies = ChunkProcessor::centredMeanSquares(from, c.origin, n, c.centres, half);
        ASSERT_EQ(energies.size(), c.centres.size());
        for (std::size_t k = 0; k < c.centres.size(); ++k)
            EXPECT_EQ(energies[k], inOrder(c.centres[k])) << "centre " << c.centres[k];
    }
}

TEST(ChunkPlanner, TrailingSilenceEndsSpeechAndPullsTheLastChunkBack) {
    std::vector<float> samples(320000, 0.0f);
    std::fill(samples.begin() + 280000, samples.begin() + 289000, 0.3f);
    Recording rec(std::move(samples));
    // Blocks are aligned to the end of the recording: [288000, 289280) is the last loud one.
    EXPECT_EQ(rec.processor.speechEndSample(), 289280);
    ChunkProcessor::WindowRun run{rec.processor.chunkGeometry(false, AsrModelVersion::zarin), true, 289280};
    const auto window = rec.processor.chunkWindow(1, {143360, false}, run);
    ASSERT_TRUE(window);
    // rem = 145,920; t = 93,440 becomes a warm-up prefix in front of the start.
    EXPECT_EQ(window->readStart, 143360 - 93440);
    EXPECT_EQ(window->chunkStartSample, window->readStart);
    EXPECT_EQ(window->prefixEndFrame, 112);
    EXPECT_EQ(window->readEnd, 289280);
    EXPECT_FALSE(window->isLastChunk);
    // A later start is pulled back just as far: the window always ends at the end of speech.
    const auto later = rec.processor.chunkWindow(1, {207360, false}, run);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->readStart, 207360 - 157440);
    EXPECT_EQ(later->readEnd, 289280);
    // Without the trim the last chunk reads to the end of the recording.
    run.trimTail = false;
    run.speechEnd = 320000;
    const auto untrimmed = rec.processor.chunkWindow(1, {207360, false}, run);
    ASSERT_TRUE(untrimmed);
    EXPECT_EQ(untrimmed->readStart, 207360);
    EXPECT_EQ(untrimmed->readEnd, 320000);
    EXPECT_TRUE(untrimmed->isLastChunk);
    run.trimTail = true;
    run.speechEnd = 289280;
    // A chunk starting past the end of speech reads nothing.
    EXPECT_FALSE(rec.processor.chunkWindow(1, {300000, false}, run));
}

TEST(ChunkPlanner, ARecordingStillArrivingIsPlannedAsTheWholeOneWithoutReadingAhead) {
    // Noise with a quiet hole every 100 to 170 frames, so that the cuts depend on energies up to 50
    // frames past each nominal start; and a loud stretch after each hole for the warm-up prefixes.
    auto samples = steadyNoise(3'000'000);
    for (std::int64_t frame = 90, k = 0; frame * 1280 + 2560 < 3'000'000; frame += 100 + (k * 37) % 71, ++k) {
        std::fill_n(samples.begin() + (frame - 1) * 1280, 2560, 0.0f);
        for (std::int64_t i = (frame + 1) * 1280; i < std::min<std::int64_t>((frame + 4) * 1280, 3'000'000); ++i)
            samples[static_cast<std::size_t>(i)] *= 8.0f;
    }
    Recording whole(samples);
    // Each plan over a recording of its own that arrives from its start.
    const auto following = [&](const auto& plan) {
        const asrtest::FollowedSource arriving(samples);
        const auto planned = plan(ChunkProcessor::make(arriving));
        EXPECT_EQ(arriving.readsPastFrontier(), 0);
        return planned;
    };
    for (const bool warm : {false, true}) {
        const auto expected = whole.processor.planChunkStarts(239360, 207360, warm);
        EXPECT_GT(expected.size(), 12u);
        EXPECT_EQ(following([&](const ChunkProcessor& p) { return p.planChunkStarts(239360, 207360, warm); }), expected)
            << warm;
    }
    EXPECT_EQ(following([](const ChunkProcessor& p) { return p.uniformChunkStarts(207360); }),
              whole.processor.uniformChunkStarts(207360));
}

TEST(SeamGapLevel, IsThePercentileOfFrameLevelsSummedInOrderOnAWholeOrArrivingRecording) {
    // Frames of varied loudness, silent ones (left out), and a partial frame at the end (not read).
    auto samples = steadyNoise(1280 * 3000 + 700);
    for (std::size_t frame = 0; frame < 3000; ++frame) {
        const float scale = frame % 7 == 0 ? 0.0f : 0.01f * static_cast<float>(1 + frame % 23);
        for (std::size_t i = frame * 1280; i < (frame + 1) * 1280; ++i) samples[i] *= scale;
    }
    // The level as the long-audio road defines it: each frame's squares summed in order in single
    // precision.
    std::vector<float> levels;
    for (std::size_t start = 0; start + 1280 <= samples.size(); start += 1280) {
        float sum = 0;
        for (std::size_t i = start; i < start + 1280; ++i) sum += samples[i] * samples[i];
        if (sum != 0) levels.push_back(std::sqrt(sum / 1280.0f));
    }
    std::sort(levels.begin(), levels.end());
    const float expected = std::min(std::max(levels[levels.size() * 3 / 4] * 0.3f, 0.0005f), 0.008f);
    ASSERT_GT(expected, 0.0005f);
    ASSERT_LT(expected, 0.008f);
    Recording whole(samples);
    EXPECT_EQ(whole.processor.seamGapSpeechThreshold(), expected);
    const asrtest::FollowedSource arriving(samples);
    EXPECT_EQ(ChunkProcessor::make(arriving).seamGapSpeechThreshold(), expected);
    EXPECT_EQ(arriving.readsPastFrontier(), 0);
}

// ----- Merges -----

std::vector<ChunkToken> tokens(std::initializer_list<std::pair<std::int64_t, std::int64_t>> idFrames) {
    std::vector<ChunkToken> out;
    for (const auto& [id, frame] : idFrames) out.push_back({id, frame, 0.9f, 1});
    return out;
}
std::vector<std::int64_t> ids(const std::vector<ChunkToken>& list) {
    std::vector<std::int64_t> out;
    for (const auto& t : list) out.push_back(t.token);
    return out;
}

TEST(ChunkMerge, DisjointAndEmptyListsAreConcatenated) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    const auto left = tokens({{1, 98}, {2, 100}});
    EXPECT_EQ(p.mergeChunkTokens({}, left, std::nullopt, std::nullopt), left);
    EXPECT_EQ(p.mergeChunkTokens(left, {}, std::nullopt, std::nullopt), left);
    EXPECT_EQ(ids(p.mergeChunkTokens(left, tokens({{3, 101}, {4, 103}}), std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Adjacent frames 5 and 6 overlap in double precision; the single candidates take the midpoint cut.
    EXPECT_EQ(ids(p.mergeChunkTokens(tokens({{1, 5}}), tokens({{2, 6}}), std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 2}));
}

TEST(ChunkMerge, OverlapKeepsEachTokenOnceAndPrefersLongerRightStretches) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    // The run 10, 11, 12 matches; the right chunk's new tokens follow.
    const auto merged =
        p.mergeChunkTokens(tokens({{1, 80}, {10, 90}, {11, 92}, {12, 94}}),
                           tokens({{10, 90}, {11, 92}, {12, 95}, {13, 97}}), std::nullopt, std::nullopt);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{1, 10, 11, 12, 13}));
    EXPECT_EQ(merged[3].timestamp, 94);  // the left copy of a matched token
    // Between two matches: 2 left against 3 right takes the right ones; 2 against 2 keeps the left.
    const auto pairs = [&](std::vector<ChunkToken> right) {
        return ids(
            p.mergeChunkTokens(tokens({{10, 90}, {20, 91}, {21, 92}, {11, 94}}), right, std::nullopt, std::nullopt));
    };
    EXPECT_EQ(pairs(tokens({{10, 90}, {30, 91}, {31, 92}, {32, 93}, {11, 94}})),
              (std::vector<std::int64_t>{10, 30, 31, 32, 11}));
    EXPECT_EQ(pairs(tokens({{10, 90}, {30, 91}, {31, 92}, {11, 94}})), (std::vector<std::int64_t>{10, 20, 21, 11}));
}

TEST(ChunkMerge, PieceGroupsMatchCaseVariants) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    const TokenVocabulary vocabulary{{5, "\xE2\x96\x81The"}, {9, "\xE2\x96\x81the"}, {7, "Ab"}, {8, "AB"}, {3, "x"}};
    const auto groups = ChunkProcessor::caseInsensitivePieceGroups(vocabulary);
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (std::map<std::int64_t, std::int64_t>{{5, 9}, {9, 9}, {7, 7}, {8, 7}}));
    EXPECT_FALSE(ChunkProcessor::caseInsensitivePieceGroups({{1, "a"}, {2, "b"}}));
    const auto left = tokens({{5, 100}, {3, 102}});
    const auto right = tokens({{9, 100}, {3, 102}, {4, 104}});
    EXPECT_EQ(ids(p.mergeChunkTokens(left, right, std::nullopt, groups)), (std::vector<std::int64_t>{5, 3, 4}));
    const auto word = ChunkProcessor::wordStartTokenIds({{1, "\xE2\x96\x81he"}, {2, "llo"}, {3, ","}, {4, ""}});
    EXPECT_EQ(word, (std::set<std::int64_t>{1, 3}));
    EXPECT_FALSE(ChunkProcessor::wordStartTokenIds({}));
    EXPECT_FALSE(ChunkProcessor::containsWordCharacter(""));
    EXPECT_FALSE(ChunkProcessor::containsWordCharacter(",+\xE2\x82\xAC"));
    EXPECT_TRUE(ChunkProcessor::containsWordCharacter("\xC3\xA9."));
}

// The groups as the platform's case mapping makes them, piece by piece: what the tables must equal
// whatever road each piece takes through them.
std::optional<std::map<std::int64_t, std::int64_t>> groupsByThePlatformsMapping(const TokenVocabulary& vocabulary) {
    std::map<std::string, std::vector<std::int64_t>> byForm;
    for (const auto& [id, piece] : vocabulary) byForm[platform::Unicode::lowercased(piece)].push_back(id);
    std::map<std::int64_t, std::int64_t> groups;
    for (auto& [form, ids] : byForm) {
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        std::int64_t representative = ids.front();
        for (const std::int64_t id : ids)
            if (vocabulary.at(id) == form) {
                representative = id;
                break;
            }
        for (const std::int64_t id : ids) groups[id] = representative;
    }
    if (groups.empty()) return std::nullopt;
    return groups;
}

TEST(ChunkMerge, PieceGroupsFollowThePlatformsCaseMappingBeyondAscii) {
    const std::string marker = "\xE2\x96\x81";
    const std::vector<TokenVocabulary> cases{
        // Marker and ASCII: capitals, and the bytes either side of them, which have no case.
        {{1, marker + "The"}, {2, marker + "the"}, {3, marker + "THE"}, {4, "@[`{"}, {5, "@[`{"}, {6, "Zz"}, {7, "zZ"}},
        // No piece is its own lowercase form: the lowest id stands for the group.
        {{9, marker + "AB"}, {4, marker + "Ab"}, {6, "AB" + marker}, {2, "aB" + marker}},
        // Letters with case beyond ASCII, behind the marker and without it.
        {{1, marker + "\xC3\x89lan"}, {2, marker + "\xC3\xA9lan"}, {3, "\xC3\x89"}, {4, "\xC3\xA9"}},
        // Capital sigma, mapped to the plain small sigma wherever it stands.
        {{1, "\xCE\xA3\xCE\x91\xCE\xA3"}, {2, "\xCF\x83\xCE\xB1\xCF\x83"}, {3, "\xCF\x83\xCE\xB1\xCF\x82"}},
        // A cut marker and other bytes that are not UTF-8: the platform's repair decides.
        {{1, "A\xE2\x96"}, {2, "a\xE2\x96"}, {3, "\xFF" + marker}, {4, "\xFE" + marker}, {5, marker.substr(0, 2)}},
        // Pieces longer than the byte-by-byte road takes.
        {{1, std::string(5000, 'Q')},
         {2, std::string(5000, 'q')},
         {3, marker + std::string(4999, 'R')},
         {4, marker + std::string(4999, 'r')}},
        // Empty pieces share a form.
        {{1, ""}, {2, ""}, {3, "x"}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
        EXPECT_EQ(ChunkProcessor::caseInsensitivePieceGroups(cases[c]), groupsByThePlatformsMapping(cases[c]))
            << "case " << c;
    // A vocabulary of a release's size, where case variants are few among thousands of pieces.
    TokenVocabulary large;
    for (std::int64_t id = 0; id < 8192; ++id) {
        std::string piece = (id % 3 == 0 ? marker : "") + "p" + std::to_string(id / 4);
        if (id % 4 == 1) piece[id % 3 == 0 ? marker.size() : 0] = 'P';
        if (id % 97 == 0) piece += "\xC3\x84";
        if (id % 101 == 0) piece += "\xC3\xA4";
        large.emplace(id, std::move(piece));
    }
    const auto groups = ChunkProcessor::caseInsensitivePieceGroups(large);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups, groupsByThePlatformsMapping(large));
}

TEST(ChunkMerge, WordStartsOfALargeVocabulary) {
    const std::string marker = "\xE2\x96\x81";
    TokenVocabulary vocabulary;
    std::set<std::int64_t> expected;
    for (std::int64_t id = 8191; id >= 0; --id) {
        std::string piece = id % 5 == 0 ? "," : (id % 2 == 0 ? marker : "") + "w" + std::to_string(id);
        if (id % 7 == 0) piece.clear();
        if (!piece.empty() && (id % 5 == 0 || id % 2 == 0)) expected.insert(id);
        vocabulary.emplace(id, std::move(piece));
    }
    EXPECT_EQ(ChunkProcessor::wordStartTokenIds(vocabulary), expected);
}

TEST(ChunkMerge, ARunEndingInsideAWordTakesTheRightChunksWord) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    const std::set<std::int64_t> starts{1, 3};
    // Left: [1 2] [3 4]; right: [3 4 5] where 5 continues the word.
    const auto merged = p.mergeChunkTokens(tokens({{1, 90}, {2, 91}, {3, 92}, {4, 93}}),
                                           tokens({{3, 92}, {4, 93}, {5, 94}, {1, 96}}), starts, std::nullopt);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 1}));
}

TEST(ChunkMerge, MidpointCutKeepsWholeWords) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    // Nothing matches: cut at the midpoint of leftEnd (8.0 s) and rightStart (7.2 s), 7.6 s (frame 95).
    const auto left = tokens({{1, 90}, {2, 94}, {3, 96}, {4, 97}, {5, 99}});
    const auto right = tokens({{11, 90}, {12, 93}, {13, 96}, {14, 98}, {15, 100}});
    EXPECT_EQ(ids(p.mergeChunkTokens(left, right, std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 13, 14, 15}));
    // Word starts move the left cut to the next word start and the right cut to its next one.
    EXPECT_EQ(ids(p.mergeChunkTokens(left, right, std::set<std::int64_t>{4, 14}, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3, 14, 15}));
    // With an empty set the left keeps everything from the cut on, the right is cut by time.
    EXPECT_EQ(ids(p.mergeChunkTokens(left, right, std::set<std::int64_t>{}, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3, 4, 5, 13, 14, 15}));
}

TEST(ChunkMerge, WordMergeCollapsesOnlyCaseVariantsNearEachOther) {
    const ChunkProcessor p = ChunkProcessor::forMerging();
    const TokenVocabulary v{{1, "\xE2\x96\x81the"},
                            {2, "\xE2\x96\x81The"},
                            {3, "\xE2\x96\x81Hello."},
                            {4, "\xE2\x96\x81hello"},
                            {5,
                             "\xE2\x96\x81\xC2\xBD"
                             "A"},
                            {6,
                             "\xE2\x96\x81\xC2\xBD"
                             "a"}};
    const auto merge = [&](std::int64_t a, std::int64_t b, std::int64_t gap) {
        return ids(p.mergeChunkWords(tokens({{a, 100}, {b, 100 + gap}}), v));
    };
    EXPECT_EQ(merge(1, 2, 10), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(merge(2, 1, 10), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(merge(1, 1, 10), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(merge(3, 4, 10), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(merge(1, 2, 30), (std::vector<std::int64_t>{1, 2}));
    // Case variants that do not start with a letter ("½A", "½a") are two words.
    EXPECT_EQ(merge(5, 6, 10), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(ids(p.mergeChunkWords(tokens({{1, 1}, {2, 2}}), {})), (std::vector<std::int64_t>{1, 2}));
}

TEST(ChunkMerge, WordFormsNotedAheadLeaveTheWordMergeAsItIs) {
    // Words noted while chunks still arrive (from inside a word, up to inside one, chained notes,
    // words of a list that later changed) give the word merge exactly what it works out itself.
    const ChunkProcessor p = ChunkProcessor::forMerging();
    const TokenVocabulary v{{1, "\xE2\x96\x81the"},
                            {2, "\xE2\x96\x81The"},
                            {3, "re"},
                            {4, "\xE2\x96\x81Hello"},
                            {5, "."},
                            {6, "\xE2\x96\x81hello"},
                            {7, " I"},
                            {8, "\xE2\x96\x81i"}};
    // [the] [There] [Hello.] [hello] [I] [i] [The] [the] [there]
    const auto list = tokens(
        {{1, 10}, {2, 20}, {3, 21}, {4, 30}, {5, 31}, {6, 35}, {7, 50}, {8, 52}, {2, 70}, {1, 72}, {1, 90}, {3, 91}});
    const auto plain = ids(p.mergeChunkWords(list, v));
    EXPECT_EQ(plain, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 8, 1, 1, 3}));
    struct Note {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [from, to) of each note, in turn
    };
    const Note notes[] = {
        {"nothing", {}},
        {"everything", {{0, 12}}},
        {"from inside a word", {{2, 12}}},
        {"up to inside a word", {{0, 5}}},
        {"chained", {{0, 3}, {~std::size_t{0}, 8}, {~std::size_t{0}, 12}}},
        {"past the end", {{0, 40}}},
    };
    for (const auto& [name, ranges] : notes) {
        SCOPED_TRACE(name);
        ChunkProcessor::WordForms forms;
        std::size_t next = 0;
        for (const auto& [from, to] : ranges) next = forms.note(list, from == ~std::size_t{0} ? next : from, to, v);
        EXPECT_EQ(ids(p.mergeChunkWords(list, v, &forms)), plain);
    }
    // The next note starts at the last word the note left out: the one reaching `to`.
    ChunkProcessor::WordForms forms;
    EXPECT_EQ(forms.note(list, 0, 5, v), 3u);
    EXPECT_EQ(forms.note(list, 3, 8, v), 7u);
    EXPECT_EQ(forms.note(list, 2, 3, v), 3u);  // no word start before `to`: nothing noted
    EXPECT_EQ(forms.note(list, 0, 0, v), 0u);
    EXPECT_EQ(forms.note({}, 0, 4, v), 0u);
    // Forms of words the list no longer holds change nothing.
    forms.note(tokens({{6, 1}, {2, 2}, {3, 3}, {1, 4}}), 0, 4, v);
    EXPECT_EQ(ids(p.mergeChunkWords(list, v, &forms)), plain);
    EXPECT_EQ(forms.of("There").core, "There");
    EXPECT_EQ(forms.of("Hello.").lower, "hello");
}

TEST(ChunkMerge, TimestampsAreRaisedOrSortedStably) {
    const auto raised = ChunkProcessor::enforceMonotonicTimestamps(tokens({{1, 10}, {2, 8}, {3, 9}, {4, 12}}));
    std::vector<std::int64_t> frames;
    for (const auto& t : raised) frames.push_back(t.timestamp);
    EXPECT_EQ(frames, (std::vector<std::int64_t>{10, 10, 10, 12}));
    auto list = tokens({{1, 10}, {2, 8}, {3, 10}, {4, 8}});
    sortChunkTokensInPlace(list);
    EXPECT_EQ(ids(list), (std::vector<std::int64_t>{2, 4, 1, 3}));
    EXPECT_EQ(ids(ChunkProcessor::zipChunkTokens({1, 2, 3}, {5, 6}, {0.5f, 0.5f, 0.5f}, {1, 1, 1})),
              (std::vector<std::int64_t>{1, 2}));
}

// ----- Dual-decode arbitration -----

TEST(DualDecodeArbitration, ChoosesByCountRatiosAgreementAndConfidence) {
    using M = ChunkProcessor::ProbeMeasures;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        M measures;
        char decision;
    };
    const std::vector<Case> cases{
        // C at its bounds (in single precision), and just outside them.
        {{10, 10, 12, 0.5f, 0.5f, 0.5f + 0.03f, 1.0f, 1.15f, 0.75f}, 'C'},
        {{10, 10, 12, 0.5f, 0.5f, 0.5f - 0.03f, 1.0f, 1.15f, 0.75f}, 'C'},
        {{10, 10, 12, 0.5f, 0.5f, 0.54f, 1.0f, 1.15f, 0.75f}, 'A'},
        {{10, 10, 12, 0.5f, 0.5f, 0.5f, 1.0f, 1.14f, 0.75f}, 'A'},
        {{10, 10, 12, 0.5f, 0.5f, 0.5f, 1.0f, 1.15f, 0.74f}, 'A'},
        // B inside [0.6, 0.9] with a better confidence.
        {{10, 6, 10, 0.5f, 0.502f, 0.5f, 0.6f, 1.0f, 1.0f}, 'B'},
        {{10, 9, 10, 0.5f, 0.502f, 0.5f, 0.9f, 1.0f, 1.0f}, 'B'},
        {{10, 6, 10, 0.5f, 0.502f, 0.5f, 0.59f, 1.0f, 1.0f}, 'A'},
        {{10, 9, 10, 0.5f, 0.502f, 0.5f, 0.91f, 1.0f, 1.0f}, 'A'},
        {{10, 6, 10, 0.5f, 0.5f + 0.001f, 0.5f, 0.6f, 1.0f, 1.0f}, 'A'},
        // Nothing decoded with plan A: always A.
        {{0, 3, 9, -INFINITY, 0.9f, 0.9f, 1.0f, 1.0f, 1.0f}, 'A'},
        // NaN compares false.
        {{10, 10, 12, 0.5f, 0.5f, nan, 1.0f, 1.15f, 0.75f}, 'A'},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ChunkProcessor::arbitrate(cases[i].measures), cases[i].decision) << i;
    const M none{0, 0, 0, -INFINITY, -INFINITY, -INFINITY, 1, 1, 1};
    EXPECT_EQ(ChunkProcessor::probeLine(none, 'A'),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
}

}  // namespace
