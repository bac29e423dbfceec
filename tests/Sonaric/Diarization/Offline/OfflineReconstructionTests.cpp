#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Offline/OfflineReconstruction.hpp"

using namespace sonaric;
using platform::logging::LogType;

namespace {

struct Span {
    std::size_t local;  // local speaker slot
    std::size_t first;  // first active frame
    std::size_t end;    // one past the last
};

// One window of `frames` frames of `frameDuration` seconds with three local speaker slots.
SegmentationOutput oneWindow(std::size_t frames, double frameDuration, const std::vector<Span>& spans) {
    SegmentationOutput output;
    output.numChunks = 1;
    output.numFrames = static_cast<std::int64_t>(frames);
    output.numSpeakers = 3;
    output.frameDuration = frameDuration;
    output.chunkOffsets = {0.0};
    output.speakerWeights.assign(1, std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f)));
    for (const Span& span : spans)
        for (std::size_t f = span.first; f < span.end; ++f) output.speakerWeights[0][f][span.local] = 1.0f;
    return output;
}

OfflineReconstruction reconstruction(bool exclusive = true) {
    OfflineReconstruction r;
    r.config.postProcessing.exclusiveSegments = exclusive;
    return r;
}

struct Turn {
    std::string speaker;
    float start, end;
};

std::vector<Turn> turnsOf(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Turn> turns;
    for (const auto& s : segments) turns.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    return turns;
}

void expectTurns(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Turn>& expected) {
    const auto actual = turnsOf(segments);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].speaker, expected[i].speaker) << i;
        EXPECT_FLOAT_EQ(actual[i].start, expected[i].start) << i;
        EXPECT_FLOAT_EQ(actual[i].end, expected[i].end) << i;
    }
}

const std::vector<std::vector<double>> kTwoCentroids = {{1.0, 0.0}, {0.0, 1.0}};

}  // namespace

TEST(OfflineReconstruction, DegenerateSegmentationGivesNoTurns) {
    const SegmentationOutput good = oneWindow(100, 0.05, {{0, 0, 100}});
    ASSERT_FALSE(reconstruction().buildSegments(good, {{0}}, kTwoCentroids).empty());
    for (int which = 0; which < 4; ++which) {
        SegmentationOutput bad = good;
        if (which == 0) bad.numChunks = 0;
        if (which == 1) bad.numFrames = 0;
        if (which == 2) bad.frameDuration = 0.0;
        if (which == 3) bad.frameDuration = std::numeric_limits<double>::quiet_NaN();
        EXPECT_TRUE(reconstruction().buildSegments(bad, {{0}}, kTwoCentroids).empty()) << which;
    }
    // A window count no recording has: refused with a warning instead of a giant grid.
    SegmentationOutput huge = good;
    huge.numChunks = std::int64_t{1} << 60;
    testsupport::LogCapture logs;
    EXPECT_TRUE(reconstruction().buildSegments(huge, {{0}}, kTwoCentroids).empty());
    EXPECT_EQ(logs.messages("OfflineReconstruction", LogType::error).size(), 1u);
}

TEST(OfflineReconstruction, OneSpeakerOneTurn) {
    // Local speaker 0 belongs to cluster 1 and talks for frames 0-99 of 200.
    const SegmentationOutput seg = oneWindow(200, 0.05, {{0, 0, 100}});
    const auto segments = reconstruction().buildSegments(seg, {{1, -2, -2}}, kTwoCentroids);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId(), "S2");
    EXPECT_EQ(segments[0].startTimeSeconds(), 0.0f);
    EXPECT_FLOAT_EQ(segments[0].endTimeSeconds(), 5.0f);
    EXPECT_EQ(segments[0].qualityScore(), 1.0f);
    EXPECT_EQ(segments[0].embedding(), (std::vector<float>{0.0f, 1.0f}));
}

TEST(OfflineReconstruction, SpeakerCountRoundsHalfToEven) {
    // Two windows over the same single frame; their activity sums decide the count.
    auto twoWindows = [](std::vector<float> first, std::vector<float> second) {
        SegmentationOutput seg;
        seg.numChunks = 2;
        seg.numFrames = 1;
        seg.numSpeakers = 3;
        seg.frameDuration = 1.0;
        seg.chunkOffsets = {0.0, 0.0};
        seg.speakerWeights = {{first}, {second}};
        return seg;
    };
    const std::vector<std::vector<double>> three = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    testsupport::LogCapture logs;
    reconstruction().buildSegments(twoWindows({1, 0, 0}, {1, 1, 0}), {{0, 1, 2}, {0, 1, 2}}, three);
    reconstruction().buildSegments(twoWindows({1, 0, 0}, {0, 0, 0}), {{0, 1, 2}, {0, 1, 2}}, three);
    reconstruction().buildSegments(twoWindows({1, 1, 1}, {1, 1, 0}), {{0, 1, 2}, {0, 1, 2}}, three);
    EXPECT_EQ(logs.messages("OfflineReconstruction", LogType::debug),
              (std::vector<std::string>{"Speaker-count histogram 2:1", "Speaker-count histogram 0:1",
                                        "Speaker-count histogram 2:1"}));
}

TEST(OfflineReconstruction, TwoLocalSpeakersOfOneClusterCountTwiceForTheSpeakerCount) {
    // Both local speakers map to cluster 0: one vote for it, but two speakers talk, so the second
    // place goes to the lowest-indexed cluster without votes.
    const SegmentationOutput seg = oneWindow(100, 0.05, {{0, 0, 100}, {1, 0, 100}});
    const auto segments = reconstruction(false).buildSegments(seg, {{0, 0, -2}}, kTwoCentroids);
    expectTurns(segments, {{"S1", 0.0f, 5.0f}, {"S2", 0.0f, 5.0f}});
    EXPECT_EQ(segments[0].qualityScore(), 1.0f);
    EXPECT_EQ(segments[1].qualityScore(), 0.0f);
    // With exclusive turns the second one lies wholly inside the first and is dropped.
    expectTurns(reconstruction(true).buildSegments(seg, {{0, 0, -2}}, kTwoCentroids), {{"S1", 0.0f, 5.0f}});
}

TEST(OfflineReconstruction, MergingFilteringAndExclusiveTurns) {
    // S1 on [0, 2) and [2.08, 5), S2 on [2.05, 4): S2 starts between the two S1 turns, so they stay apart.
    const SegmentationOutput seg = oneWindow(500, 0.01, {{0, 0, 200}, {0, 208, 500}, {1, 205, 400}});
    const std::vector<std::vector<std::int64_t>> assignments = {{0, 1, -2}};
    expectTurns(reconstruction(false).buildSegments(seg, assignments, kTwoCentroids),
                {{"S1", 0.0f, 2.0f}, {"S2", 2.05f, 4.0f}, {"S1", 2.08f, 5.0f}});
    const auto exclusive = reconstruction(true).buildSegments(seg, assignments, kTwoCentroids);
    expectTurns(exclusive, {{"S1", 0.0f, 2.0f}, {"S2", 2.05f, 4.0f}, {"S1", 4.0f, 5.0f}});
    // The clipped turn keeps the share of its score that its remaining length holds.
    EXPECT_NEAR(exclusive[2].qualityScore(), 1.0 / 2.92, 1e-5);

    // A gap of 0.05 s within one speaker merges (limit 0.1 s); a gap of 0.15 s does not.
    expectTurns(
        reconstruction().buildSegments(oneWindow(500, 0.01, {{0, 0, 150}, {0, 155, 300}}), assignments, kTwoCentroids),
        {{"S1", 0.0f, 3.0f}});
    expectTurns(
        reconstruction().buildSegments(oneWindow(500, 0.01, {{0, 0, 150}, {0, 165, 300}}), assignments, kTwoCentroids),
        {{"S1", 0.0f, 1.5f}, {"S1", 1.65f, 3.0f}});

    // 0.99 s is too short under the default minimum of 1 s; exactly 1 s survives.
    expectTurns(reconstruction().buildSegments(oneWindow(500, 0.01, {{0, 200, 299}}), assignments, kTwoCentroids), {});
    expectTurns(reconstruction().buildSegments(oneWindow(500, 0.01, {{0, 200, 300}}), assignments, kTwoCentroids),
                {{"S1", 2.0f, 3.0f}});
}

TEST(OfflineReconstruction, MergedQualityIsTheDurationWeightedMean) {
    // Local speaker 0 at full weight on [0, 1) s, at weight 0.4 on [1.05, 3) s.
    SegmentationOutput seg = oneWindow(300, 0.01, {{0, 0, 100}});
    for (std::size_t f = 105; f < 300; ++f) seg.speakerWeights[0][f][0] = 0.4f;
    // 0.4 rounds to a speaker count of 0: nobody talks in the later stretch.
    expectTurns(reconstruction().buildSegments(seg, {{0}}, kTwoCentroids), {{"S1", 0.0f, 1.0f}});

    // A second window from 1.05 s hears the same cluster at full weight: the count becomes
    // round(1.4 / 2) = 1 and the mean activation (0.4 + 1) / 2 = 0.7. Across the 0.05 s gap the two
    // turns merge, their scores weighted by duration.
    seg.numChunks = 2;
    seg.chunkOffsets = {0.0, 1.05};
    seg.speakerWeights.push_back(std::vector<std::vector<float>>(195, std::vector<float>{1.0f, 0.0f, 0.0f}));
    const auto segments = reconstruction().buildSegments(seg, {{0}, {0}}, kTwoCentroids);
    expectTurns(segments, {{"S1", 0.0f, 3.0f}});
    EXPECT_NEAR(segments[0].qualityScore(), (1.0 * 1.0 + 1.95 * 0.7) / 2.95, 1e-5);
}

TEST(OfflineReconstruction, WindowsWithoutListedOffsetsStartAtTheirIndexTimesTheWindow) {
    SegmentationOutput seg;
    seg.numChunks = 2;
    seg.numFrames = 100;
    seg.numSpeakers = 3;
    seg.frameDuration = 0.05;
    seg.chunkOffsets = {0.0};  // the second window's offset is missing: 1 x 10 s
    seg.speakerWeights = {std::vector<std::vector<float>>(100, {0, 0, 0}),
                          std::vector<std::vector<float>>(100, {1, 0, 0})};
    expectTurns(reconstruction().buildSegments(seg, {{0}, {1}}, kTwoCentroids), {{"S2", 10.0f, 15.0f}});
}

TEST(OfflineReconstruction, OutOfRangeAssignmentsAndShortRowsAreIgnored) {
    SegmentationOutput seg = oneWindow(100, 0.05, {{0, 0, 100}, {2, 0, 100}});
    // A frame with fewer local speakers than assignments: its missing slots are silent.
    std::vector<std::vector<float>> rows;
    for (std::size_t t = 0; t < seg.speakerWeights[0].size(); ++t) rows.push_back(seg.speakerWeights[0].row(t));
    rows[10].resize(1);
    seg.speakerWeights[0] = rows;
    ASSERT_EQ(seg.speakerWeights[0].columns(), 3u);
    EXPECT_EQ(seg.speakerWeights[0].row(10), (std::vector<float>{1, 0, 0}));
    // Cluster 7 does not exist and local speaker 2 has no assignment: only cluster 0 votes.
    const auto segments = reconstruction(false).buildSegments(seg, {{7, 0}}, kTwoCentroids);
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) EXPECT_NE(s.speakerId(), "S8");
    // A window without an assignment row counts as all unassigned.
    const auto none = reconstruction().buildSegments(seg, {}, kTwoCentroids);
    for (const auto& s : none) EXPECT_EQ(s.qualityScore(), 0.0f);
    // No centroids: turns still come out, with empty embeddings.
    const auto bare = reconstruction().buildSegments(oneWindow(100, 0.05, {{0, 0, 100}}), {{0}}, {});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare[0].embedding().empty());
}

TEST(OfflineReconstruction, ZeroVoteRepair) {
    // Frames [20, 25) (0.5 s) and [40, 43) (0.3 s): one speaker talks, nobody assigned votes.
    const SegmentationOutput seg =
        oneWindow(100, 0.1, {{0, 0, 20}, {1, 20, 25}, {0, 25, 40}, {1, 40, 43}, {0, 43, 60}});
    const std::vector<std::vector<std::int64_t>> assignments = {{0, -2, -2}};
    OfflineReconstruction r = reconstruction(false);
    r.config.zeroVoteReembed.enabled = true;
    r.config.embedding.minSegmentDurationSeconds = 0.2;

    std::vector<std::pair<double, double>> calls;
    testsupport::LogCapture logs;
    const auto repaired = r.buildSegments(seg, assignments, kTwoCentroids, [&](double start, double end) {
        calls.emplace_back(start, end);
        return std::optional<std::vector<float>>(std::vector<float>{0.1f, 0.9f});
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_DOUBLE_EQ(calls[0].first, 2.0);
    EXPECT_DOUBLE_EQ(calls[0].second, 2.5);
    EXPECT_EQ(
        logs.messages("OfflineReconstruction", LogType::info),
        (std::vector<std::string>{"Zero-vote re-embed [2.00s\u20132.50s]: assigned S2 (cosines [0.110, 0.994])"}));
    expectTurns(repaired, {{"S1", 0.0f, 2.0f}, {"S2", 2.0f, 2.5f}, {"S1", 2.5f, 6.0f}});

    // Without an embedding the stretch keeps the tie-break cluster (the lowest index).
    for (int attempt = 0; attempt < 3; ++attempt) {
        logs.clear();
        OfflineReconstruction::Reembed reembed;
        if (attempt == 0) reembed = [](double, double) { return std::optional<std::vector<float>>(); };
        if (attempt == 1)
            reembed = [](double, double) { return std::optional<std::vector<float>>(std::vector<float>{}); };
        if (attempt == 2)
            reembed = [](double, double) -> std::optional<std::vector<float>> { throw std::runtime_error("model"); };
        const auto kept = r.buildSegments(seg, assignments, kTwoCentroids, reembed);
        EXPECT_EQ(logs.messages("OfflineReconstruction", LogType::error),
                  (std::vector<std::string>{
                      "Zero-vote re-embed [2.00s\u20132.50s]: embedding failed; keeping tie-break assignment"}))
            << attempt;
        expectTurns(kept, {{"S1", 0.0f, 6.0f}});
    }

    // Disabled: the function is never called.
    r.config.zeroVoteReembed.enabled = false;
    calls.clear();
    r.buildSegments(seg, assignments, kTwoCentroids, [&](double start, double end) {
        calls.emplace_back(start, end);
        return std::optional<std::vector<float>>();
    });
    EXPECT_TRUE(calls.empty());
}

TEST(OfflineReconstruction, AverageEmbeddingsPerSpeaker) {
    const std::vector<TimedSpeakerSegment> segments = {
        TimedSpeakerSegment("S1", {1.0f, 3.0f}, 0, 1, 1), TimedSpeakerSegment("S2", {2.0f, 2.0f}, 1, 2, 1),
        TimedSpeakerSegment("S1", {3.0f, 5.0f}, 2, 3, 1),
        TimedSpeakerSegment("S1", {9.0f}, 3, 4, 1),  // another length: left out
    };
    const auto averages = OfflineReconstruction::averageEmbeddings(segments);
    ASSERT_EQ(averages.size(), 2u);
    EXPECT_EQ(averages.at("S1"), (std::vector<float>{2.0f, 4.0f}));
    EXPECT_EQ(averages.at("S2"), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_TRUE(OfflineReconstruction::averageEmbeddings({}).empty());
}
