/*
 * Checks OfflineEmbeddingExtractor from model description to finished records. It covers how input
 * shapes are resolved and which tensor names the two models must declare. It then covers input
 * padding, feature recentring, the rule that picks speaker masks, record timing with weight
 * resampling, batching, mask-similarity reuse, streamed chunks and span embedding. The fixture
 * builds the extractor from scripted FBANK, embedding and PLDA models that all write to one shared
 * Calls record, so a test can check what each model received as well as what came back. A
 * LogCapture gathers the "OfflineEmbedding" lines that several tests assert on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineEmbeddingExtractor.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Diarization/Offline/ScriptedDiarizerModels.hpp"

namespace {

using namespace sonaric;
using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayDataType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sample i holds i + 1, so any value read back from a model input gives its source position: for
// example, 48001 is sample index 48000.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i + 1);
    return samples;
}

// Only the shape is set; the enumerated-shape and size-range parts of the constraint keep their
// defaults.
MLMultiArrayConstraint constraint(std::vector<std::int64_t> shape) {
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    return c;
}

// Read together, the lastDimension cases take the last positive entry of the described shape, so
// {1, 160000, -1} gives 160000 and {1, 1, -1} gives 1. The window value (7 or 589) is used only
// when no entry is positive, the shape is empty or there is no description.
TEST(EmbeddingExtractorShapes, FollowTheModelsDescriptionsWithTheWindowAsFallback) {
    using E = OfflineEmbeddingExtractor;
    EXPECT_EQ(E::lastDimension(constraint({1, 1, 160000}), 160000), 160000);
    EXPECT_EQ(E::lastDimension(constraint({1, 160000, -1}), 7), 160000);
    EXPECT_EQ(E::lastDimension(constraint({1, 1, -1}), 7), 1);
    EXPECT_EQ(E::lastDimension(constraint({-1}), 7), 7);
    EXPECT_EQ(E::lastDimension(constraint({}), 589), 589);
    EXPECT_EQ(E::lastDimension(std::nullopt, 589), 589);
    // The model's own shape wins over the desired rank.
    EXPECT_EQ(E::resolvedShape(constraint({1, 160000}), {1, 1, 160000}), (std::vector<std::int64_t>{1, 160000}));
    // A zero in the model's shape makes the whole desired shape win, not just that one dimension.
    EXPECT_EQ(E::resolvedShape(constraint({1, 1, 0}), {1, 1, 160000}), (std::vector<std::int64_t>{1, 1, 160000}));
    EXPECT_EQ(E::resolvedShape(constraint({}), {1, 589}), (std::vector<std::int64_t>{1, 589}));
    auto enumerated = constraint({1, 1, 5});
    enumerated.shapeConstraint.enumeratedShapes = {{1, -1, 8}, {1, 1, 9}};
    // The first enumerated shape {1, -1, 8} takes precedence over the plain shape {1, 1, 5}, and
    // its -1 is filled from the desired shape, which gives 3.
    EXPECT_EQ(E::resolvedShape(enumerated, {1, 3, 4}), (std::vector<std::int64_t>{1, 3, 8}));
    EXPECT_EQ(E::dimensionCount(enumerated), 3);
    MLMultiArrayConstraint ranged;
    ranged.shapeConstraint.sizeRangeForDimension = {{1, 32}, {0, -1}};
    // With only size ranges and no shape, the desired shape is used, and the rank comes from the
    // number of ranges, here 2.
    EXPECT_EQ(E::resolvedShape(ranged, {1, 589}), (std::vector<std::int64_t>{1, 589}));
    EXPECT_EQ(E::dimensionCount(ranged), 2);
}

class EmbeddingStageTest : public ::testing::Test {
protected:
    // Console mirroring is turned off per test, and the window is shortened so that the scripted
    // 16000-sample models match it.
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        config.segmentation.windowDurationSeconds = 1.0;  // 16,000 samples, 100 filterbank frames
    }

    // All three scripted models share `calls`; `make`, when given, scripts the embedding model's
    // output vector.
    OfflineEmbeddingExtractor extractor(std::int64_t weightFrames = 59,
                                        std::function<std::vector<float>(const std::vector<float>&)> make = nullptr) {
        return OfflineEmbeddingExtractor(scripted::fbank(16000, calls),
                                         scripted::embedding(16000, weightFrames, calls, std::move(make)),
                                         PLDATransform(scripted::pldaRho(calls), {}), config);
    }

    // One window of `frames` frames whose local speaker 0 is active on [first, last] and speaker 1 on
    // [overlapFirst, overlapLast].
    static SegmentationOutput oneWindow(std::int64_t frames, std::int64_t first, std::int64_t last,
                                        std::int64_t overlapFirst = -1, std::int64_t overlapLast = -2) {
        SegmentationOutput output;
        output.numChunks = 1;
        output.numFrames = frames;
        output.numSpeakers = 3;
        output.chunkOffsets = {0.0};
        // Makes `frames` frames span exactly the fixture's 1 s window.
        output.frameDuration = 1.0 / static_cast<double>(frames);
        std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
        for (std::int64_t t = first; t <= last; ++t) weights[static_cast<std::size_t>(t)][0] = 1.0f;
        // The default bounds -1 and -2 fail `t >= 0` at once, so speaker 1 stays silent unless an
        // overlap is given.
        for (std::int64_t t = overlapFirst; t >= 0 && t <= overlapLast; ++t)
            weights[static_cast<std::size_t>(t)][1] = 1.0f;
        output.speakerWeights = {weights};
        // One empty row per frame; these tests drive the extractor through speaker weights only.
        output.logProbs = {std::vector<std::vector<float>>(static_cast<std::size_t>(frames))};
        return output;
    }

    // Shared by every model built in the fixture, so counts and captured inputs add up across the
    // warm-up and real calls.
    std::shared_ptr<scripted::Calls> calls = std::make_shared<scripted::Calls>();
    OfflineDiarizerConfig config;
    testsupport::LogCapture log;
};

// Each case gives one model a description that lacks exactly one required name. Construction must
// throw modelNotLoaded with that exact message and must log the same text once at error level.
TEST_F(EmbeddingStageTest, ModelsWithoutTheirTensorsAreRefusedWithTheReason) {
    using namespace coreml::testing;
    const auto fbankModel = scripted::fbank(16000, calls);
    const auto embeddingModel = scripted::embedding(16000, 59, calls);
    const auto model = [](std::vector<coreml::MLFeatureDescription> inputs,
                          std::vector<coreml::MLFeatureDescription> outputs) {
        // The script returns no outputs; only the description is expected to be examined, because
        // construction should reject it.
        return makeScriptedModel(describe(std::move(inputs), std::move(outputs)),
                                 [](const ScriptInputs&, coreml::MLState*) { return ScriptOutputs{}; });
    };
    const auto array = [](const std::string& name) {
        // Every feature has the same type and shape, so only the names differ between cases.
        return arrayFeature(name, MLMultiArrayDataType::Float32, {1, 4});
    };
    struct Case {
        std::shared_ptr<coreml::MLModel> fbank, embedding;
        std::string message;
    };
    const std::vector<Case> cases = {
        {model({array("samples")}, {array("fbank_features")}), embeddingModel,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {model({array("audio")}, {array("features")}), embeddingModel,
         "FBANK model missing `fbank_features` multiarray output"},
        {fbankModel, model({array("weights")}, {array("embedding")}),
         "Embedding model missing `fbank_features` multiarray input"},
        {fbankModel, model({array("fbank_features")}, {array("embedding")}),
         "Embedding model missing `weights` multiarray input"},
        {fbankModel, model({array("fbank_features"), array("weights")}, {array("vector")}),
         "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        // Cleared per case so ElementsAre sees only this case's single message.
        log.clear();
        try {
            OfflineEmbeddingExtractor(c.fbank, c.embedding, PLDATransform(scripted::pldaRho(calls), {}), config);
            // Reached only when the constructor accepted a model it should have refused.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_THAT(log.messages("OfflineEmbedding", platform::logging::LogType::error), ElementsAre(c.message));
        }
    }
}

// The audio shape comes from the scripted FBANK model, the 589 weight frames from the embedding
// model and the limit from the default batch size of 32. All are fixed at construction and
// reported in one configuration log line.
TEST_F(EmbeddingStageTest, ConstructionFixesShapesAndTheBatchLimit) {
    const auto e = extractor(589);
    EXPECT_EQ(e.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 16000}));
    EXPECT_EQ(e.audioSampleCount(), 16000);
    EXPECT_EQ(e.weightFrameCount(), 589);
    EXPECT_EQ(e.weightInputShape(), (std::vector<std::int64_t>{1, 589}));
    EXPECT_EQ(e.modelBatchLimit(), 32);
    EXPECT_THAT(
        log.messages("OfflineEmbedding"),
        ElementsAre("Offline embedding configured with FBANK input audio[1×1×16000] → fbank_features; embedding "
                    "consumes fbank_features + weights[1×589] (frames=589), maxBatch=32, output=embedding"));
    // The cases show the limit clamped into [1, 32]: 0 gives 1, 64 gives 32 and 7 stays 7. A fresh
    // extractor is built each time because the limit is read at construction.
    for (auto [batch, limit] : {std::pair{0, 1}, {64, 32}, {7, 7}}) {
        config.embedding.batchSize = batch;
        EXPECT_EQ(extractor().modelBatchLimit(), limit);
    }
}

TEST_F(EmbeddingStageTest, InputsAreZeroPaddedAndWrittenThroughPaddedStrides) {
    const auto e = extractor(589);
    const auto samples = ramp(1000);
    // 1000 samples go into a 16000-sample input, so values 1..1000 fill the front and the
    // remaining 15000 are zero.
    const auto audio = e.makeAudioInput(samples.data(), 1000);
    const auto values = audio->floatValues();
    EXPECT_EQ(values[999], 1000.0f);
    EXPECT_EQ(values[1000], 0.0f);
    EXPECT_EQ(std::count(values.begin(), values.end(), 0.0f), 15000);
    // [1, 589] Neural Engine rows are padded to 592 elements.
    const auto weights = e.makeWeightsInput(std::vector<float>(600, 1.0f));
    // The row stride is the padded width, not the logical 589.
    EXPECT_EQ(weights->strides()[0], 592);
    const auto w = weights->floatValues();
    // Of the 600 weights supplied, only 589 are written into the array.
    EXPECT_EQ(std::count(w.begin(), w.end(), 1.0f), 589);
}

// The audio holds ones in its first 800 of 1600 samples. Feature row 0 is 0..9 across the 10
// frames and row 1 is a constant 5, so each row's voiced mean can be checked exactly.
TEST_F(EmbeddingStageTest, FeaturesOfAZeroPaddedWindowAreRecentredOnItsVoicedFrames) {
    auto audio =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 1600}, MLMultiArrayDataType::Float32);
    for (int i = 0; i < 800; ++i) audio->set(i, 1.0);  // frames 0..4 hold audio, 5..9 lie in the zero tail
    auto features =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 2, 10}, MLMultiArrayDataType::Float32);
    for (int j = 0; j < 10; ++j) {
        features->set({0, 0, 0, j}, static_cast<double>(j));
        features->set({0, 0, 1, j}, 5.0);
    }
    // The voiced-frame mean is subtracted from every frame, including tail frames 5..9: row 0
    // becomes j - 2, and row 1 becomes 5 - 5 = 0.
    OfflineEmbeddingExtractor::recenterFeatures(*features, *audio);
    // Frames 0..4 touch samples below 800 (frame 4 spans 640...1040): mean of row 0 over them is 2.
    for (int j = 0; j < 10; ++j) {
        EXPECT_FLOAT_EQ(features->get({0, 0, 0, j}).floatValue(), static_cast<float>(j) - 2.0f);
        EXPECT_FLOAT_EQ(features->get({0, 0, 1, j}).floatValue(), 0.0f);
    }
    // A window with audio throughout, or features of another rank, stay as they are.
    for (int i = 0; i < 1600; ++i) audio->set(i, 1.0);
    OfflineEmbeddingExtractor::recenterFeatures(*features, *audio);
    // Frame 9 still holds 9 - 2 = 7 from the first pass. Recentring again over all ten frames
    // would subtract 2.5 and give 4.5.
    EXPECT_FLOAT_EQ(features->get({0, 0, 0, 9}).floatValue(), 7.0f);
}

// Each case places speaker 0 in one 589-frame window, sometimes with speaker 1 overlapping. It
// checks how many records speaker 0 gets, the sum of the weights used and whether a fallback mask
// was logged. With 118 clean frames a record appears; with 117 it does not.
TEST_F(EmbeddingStageTest, TheSelectionRuleNeedsCleanActivityOnAFifthOfTheWindow) {
    struct Case {
        const char* name;
        std::int64_t first, last, overlapFirst, overlapLast;
        bool excludeOverlap;
        double minSegment;
        std::size_t records;  // of local speaker 0
        float weightSum;
        bool fallback;
    };
    // 589 frames per 10 s window: minActive is 59 at 1 s, 177 at 3 s; a fifth is 117.8 frames.
    const std::vector<Case> cases = {
        {"117 frames", 0, 116, -1, -2, true, 1.0, 0, 0, false},
        {"118 frames", 0, 117, -1, -2, true, 1.0, 1, 118, false},
        {"250 of 300 overlapped", 0, 299, 50, 299, true, 1.0, 0, 0, false},
        {"overlap kept", 0, 299, 50, 299, false, 1.0, 1, 300, false},
        {"full mask when clean is too short", 0, 249, 150, 249, true, 3.0, 1, 250, true},
    };
    // A 10 s window gives 160000 samples, which matches the 160000-sample scripted models built in
    // the loop.
    config.segmentation.windowDurationSeconds = 10.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        config.embedding.excludeOverlap = c.excludeOverlap;
        config.embedding.minSegmentDurationSeconds = c.minSegment;
        auto segmentation = oneWindow(589, c.first, c.last, c.overlapFirst, c.overlapLast);
        segmentation.frameDuration = 10.0 / 589;
        // Built per case because the embedding settings are read at construction.
        const OfflineEmbeddingExtractor e(scripted::fbank(160000, calls), scripted::embedding(160000, 589, calls),
                                          PLDATransform(scripted::pldaRho(calls), {}), config);
        const auto records = e.extractEmbeddings(std::vector<float>(160000, 0.1f), segmentation);
        std::size_t ofSpeaker0 = 0;
        for (const auto& r : records) {
            if (r.speakerIndex != 0) continue;
            ++ofSpeaker0;
            float sum = 0;
            for (float w : r.frameWeights) sum += w;
            // Weights are 0 or 1 and the model also takes 589 frames, so the sum is the number of
            // frames the chosen mask kept: 118, 300 or the full 250.
            EXPECT_EQ(sum, c.weightSum);
            EXPECT_EQ(r.rho128.size(), 128u);
        }
        EXPECT_EQ(ofSpeaker0, c.records);
        bool loggedFallback = false;
        for (const auto& m : log.messages("OfflineEmbedding"))
            if (m.find("fallbackMasks=1,") != std::string::npos) loggedFallback = true;
        EXPECT_EQ(loggedFallback, c.fallback);
    }
}

TEST_F(EmbeddingStageTest, ARecordCarriesItsFramesTimesAndResampledWeights) {
    // The segmentation has 59 frames and the embedding model takes 118, so the mask must be
    // resampled.
    const auto e = extractor(118);  // weights are resampled from 59 to 118 frames
    auto segmentation = oneWindow(59, 10, 39);
    segmentation.chunkOffsets = {3.0};
    const auto records = e.extractEmbeddings(ramp(64000), segmentation);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].startFrame, 10);
    EXPECT_EQ(records[0].endFrame, 39);
    // Frame 10 at 1/59 s per frame, shifted by the 3 s chunk offset.
    EXPECT_DOUBLE_EQ(records[0].startTime, 3.0 + 10.0 / 59);
    // Frames 10..39 inclusive span 30 frames, so the end time is the end of frame 39.
    EXPECT_NEAR(records[0].endTime - records[0].startTime, 30.0 / 59, 1e-12);
    ASSERT_EQ(calls->embeddingWeights.size(), 2u);  // the warm-up, then the record
    EXPECT_EQ(calls->embeddingWeights[1].size(), 118u);
    // Linear interpolation between half-frame centres: target 19 lies a quarter of the way from
    // frame 9 (silent) to frame 10 (active).
    EXPECT_EQ(calls->embeddingWeights[1][18], 0.0f);
    EXPECT_EQ(calls->embeddingWeights[1][19], 0.25f);
    EXPECT_EQ(calls->embeddingWeights[1][21], 1.0f);
    // The window's audio was read from 3 s on.
    EXPECT_EQ(calls->lastFbankAudio[0], 48001.0f);
}

// Forty 1 s windows, 0.2 s apart, each with speaker 0 on frames 0..29, yield one record per
// window.
TEST_F(EmbeddingStageTest, WindowsAndEmbeddingsAreBatchedBy32) {
    SegmentationOutput segmentation;
    segmentation.numFrames = 59;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 1.0 / 59;
    for (int w = 0; w < 40; ++w) {
        segmentation.speakerWeights.push_back(oneWindow(59, 0, 29).speakerWeights[0]);
        segmentation.chunkOffsets.push_back(0.2 * w);
    }
    segmentation.numChunks = 40;
    // 160000 samples (10 s) cover the last window, which starts at 7.8 s.
    const auto records = extractor().extractEmbeddings(ramp(16000 * 10), segmentation);
    ASSERT_EQ(records.size(), 40u);
    // Records come back in chunk order even though they are produced in two batches.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)].chunkIndex, i);
    // Each PLDA flush warms up on one row first: 32 rows, then the remaining 8.
    EXPECT_THAT(calls->pldaBatches, ElementsAre(1, 32, 1, 8));
    // 40 windows in batches of 32 take two FBANK batches: 32, then 8.
    EXPECT_THAT(log.messages("OfflineEmbedding"), ::testing::Contains(HasSubstr("batches(fbank=2, plda=2)")));
}

TEST_F(EmbeddingStageTest, SimilarMasksWithinOneFilterbankBatchReuseTheirEmbedding) {
    // Masks on frames 0..29 and 1..30 share 29 of 30 active frames, so their cosine is 29/30 ≈
    // 0.967, which is above 0.9.
    config.embedding.skipStrategy = EmbeddingSkipStrategy::maskSimilarity(0.9f);
    SegmentationOutput segmentation;
    segmentation.numFrames = 59;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 1.0 / 59;
    segmentation.speakerWeights = {oneWindow(59, 0, 29).speakerWeights[0], oneWindow(59, 1, 30).speakerWeights[0]};
    segmentation.chunkOffsets = {0.0, 0.2};
    segmentation.numChunks = 2;
    const auto records = extractor().extractEmbeddings(ramp(32000), segmentation);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(calls->embedding.load(), 2);  // the warm-up and the first window only
    // The second window reuses the first window's embedding instead of running the model.
    EXPECT_EQ(records[1].embedding256, records[0].embedding256);
    // The reused record still keeps its own mask's frame range.
    EXPECT_EQ(records[1].startFrame, 1);
    EXPECT_THAT(log.messages("OfflineEmbedding"), ::testing::Contains(HasSubstr(", skipped=1/2")));
}

TEST_F(EmbeddingStageTest, AStreamEndingWithAnErrorFailsTheRunAndOneEndingEmptyGivesNothing) {
    const auto e = extractor();
    {
        auto [stream, continuation] = OfflineEmbeddingExtractor::ChunkStream::makeStream();
        SegmentationChunk chunk{0, 0.0, 1.0 / 59, {}, oneWindow(59, 0, 29).speakerWeights[0]};
        continuation.yield(chunk);
        // The error is delivered after a chunk has already been yielded, so the failure surfaces
        // mid-run.
        continuation.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
        EXPECT_THROW(
            {
                try {
                    e.extractEmbeddings(ArrayAudioSampleSource(ramp(16000)), stream);
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "segmentation broke");
                    // Rethrown so that EXPECT_THROW also sees the exception type.
                    throw;
                }
            },
            std::runtime_error);
    }
    log.clear();
    auto [stream, continuation] = OfflineEmbeddingExtractor::ChunkStream::makeStream();
    // A stream finished with no chunks yields an empty result, and this is logged rather than
    // thrown.
    continuation.finish();
    EXPECT_TRUE(e.extractEmbeddings(ArrayAudioSampleSource(ramp(16000)), stream).empty());
    EXPECT_THAT(log.messages("OfflineEmbedding"), ElementsAre("Embedding extractor produced no valid speaker masks"));
}

TEST_F(EmbeddingStageTest, ASpanIsLoopedToAWholeWindowAndAnEmptyOneIsRefused) {
    const auto e = extractor();
    const ArrayAudioSampleSource source(ramp(48000));
    // At 16 kHz, seconds 1.5 to 2.0 are samples 24000..31999, which hold values 24001..32000 and
    // make up 8000 samples.
    const auto embedding = e.embedSpan(source, 1.5, 2.0);
    EXPECT_EQ(embedding.size(), 256u);
    ASSERT_EQ(calls->lastFbankAudio.size(), 16000u);
    EXPECT_EQ(calls->lastFbankAudio[0], 24001.0f);
    EXPECT_EQ(calls->lastFbankAudio[7999], 32000.0f);
    // The 8000-sample span repeats to fill the 16000-sample window, so index 8000 wraps back to
    // the span's first value.
    EXPECT_EQ(calls->lastFbankAudio[8000], 24001.0f);
    // Looping the span fills the window, and every one of the 59 weight frames is 1.
    EXPECT_EQ(calls->embeddingWeights.back(), std::vector<float>(59, 1.0f));
    try {
        e.embedSpan(source, 5.0, 5.0);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "embedSpan: empty span [5.0s, 5.0s)");
    }
    // A NaN bound is refused with the same error type as an empty span.
    EXPECT_THROW(e.embedSpan(source, std::nan(""), 2.0), OfflineDiarizationError);
}

// Identical masks score 1. Masks of different length, a mask with zero norm and empty masks all
// score 0 rather than failing.
TEST(EmbeddingMaskCosine, IsZeroForMismatchedOrSilentMasks) {
    EXPECT_FLOAT_EQ(OfflineEmbeddingExtractor::cosineSimilarity({1, 0, 1}, {1, 0, 1}), 1.0f);
    EXPECT_EQ(OfflineEmbeddingExtractor::cosineSimilarity({1, 0}, {1, 0, 1}), 0.0f);
    EXPECT_EQ(OfflineEmbeddingExtractor::cosineSimilarity({1, 1}, {0, 0}), 0.0f);
    EXPECT_EQ(OfflineEmbeddingExtractor::cosineSimilarity({}, {}), 0.0f);
}

}  // namespace
