/*
 * Checks the plain value types that the online diarizer is configured with and returns: the
 * default and memberwise-built config, segments that each get a fresh UUID, the optional parts of
 * a result, pipeline timings with their derived totals, percentages and bottleneck, the JSON form
 * of timings and chunk embeddings, and the error type's text for each case. Each test builds
 * values directly and asserts on their accessors, with no model or manager involved. The JSON
 * tests encode, dump to text and parse again before decoding, so the text form is what
 * round-trips. They then alter or remove single keys to reach each failure path.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Diarization/Online/AudioValidationResult.hpp"
#include "Sonaric/Diarization/Online/ChunkEmbedding.hpp"
#include "Sonaric/Diarization/Online/DiarizationResult.hpp"
#include "Sonaric/Diarization/Online/DiarizerConfig.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"
#include "Sonaric/Diarization/Online/ModelPaths.hpp"
#include "Sonaric/Diarization/Online/PipelineTimings.hpp"

using namespace sonaric;

// Exact float equality is intended because each default is a literal stored unchanged. The last
// check ties defaultConfig() to a value-initialized config, so the two ways of getting defaults
// cannot drift apart.
TEST(DiarizerConfig, StartsWithTheDocumentedDefaults) {
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    EXPECT_EQ(DiarizerConfig{}, config);
    // Fields in declaration order, as the memberwise constructor takes them.
    const DiarizerConfig custom{0.5f, 2.0f, 3.0f, 0.25f, 4, 5.0f, true, 8.0f, 1.0f};
    EXPECT_EQ(custom.numClusters, 4);
    EXPECT_EQ(custom.chunkOverlap, 1.0f);
}

// Two segments built from identical arguments still compare unequal because each gets its own id.
// Equality therefore follows identity, and only a copy, which keeps the id, equals its source.
TEST(TimedSpeakerSegment, EveryValueHasItsOwnIdentity) {
    const TimedSpeakerSegment a("S1", {0.5f, 0.25f}, 1.0f, 2.5f, 0.9f);
    const TimedSpeakerSegment b("S1", {0.5f, 0.25f}, 1.0f, 2.5f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(a == b);
    const TimedSpeakerSegment copy = a;
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(a.durationSeconds(), 1.5f);
    // Duration is end minus start with no clamping, so a segment whose end precedes its start
    // reports a negative length: 2.0 - 3.0 = -1.0.
    EXPECT_EQ(TimedSpeakerSegment("S2", {}, 3.0f, 2.0f, 0.0f).durationSeconds(), -1.0f);

    // A version-4 UUID in upper-case text; many draws never repeat.
    const std::string text = a.id().uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout; every other character
    // must be a digit or an upper-case A to F.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-') << text;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F'))
                << text;
    }
    // Index 14 holds the version digit, and index 19 the variant digit, which must be one of 8, 9,
    // A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    std::set<std::string> seen;
    // A repeat among 1000 fresh ids would leave the set with fewer than 1000 entries.
    for (int i = 0; i < 1000; ++i) seen.insert(platform::UUID().uuidString());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(DiarizationResult, StoresWhatItIsGiven) {
    // Aggregate order is segments, speaker database, chunk embeddings, then timings; each optional
    // given nullopt stays empty.
    DiarizationResult result{{TimedSpeakerSegment("S1", {}, 0, 1, 1)}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(result.segments.size(), 1u);
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    EXPECT_FALSE(result.timings.has_value());
    const ModelPaths paths{"/models/seg.mlmodelc", "/models/emb.mlmodelc"};
    EXPECT_EQ(paths.embeddingPath, "/models/emb.mlmodelc");
    const AudioValidationResult validation{false, 0.5f, {"too short"}};
    EXPECT_EQ(validation.issues.front(), "too short");
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // With every stage at zero there is no total to divide by, so percentages come back empty and
    // the bottleneck falls back to the first stage.
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(zero.totalInferenceSeconds(), 0.0);
    EXPECT_EQ(zero.totalProcessingSeconds(), 0.0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // Arguments run compilation, loading, segmentation, embedding, clustering, post-processing.
    // Inference totals the middle three (2 + 3 + 1 = 6) and processing totals all six, which is
    // also 6 here.
    const PipelineTimings t(0, 0, 2.0, 3.0, 1.0, 0);
    EXPECT_EQ(t.totalInferenceSeconds(), 6.0);
    EXPECT_EQ(t.totalProcessingSeconds(), 6.0);
    const auto percentages = t.stagePercentages();
    ASSERT_EQ(percentages.size(), 6u);
    // Each percentage is its stage over the processing total: 2/6, 3/6 and 1/6 of 100. Stages at
    // zero still appear with 0, so the map always has six entries when a total exists.
    EXPECT_DOUBLE_EQ(percentages.at("Segmentation"), 100.0 / 3.0);
    EXPECT_DOUBLE_EQ(percentages.at("Embedding Extraction"), 50.0);
    EXPECT_DOUBLE_EQ(percentages.at("Speaker Clustering"), 100.0 / 6.0);
    EXPECT_EQ(percentages.at("Model Compilation"), 0.0);
    EXPECT_EQ(percentages.at("Audio Loading"), 0.0);
    EXPECT_EQ(percentages.at("Post Processing"), 0.0);
    EXPECT_EQ(t.bottleneckStage(), "Embedding Extraction");

    // Segmentation and clustering tie at 4, and the earlier stage, segmentation, wins.
    EXPECT_EQ(PipelineTimings(0, 0, 4.0, 1.0, 4.0, 0).bottleneckStage(), "Segmentation");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN loading time is not picked as the bottleneck here; compilation at 1.0 beats
    // segmentation at 0.5.
    EXPECT_EQ(PipelineTimings(1.0, nan, 0.5, 0, 0, 0).bottleneckStage(), "Model Compilation");
    // A NaN total, or one that is not positive such as -5 + 1 + 1 = -3, yields no percentages at
    // all.
    EXPECT_TRUE(PipelineTimings(nan, 1, 1, 1, 1, 1).stagePercentages().empty());
    EXPECT_TRUE(PipelineTimings(-5, 1, 1, 0, 0, 0).stagePercentages().empty());

    // The totals add in field order: these terms cancel only when added left to right.
    const PipelineTimings ordered(1e16, 1.0, -1e16, 0, 0, 0);
    // At 1e16 a double cannot hold the added 1.0, so left to right gives (1e16 + 1) = 1e16, then
    // 0; adding the two large terms first would leave 1.
    EXPECT_EQ(ordered.totalProcessingSeconds(), (1e16 + 1.0) + -1e16);
    EXPECT_EQ(PipelineTimings(0, 0, 1e16, 1.0, -1e16, 0).totalInferenceSeconds(), (1e16 + 1.0) + -1e16);
}

// Encoding writes the six stage fields in declaration order followed by the two totals. The
// key-list check depends on the JSON type keeping insertion order.
TEST(PipelineTimings, EncodesEveryFieldInOrderAndDecodesTheStoredTotals) {
    const PipelineTimings t(0.5, 1.0, 2.0, 3.0, 1.0, 0.25);
    const auto json = t.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                        "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                        "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}));
    EXPECT_EQ(PipelineTimings::fromJson(nlohmann::json::parse(json.dump())), t);

    // Decoding takes the totals from their stored keys instead of recomputing them, so altered
    // totals come back as written while stage fields are unchanged. The integer 100 is accepted
    // where a double is read.
    auto tampered = nlohmann::json::parse(json.dump());
    tampered["totalInferenceSeconds"] = 99.0;
    tampered["totalProcessingSeconds"] = 100;
    const PipelineTimings decoded = PipelineTimings::fromJson(tampered);
    EXPECT_EQ(decoded.totalInferenceSeconds(), 99.0);
    EXPECT_EQ(decoded.totalProcessingSeconds(), 100.0);
    EXPECT_EQ(decoded.segmentationSeconds(), 2.0);
}

TEST(PipelineTimings, DecodingFailsOnAMissingOrMistypedKey) {
    const auto json = nlohmann::json::parse(PipelineTimings(1, 2, 3, 4, 5, 6).toJson().dump());
    auto withoutKey = json;
    withoutKey.erase("postProcessingSeconds");
    auto mistyped = json;
    mistyped["segmentationSeconds"] = "3";
    struct Case {
        const char* name;
        nlohmann::json json;
        std::int64_t code;
    };
    // A missing key and a wrongly typed value expect different codes, and an array where an object
    // is expected counts with the type case. Each must throw a platform error in the cocoa domain;
    // decoding without throwing is recorded as a failure.
    for (const Case& c : {Case{"missing", withoutKey, 4865}, Case{"mistyped", mistyped, 4864},
                          Case{"not an object", nlohmann::json::array(), 4864}}) {
        try {
            PipelineTimings::fromJson(c.json);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa) << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
        }
    }
}

// The key list checks encoding order, and the value 1/3 checks that doubles survive the trip
// through text exactly.
TEST(ChunkEmbedding, RoundTripsAndRequiresEveryKey) {
    const ChunkEmbedding value{"S2", 4, 1, 10.5, 12.25, {0.1f, -0.5f}, {1.0 / 3.0, 2.0}};
    const auto json = value.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds",
                                              "endTimeSeconds", "embedding256", "rho128"}));
    EXPECT_EQ(ChunkEmbedding::fromJson(nlohmann::json::parse(json.dump())), value);

    // Each key is required: dropping rho128, giving an integer field a fractional number, or
    // giving the float vector a value beyond float range each makes decoding throw.
    auto withoutRho = nlohmann::json::parse(json.dump());
    withoutRho.erase("rho128");
    EXPECT_THROW(ChunkEmbedding::fromJson(withoutRho), platform::PlatformError);
    auto fractionalIndex = nlohmann::json::parse(json.dump());
    fractionalIndex["chunkIndex"] = 1.5;
    EXPECT_THROW(ChunkEmbedding::fromJson(fractionalIndex), platform::PlatformError);
    auto tooWide = nlohmann::json::parse(json.dump());
    tooWide["embedding256"] = {1e300};
    EXPECT_THROW(ChunkEmbedding::fromJson(tooWide), platform::PlatformError);
}

// For each case the description, what() text and describing() form are checked. Only
// processingFailed carries a message, appended after "Processing failed: " even when empty and
// shown quoted in its describing form.
TEST(DiarizerError, DescriptionsPerCase) {
    struct Case {
        DiarizerError error;
        const char* description;
        const char* describing;
    };
    const Case cases[] = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         "Processing failed: Missing segments output from segmentation model",
         "processingFailed(\"Missing segments output from segmentation model\")"},
        {DiarizerError::processingFailed(""), "Processing failed: ", "processingFailed(\"\")"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first.",
         "notInitialized"},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models.", "modelDownloadFailed"},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models.", "modelCompilationFailed"},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio.",
         "embeddingExtractionFailed"},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided.", "invalidAudioData"},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory.", "memoryAllocationFailed"},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view.", "invalidArrayBounds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(platform::describing(c.error), c.describing);
    }
    // Equality compares the message as well as the case.
    EXPECT_EQ(DiarizerError::processingFailed("a"), DiarizerError::processingFailed("a"));
    EXPECT_FALSE(DiarizerError::processingFailed("a") == DiarizerError::processingFailed("b"));
    EXPECT_FALSE(DiarizerError::notInitialized() == DiarizerError::invalidAudioData());
}
