/*
 * Checks the texts and equality of the Sortformer error type. Each factory's error gives one
 * description, returned by both errorDescription() and what(). It also gives a describing() text
 * that names the case and quotes its payload. Two errors are equal only when both the case and the
 * payload match.
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonaric/Diarization/Streaming/SortformerError.hpp"

using sonaric::SortformerError;

// The test is table-driven, so each of the nine cases is checked for all three texts in one loop.
// Cases that take a payload get "x", so the join between the fixed prefix and the payload can be
// seen in every row.
TEST(SortformerError, DescriptionsAndValueTexts) {
    struct Row {
        SortformerError error;
        const char* description;
        const char* describing;
    };
    const Row rows[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x", "modelLoadFailed(\"x\")"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x", "preprocessorFailed(\"x\")"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x", "inferenceFailed(\"x\")"},
        {SortformerError::invalidState("x"), "Invalid state: x", "invalidState(\"x\")"},
        {SortformerError::configurationError("x"), "Configuration error: x", "configurationError(\"x\")"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x",
         "insufficientChunkLength(\"x\")"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x",
         "insufficientPredsLength(\"x\")"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first.",
         "notInitialized"},
        {SortformerError::invalidAudioData(), "Invalid audio data provided.", "invalidAudioData"},
    };
    for (const Row& row : rows) {
        // Tags any failure with the row's description, so a failing case can be picked out among
        // the nine.
        SCOPED_TRACE(row.description);
        EXPECT_EQ(row.error.errorDescription(), row.description);
        EXPECT_STREQ(row.error.what(), row.description);
        EXPECT_EQ(row.error.describing(), row.describing);
    }
}

TEST(SortformerError, PayloadFollowsThePrefixDirectlyAndComparesByValue) {
    // An empty payload still leaves the prefix's trailing colon and space, so the prefix never
    // depends on what follows it.
    EXPECT_EQ(SortformerError::insufficientPredsLength("").errorDescription(), "Insufficient preds length: ");
    EXPECT_EQ(SortformerError::insufficientPredsLength("7 > 3").errorDescription(), "Insufficient preds length: 7 > 3");
    EXPECT_EQ(SortformerError::inferenceFailed("a"), SortformerError::inferenceFailed("a"));
    EXPECT_FALSE(SortformerError::inferenceFailed("a") == SortformerError::inferenceFailed("b"));
    EXPECT_FALSE(SortformerError::inferenceFailed("a") == SortformerError::invalidState("a"));
    // A case without a payload reports an empty message, not its description.
    EXPECT_EQ(SortformerError::notInitialized().message(), "");
}
