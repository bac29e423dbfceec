/*
 * Checks OfflineDiarizerConfig: the default presets, the flat setters and getters that map onto
 * nested fields, fromFlat, the sample counts derived from durations, the validate() rules with
 * their exact messages and order, and withSpeakers. validationError turns a thrown validation
 * error into an optional value, so each rule can be checked for its error case and description
 * without stopping the test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"

using namespace sonaric;
using Case = OfflineDiarizationError::Case;

namespace {

// Used for fields where NaN must be rejected or handled.
constexpr double kConfigNaN = std::numeric_limits<double>::quiet_NaN();

// The error validate() throws, or none.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    // Returns the thrown error by value, and nothing when validate() passes.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(OfflineDiarizerConfig, DefaultIsTheCommunityPresets) {
    const OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.0);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.0);
    EXPECT_EQ(config.segmentation.stepRatio, 0.2);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.5f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.5f);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
    EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::none());
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_FALSE(config.clustering.minSpeakers || config.clustering.maxSpeakers || config.clustering.numSpeakers);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 1e-4);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_TRUE(config.postProcessing.exclusiveSegments);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportSettings.embeddingsPath.has_value());
    EXPECT_EQ(OfflineDiarizerConfig::Export::none(), OfflineDiarizerConfig::Export{});
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_FALSE(config.debugMode);
    // 10 s × 16000 Hz gives 160000 samples per window.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    // A step ratio of 0.2 × 160000 gives 32000 samples.
    EXPECT_EQ(config.samplesPerStep(), 32000);
    // The defaults themselves must pass validation.
    EXPECT_FALSE(validationError(config).has_value());

    // Presets are what a record built from them holds.
    const OfflineDiarizerConfig fromPresets{OfflineDiarizerConfig::Segmentation::community(),
                                            OfflineDiarizerConfig::Embedding::community(),
                                            OfflineDiarizerConfig::Clustering::community(),
                                            OfflineDiarizerConfig::VBx::community(),
                                            OfflineDiarizerConfig::PostProcessing::community(),
                                            OfflineDiarizerConfig::ZeroVoteReembed::disabled(),
                                            OfflineDiarizerConfig::Export::none(),
                                            false,
                                            false};
    // Building the config from its presets, field by field in declaration order, must equal the
    // default.
    EXPECT_EQ(fromPresets, config);
    EXPECT_EQ(EmbeddingSkipStrategy::maskSimilarity(0.9f), EmbeddingSkipStrategy::maskSimilarity(0.9f));
    // Skip strategies compare their thresholds, not only their kind.
    EXPECT_FALSE(EmbeddingSkipStrategy::maskSimilarity(0.9f) == EmbeddingSkipStrategy::maskSimilarity(0.8f));
}

TEST(OfflineDiarizerConfig, FlatPropertiesReadAndWriteTheNestedFields) {
    OfflineDiarizerConfig config;
    // Each flat setter must write the matching nested field that is read back below.
    config.setClusteringThreshold(0.9);
    config.setFa(0.1);
    config.setFb(0.5);
    config.setWindowDuration(5.0);
    config.setSampleRate(8000);
    config.setSegmentationStepRatio(0.5);
    config.setSegmentationMinDurationOn(0.2);
    config.setSegmentationMinDurationOff(0.3);
    config.setSpeechOnsetThreshold(0.7f);
    config.setSpeechOffsetThreshold(0.4f);
    config.setEmbeddingBatchSize(8);
    config.setEmbeddingExcludeOverlap(false);
    config.setEmbeddingSkipStrategy(EmbeddingSkipStrategy::maskSimilarity(0.95f));
    config.setMinSegmentDuration(0.5);
    config.setMaxVBxIterations(7);
    config.setConvergenceTolerance(1e-3);
    config.setMinGapDuration(0.25);
    config.setExclusiveSegments(false);
    config.setEmbeddingExportPath("/tmp/e.json");
    EXPECT_EQ(config.clustering.threshold, 0.9);
    EXPECT_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_EQ(config.clustering.warmStartFb, 0.5);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.5);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.2);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.3);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.7f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_EQ(config.embedding.batchSize, 8);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::maskSimilarity(0.95f));
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
    EXPECT_EQ(config.vbx.maxIterations, 7);
    EXPECT_EQ(config.vbx.convergenceTolerance, 1e-3);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.25);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/e.json");
    // 5 s × 8000 Hz gives 40000 samples; a step ratio of 0.5 gives 20000.
    EXPECT_EQ(config.samplesPerWindow(), 40000);
    EXPECT_EQ(config.samplesPerStep(), 20000);
}

TEST(OfflineDiarizerConfig, FlatConstructorFillsTheRestWithDefaults) {
    OfflineDiarizerConfig::Flat flat;
    flat.clusteringThreshold = 0.8;
    flat.maxVBxIterations = 5;
    flat.embeddingExportPath = "out.json";
    OfflineDiarizerConfig base;
    base.clustering.numSpeakers = 4;
    base.zeroVoteReembed.enabled = true;
    // The flat values are applied and every other field comes from the defaults, with no speaker
    // count and zero-vote re-embedding disabled.
    const OfflineDiarizerConfig config = OfflineDiarizerConfig::fromFlat(flat);
    EXPECT_EQ(config.clusteringThreshold(), 0.8);
    EXPECT_EQ(config.maxVBxIterations(), 5);
    EXPECT_EQ(config.embeddingExportPath(), "out.json");
    EXPECT_FALSE(config.clustering.numSpeakers.has_value());
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_FALSE(config.debugMode);
}

TEST(OfflineDiarizerConfig, WindowAndStepSamples) {
    OfflineDiarizerConfig config;
    // 1.00005 s × 16000 = 16000.8 samples, truncated to 16000.
    config.segmentation.windowDurationSeconds = 1.00005;  // 16000.8 samples, truncated
    EXPECT_EQ(config.samplesPerWindow(), 16000);
    config.segmentation.stepRatio = 1.0;
    EXPECT_EQ(config.samplesPerStep(), 16000);
    config.segmentation.stepRatio = 1.5 / 16000.0;  // 1.5 samples
    // 1.5 samples truncate to 1.
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.stepRatio = 1e-9;
    // 1e-9 × 16000 samples is well below 1, and the step is raised to 1.
    EXPECT_EQ(config.samplesPerStep(), 1);
    // Input the platform would trap on stays defined.
    config.segmentation.windowDurationSeconds = kConfigNaN;
    // A NaN duration gives a 0-sample window, while the step stays at 1.
    EXPECT_EQ(config.samplesPerWindow(), 0);
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.windowDurationSeconds = 1e300;
    // An oversized duration saturates at the largest int64 instead of overflowing.
    EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::max());
}

// Each rule breaks one field of the defaults and expects a specific error case and full
// description. Batch size rules report invalidBatchSize and the rest report invalidConfiguration.
// Values print with at least one decimal place ("0.0", "2.5") and NaN prints as "nan".
TEST(OfflineDiarizerConfig, ValidationRulesAndMessages) {
    struct Rule {
        const char* name;
        std::function<void(OfflineDiarizerConfig&)> change;
        Case errorCase;
        const char* description;
    };
    const Rule rules[] = {
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold 2.5", [](auto& c) { c.clustering.threshold = 2.5; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 2.5"},
        {"threshold NaN", [](auto& c) { c.clustering.threshold = kConfigNaN; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb NaN", [](auto& c) { c.clustering.warmStartFb = kConfigNaN; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window 0", [](auto& c) { c.segmentation.windowDurationSeconds = 0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment -1", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Case::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [](auto& c) { c.postProcessing.minGapDurationSeconds = kConfigNaN; },
         Case::invalidConfiguration, "Invalid configuration: minGapDuration must be >= 0"},
        {"zero-vote -0.5", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; }, Case::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"min on", [](auto& c) { c.segmentation.minDurationOn = -0.1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min off", [](auto& c) { c.segmentation.minDurationOff = -0.1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1.5", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        // Rule order: only the first failing rule is reported.
        {"threshold 3 and batch 40",
         [](auto& c) {
             c.clustering.threshold = 3;
             c.embedding.batchSize = 40;
         },
         Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, 2], got 3.0"},
    };
    for (const Rule& rule : rules) {
        OfflineDiarizerConfig config;
        rule.change(config);
        // Copied so the check below can confirm validate() leaves the config unchanged.
        const OfflineDiarizerConfig before = config;
        const auto error = validationError(config);
        ASSERT_TRUE(error.has_value()) << rule.name;
        EXPECT_EQ(error->errorCase(), rule.errorCase) << rule.name;
        EXPECT_EQ(error->errorDescription(), rule.description) << rule.name;
        if (before == before) {  // a NaN field never compares equal
            EXPECT_EQ(config, before) << rule.name;
        }
    }

    // Boundary values that must pass: threshold 2 and batch size 32 and 1 are inclusive limits, a
    // step ratio of 1 is allowed, and the offset threshold may equal the onset threshold,
    // including both at 0.
    const std::function<void(OfflineDiarizerConfig&)> passing[] = {
        [](auto& c) { c.clustering.threshold = 2.0; },
        [](auto& c) { c.embedding.batchSize = 32; },
        [](auto& c) { c.embedding.batchSize = 1; },
        [](auto& c) { c.segmentation.stepRatio = 1.0; },
        [](auto& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; },
        [](auto& c) {
            c.segmentation.speechOnsetThreshold = 0.0f;
            c.segmentation.speechOffsetThreshold = 0.0f;
        },
        [](auto& c) {
            c.clustering.minSpeakers = 5;
            c.clustering.maxSpeakers = 2;
        },  // counts are not tested
    };
    for (const auto& change : passing) {
        OfflineDiarizerConfig config;
        change(config);
        // The streamed description is evaluated only when the expectation fails, and an error is
        // present then.
        EXPECT_FALSE(validationError(config).has_value()) << validationError(config)->errorDescription();
    }
}

TEST(OfflineDiarizerConfig, WithSpeakers) {
    OfflineDiarizerConfig config;
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 5;
    config.clustering.threshold = 0.9;
    // An exact count clears both bounds and leaves unrelated fields such as the threshold
    // unchanged.
    const OfflineDiarizerConfig exact = config.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
    EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
    EXPECT_EQ(exact.clustering.threshold, 0.9);

    // Two arguments set min and max as given, even with min above max, and clear the exact count.
    const OfflineDiarizerConfig bounds = exact.withSpeakers(5, 2);
    EXPECT_EQ(bounds.clustering.minSpeakers, 5);
    EXPECT_EQ(bounds.clustering.maxSpeakers, 2);
    EXPECT_FALSE(bounds.clustering.numSpeakers.has_value());
    // Passing nullopt for both clears all three speaker fields.
    const OfflineDiarizerConfig open = bounds.withSpeakers(std::nullopt, std::nullopt);
    EXPECT_FALSE(open.clustering.minSpeakers || open.clustering.maxSpeakers || open.clustering.numSpeakers);
}
