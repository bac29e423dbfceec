/*
 * Checks the small record types of the offline diarizer. These are the cluster counts derived from
 * a VBx result, the counters of a prepared diarization, and the text and equality of each error
 * case. They also include the frame matrix, which keeps all frames in one row-major block while
 * reading like nested vectors. Each test builds its values by hand, so only these types' own logic
 * is exercised.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Sonaric/Diarization/Offline/FrameMatrix.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/PreparedDiarization.hpp"
#include "Sonaric/Diarization/Offline/SegmentationChunk.hpp"
#include "Sonaric/Diarization/Offline/VBxOutput.hpp"

using namespace sonaric;

TEST(VBxOutput, ActiveAndAssignedClusterCounts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case sets gamma, pi and numClusters and states the active and assigned counts expected
    // from them.
    struct Case {
        const char* name;
        std::vector<std::vector<double>> gamma;
        std::vector<double> pi;
        std::int64_t numClusters;
        std::int64_t active;
        std::int64_t assigned;
    };
    // Active counts the priors above activeClusterEpsilon, with 1e-7 itself and NaN counting as
    // inactive, and equals numClusters when there are no priors. Assigned counts the distinct
    // columns that win a gamma row, skipping empty rows; when no row decides anything, as with
    // empty gamma or only empty rows, it equals the active count.
    const Case cases[] = {
        {"tiny prior inactive", {}, {0.6, 0.4, 1e-9}, 3, 2, 2},
        {"no priors", {}, {}, 5, 5, 5},
        {"epsilon itself inactive", {}, {1e-7, 0.5}, 2, 1, 1},
        {"NaN prior inactive", {}, {nan, 0.5, 0.5}, 3, 2, 2},
        {"tie picks the first column", {{0.5, 0.5}, {0.2, 0.8}}, {0.5, 0.5}, 2, 2, 2},
        {"one column wins every row", {{0.9, 0.1}, {0.7, 0.3}}, {0.5, 0.5}, 2, 2, 1},
        {"NaN never wins", {{nan, 0.9}, {0.1, nan}}, {0.5, 0.5}, 2, 2, 1},
        {"empty rows are skipped", {{}, {0.1, 0.9}}, {0.5, 0.5, 0.5}, 3, 3, 1},
        {"only empty rows", {{}, {}}, {0.5, 0.5, 1e-8}, 3, 2, 2},
    };
    for (const Case& c : cases) {
        VBxOutput output;
        output.gamma = c.gamma;
        output.pi = c.pi;
        output.numClusters = c.numClusters;
        // The case name is streamed so a failing expectation says which case broke.
        EXPECT_EQ(output.activeClusterCount(), c.active) << c.name;
        EXPECT_EQ(output.assignedClusterCount(), c.assigned) << c.name;
    }
    // A default-built output starts unadjusted, with no original cluster count.
    const VBxOutput fresh;
    EXPECT_FALSE(fresh.wasAdjusted);
    EXPECT_FALSE(fresh.originalClusterCount.has_value());
    EXPECT_EQ(VBxOutput::activeClusterEpsilon, 1e-7);
}

TEST(PreparedDiarization, Counts) {
    PreparedDiarization prepared;
    EXPECT_EQ(prepared.embeddingCount(), 0);
    // embeddingCount follows the size of timedEmbeddings and segmentationChunkCount follows
    // segmentation.numChunks.
    prepared.timedEmbeddings.resize(3);
    prepared.segmentation.numChunks = 7;
    EXPECT_EQ(prepared.embeddingCount(), 3);
    EXPECT_EQ(prepared.segmentationChunkCount(), 7);
    // Aggregate order puts the chunk index first.
    const SegmentationChunk chunk{2, 0.4, 0.017, {}, {}};
    EXPECT_EQ(chunk.chunkIndex, 2);
}

TEST(OfflineDiarizationError, DescriptionsPerCase) {
    struct Case {
        OfflineDiarizationError error;
        const char* description;
        const char* describing;
    };
    // Each case pairs the error's description, which what() must also return, with its describing
    // text: the case name with the argument quoted, or the bare name for noSpeechDetected, which
    // takes no argument.
    const Case cases[] = {
        {OfflineDiarizationError::modelNotLoaded("FBank"), "Model not loaded: FBank", "modelNotLoaded(\"FBank\")"},
        {OfflineDiarizationError::invalidConfiguration("x"), "Invalid configuration: x", "invalidConfiguration(\"x\")"},
        {OfflineDiarizationError::invalidBatchSize("y"), "Invalid batch size: y", "invalidBatchSize(\"y\")"},
        {OfflineDiarizationError::processingFailed("z"), "Processing failed: z", "processingFailed(\"z\")"},
        {OfflineDiarizationError::exportFailed("w"), "Failed to export data: w", "exportFailed(\"w\")"},
        {OfflineDiarizationError::noSpeechDetected(), "No speech detected in audio", "noSpeechDetected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(platform::describing(c.error), c.describing);
    }
    // Equality compares the case as well as the message, so the same text under two cases is
    // unequal.
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("a"), OfflineDiarizationError::modelNotLoaded("a"));
    EXPECT_FALSE(OfflineDiarizationError::modelNotLoaded("a") == OfflineDiarizationError::processingFailed("a"));
}

TEST(FrameMatrix, RowsOfOneBlockReadLikeNestedVectors) {
    const FrameMatrix empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_EQ(FrameMatrix(0, 3).columns(), 0u);  // no frames, no width

    // Four frames of three columns, every value 0.5.
    FrameMatrix m(4, 3, 0.5f);
    ASSERT_EQ(m.size(), 4u);
    ASSERT_EQ(m.columns(), 3u);
    m[2][1] = 2.0f;
    EXPECT_EQ(m.row(2), (std::vector<float>{0.5f, 2.0f, 0.5f}));
    EXPECT_EQ(m.values().size(), 12u);
    // Index 7 is row 2 times 3 columns plus column 1, the cell written through m[2][1] above.
    EXPECT_EQ(m.values()[7], 2.0f);  // frame after frame
    std::size_t rows = 0;
    // Iteration yields one span per frame, each as wide as the column count.
    for (const std::span<const float> row : m) {
        EXPECT_EQ(row.size(), 3u);
        ++rows;
    }
    EXPECT_EQ(rows, 4u);

    // Nested vectors convert; a ragged row is padded with silence to the widest row.
    const FrameMatrix ragged = std::vector<std::vector<float>>{{1, 2}, {3}, {}, {4, 5, 6}};
    ASSERT_EQ(ragged.columns(), 3u);
    // The widest row has 3 values, so {1, 2} gains one zero, {3} two and the empty row three.
    EXPECT_EQ(ragged.values(), (std::vector<float>{1, 2, 0, 3, 0, 0, 0, 0, 0, 4, 5, 6}));
    EXPECT_EQ(ragged.front().size(), 3u);
    EXPECT_EQ(ragged, (FrameMatrix{{1, 2, 0}, {3, 0, 0}, {0, 0, 0}, {4, 5, 6}}));
    // Same shape but different values, so the matrices differ.
    EXPECT_NE(ragged, FrameMatrix(4, 3));
    // The same values in another shape are another matrix.
    EXPECT_NE(FrameMatrix(2, 3), FrameMatrix(3, 2));
}
