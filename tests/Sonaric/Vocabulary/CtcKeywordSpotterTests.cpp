// The keyword spotter: the log-softmax, the chunk plan and the seam blend; one window through scripted
// models (input shapes and types, mel lengths, output layouts, malformed outputs, trimming); the term
// search and its thresholds; the window score; and terms spotted in generated audio over two chunks
// through tiny real bundles loaded from the fake hub with their vocabulary; audio refused for a NaN or
// infinite sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Vocabulary/CtcDPAlgorithm.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

using namespace sonaric;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Matrix = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;
namespace ct = coreml::testing;
namespace fs = std::filesystem;

using vocabtest::ScriptedCtcModels;

namespace {

// Negative infinity is the expected value wherever a probability of zero is blended or no
// alignment fits a window.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Runs the call and expects an ASRError of case processingFailed, returning its message so a test
// can compare the text. It returns "no error" when nothing is thrown, so a missing failure shows
// up as a message mismatch. Any other exception type propagates and fails the test.
std::string processingFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
        return e.message();
    }
    return "no error";
}

// ----- Pure pieces -----

TEST(CtcKeywordSpotterMathTest, StoredDefaults) {
    // Empty CtcModels with blank id 1024 give a spotter usable only for its stored settings and
    // the matrix-only entry points.
    const CtcKeywordSpotter spotter(CtcModels{}, 1024);
    EXPECT_EQ(spotter.blankId(), 1024);
    EXPECT_EQ(spotter.sampleRate(), 16000);
    EXPECT_EQ(spotter.maxModelSamples(), 240000);
    EXPECT_EQ(spotter.chunkOverlapSamples(), 32000);
    EXPECT_FALSE(spotter.debugMode());
    EXPECT_EQ(spotter.temperature(), 1.0f);
    EXPECT_EQ(spotter.blankBias(), 0.0f);
    EXPECT_EQ(spotter.logger().category(), "CtcKeywordSpotter");
    EXPECT_EQ(spotter.logger().subsystem(), AppLogger::defaultSubsystem());
    // Without models a window fails clearly instead of dereferencing nothing.
    EXPECT_EQ(processingFailure([&] { spotter.computeWindowLogProbs(std::vector<float>(10)); }),
              "CTC models are not loaded");
}

// Each row is divided by the temperature and log-softmaxed, then the bias is subtracted from the
// blank column only, with no renormalisation. For example, {1, 1} gives log(1/2) = -0.6931 in both
// columns, and a bias of 0.5 on blank 0 turns that column into -1.1931. A blank id of -1 or 2 is
// outside a row of width 2, so the bias is ignored. With temperature 2, {2, 0} becomes {1, 0},
// giving 1 - log(e + 1) = -0.3133.
TEST(CtcKeywordSpotterMathTest, LogSoftmaxTable) {
    const struct {
        Matrix rows;
        std::int64_t blankId;
        float temperature;
        float blankBias;
        Matrix expected;
    } cases[] = {
        {{{1, 1}}, 0, 1.0f, 0.0f, {{-0.6931472f, -0.6931472f}}},
        {{{1, 1}}, 0, 1.0f, 0.5f, {{-1.1931472f, -0.6931472f}}},
        {{{1, 1}}, -1, 1.0f, 0.5f, {{-0.6931472f, -0.6931472f}}},
        {{{1, 1}}, 2, 1.0f, 0.5f, {{-0.6931472f, -0.6931472f}}},
        {{{2, 0}}, 0, 2.0f, 0.0f, {{-0.3132617f, -1.3132617f}}},
        {{{}, {1000, 0}}, 0, 1.0f, 0.0f, {{}, {0.0f, -1000.0f}}},  // no overflow, empty rows stay
        {{}, 0, 1.0f, 0.0f, {}},
    };
    // Sizes are asserted first so a row-count or width mismatch stops before indexing past the
    // expected values.
    for (const auto& c : cases) {
        const auto out = CtcKeywordSpotter::applyLogSoftmax(c.rows, c.blankId, c.temperature, c.blankBias);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t r = 0; r < out.size(); ++r) {
            ASSERT_EQ(out[r].size(), c.expected[r].size());
            for (std::size_t v = 0; v < out[r].size(); ++v) EXPECT_NEAR(out[r][v], c.expected[r][v], 2e-7);
        }
    }
}

// The blend is log((e^a + e^b) / 2), the log of the mean probability. For example, log 0.2 and log
// 0.6 give log 0.4, and 0 blended with -inf gives log 0.5. -1000 with -1 gives -1 - log 2, because
// e^-1000 vanishes without underflowing the result.
TEST(CtcKeywordSpotterMathTest, BlendIsTheLogOfTheMeanProbability) {
    const struct {
        float a, b, expected;
    } cases[] = {
        {negativeInfinity, negativeInfinity, negativeInfinity},
        {-2.5f, -2.5f, -2.5f},
        {0.0f, negativeInfinity, -0.6931472f},
        {std::log(0.2f), std::log(0.6f), std::log(0.4f)},
        {-1000.0f, -1.0f, -1.0f - 0.6931472f},
    };
    for (const auto& c : cases) {
        const float blended = CtcKeywordSpotter::blendLogProbabilities(c.a, c.b);
        // Infinite expectations use exact equality, because EXPECT_NEAR would compute inf - inf,
        // which is NaN, and fail.
        if (std::isinf(c.expected))
            EXPECT_EQ(blended, c.expected);
        else
            EXPECT_NEAR(blended, c.expected, 2e-6) << c.a << " " << c.b;
    }
}

// Chunks are 240000 samples (15 s at 16 kHz) and start 208000 apart, since each overlaps the
// previous one by 32000 samples. At 448000 samples the second chunk is exactly 240000 long, so a
// third is needed only from 448001, starting at 416000.
TEST(CtcKeywordSpotterMathTest, ChunkPlans) {
    using R = CtcKeywordSpotter::ChunkRange;
    const struct {
        std::int64_t samples;
        std::vector<R> chunks;
    } cases[] = {
        {1, {{0, 1}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {208000, 240001}}},
        {300000, {{0, 240000}, {208000, 300000}}},
        {448000, {{0, 240000}, {208000, 448000}}},
        {448001, {{0, 240000}, {208000, 448000}, {416000, 448001}}},
    };
    for (const auto& c : cases) EXPECT_EQ(CtcKeywordSpotter::chunkPlan(c.samples), c.chunks) << c.samples;
}

// Builds a chunk result whose rows all hold one value, with totalFrames equal to the row count.
CtcKeywordSpotter::CtcLogProbResult chunk(std::size_t rows, float value, double frameDuration, std::size_t width = 2) {
    CtcKeywordSpotter::CtcLogProbResult r;
    r.logProbs = Matrix(rows, std::vector<float>(width, value));
    r.frameDuration = frameDuration;
    r.totalFrames = static_cast<std::int64_t>(rows);
    return r;
}

TEST(CtcKeywordSpotterMathTest, ChunksJoinWithTheOverlapBlended) {
    // The overlap is 32000 samples, or 2 s, which at 0.0797872 s per frame is 25.07, so it covers
    // 25 frames.
    const double full = 240000.0 / 188.0 / 16000.0;  // 0.0797872 s: 25 overlap frames
    // The empty middle chunk adds no rows. The first and last chunks join as 188 + 100 - 25 = 263
    // rows, and the merged frame duration comes from the first chunk, not the 0.08 of the later
    // one.
    const auto merged = CtcKeywordSpotter::mergeChunkResults(
        {chunk(188, std::log(0.2f), full), chunk(0, 0.0f, 0.1), chunk(100, std::log(0.6f), 0.08)});
    ASSERT_EQ(merged.logProbs.size(), 188u + 100u - 25u);
    EXPECT_EQ(merged.totalFrames, 263);
    EXPECT_EQ(merged.frameDuration, full);
    EXPECT_NEAR(merged.logProbs[162][0], std::log(0.2f), 1e-6);  // before the overlap
    // Rows 163 to 187 are the first chunk's last 25 rows, blended with the later chunk's first 25:
    // the mean of 0.2 and 0.6 is 0.4.
    EXPECT_NEAR(merged.logProbs[163][0], std::log(0.4f), 1e-6);  // the 25 blended rows
    EXPECT_NEAR(merged.logProbs[187][1], std::log(0.4f), 1e-6);
    EXPECT_NEAR(merged.logProbs[188][0], std::log(0.6f), 1e-6);  // the later chunk's own rows

    // A short later chunk blends only its rows; rows of different widths keep the shorter one; a
    // row pair of width zero leaves the earlier row alone.
    auto shortChunk = chunk(3, 0.0f, 0.08, 1);
    shortChunk.logProbs[2].clear();
    // All 3 rows of the short chunk fall inside the 25-frame overlap, so they are blended into
    // rows 27 to 29 and no rows are appended, leaving 30 rows.
    const auto joined = CtcKeywordSpotter::mergeChunkResults({chunk(30, -1.0f, full), shortChunk});
    ASSERT_EQ(joined.logProbs.size(), 30u);
    // Rows 27 and 28 pair width 2 with width 1, and the result keeps the shorter width.
    EXPECT_EQ(joined.logProbs[27].size(), 1u);
    EXPECT_EQ(joined.logProbs[28].size(), 1u);
    // Row 29 is paired with the cleared row of width zero, so the first chunk's two columns stay
    // as they were.
    EXPECT_EQ(joined.logProbs[29].size(), 2u);
    EXPECT_NEAR(joined.logProbs[27][0], CtcKeywordSpotter::blendLogProbabilities(-1.0f, 0.0f), 1e-7);

    // With no chunks the merge has nothing to join and returns an empty matrix.
    EXPECT_TRUE(CtcKeywordSpotter::mergeChunkResults({}).logProbs.empty());
    // When the first chunk reports a frame duration of zero, the overlap cannot be turned into
    // frames, and the merge yields an empty matrix with zero duration.
    const auto noDuration = CtcKeywordSpotter::mergeChunkResults({chunk(5, 0.0f, 0.0), chunk(5, 0.0f, 0.1)});
    EXPECT_TRUE(noDuration.logProbs.empty());
    EXPECT_EQ(noDuration.frameDuration, 0.0);
}

// ----- One window through scripted models -----

TEST(CtcKeywordSpotterWindowTest, AudioInputFollowsTheMelModelsDescription) {
    // The audio array takes the shape and element type that the mel model declares for its input.
    // With no description, it falls back to a flat Float32 array of 240000 samples.
    const struct {
        std::optional<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> declared;
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
    } cases[] = {
        {std::pair{std::vector<std::int64_t>{1, 240000}, MLMultiArrayDataType::Float16},
         {1, 240000},
         MLMultiArrayDataType::Float16},
        {std::pair{std::vector<std::int64_t>{240000}, MLMultiArrayDataType::Float32},
         {240000},
         MLMultiArrayDataType::Float32},
        {std::nullopt, {240000}, MLMultiArrayDataType::Float32},
    };
    const std::vector<float> samples{0.5f, -0.25f, 0.125f};
    // A fresh scripted model per case keeps a previous case's seenAudio from satisfying the
    // checks.
    for (const auto& c : cases) {
        ScriptedCtcModels scripted;
        scripted.audioInput = c.declared;
        scripted.undescribedAudio = !c.declared;
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        spotter.computeWindowLogProbs(samples);
        // Asserted rather than expected, because the following lines dereference seenAudio.
        ASSERT_NE(scripted.seenAudio, nullptr);
        EXPECT_EQ(scripted.seenAudio->shape(), c.shape);
        EXPECT_EQ(scripted.seenAudio->dataType(), c.type);
        EXPECT_EQ(scripted.seenAudio->get(0).floatValue(), 0.5f);
        EXPECT_EQ(scripted.seenAudio->get(2).floatValue(), 0.125f);
        EXPECT_EQ(scripted.seenAudio->get(3).floatValue(), 0.0f);  // padding is zero
        EXPECT_EQ(scripted.seenAudio->get(239999).floatValue(), 0.0f);
        // The reported length is the caller's 3 samples, not the 240000 of the zero-padded array.
        EXPECT_EQ(scripted.seenAudioLength, 3);
    }
}

// Rows are trimmed to the share of the window that holds audio. For example, 16000 samples /
// (240000 / 188) = 12.53 rows, kept as 13. One sample keeps 1 row, and 300000 samples use only the
// first window's 240000, keeping all 188.
TEST(CtcKeywordSpotterWindowTest, TrimmingAndFrameDuration) {
    const struct {
        std::size_t samples;
        std::size_t rows;
    } cases[] = {{240000, 188}, {16000, 13}, {1, 1}, {300000, 188}};
    for (const auto& c : cases) {
        ScriptedCtcModels scripted;
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        const auto result = spotter.computeWindowLogProbs(std::vector<float>(c.samples, 0.01f));
        // Only one window is computed here, so at most 240000 samples count as used.
        const auto used = std::min<std::size_t>(c.samples, 240000);
        EXPECT_EQ(result.logProbs.size(), c.rows) << c.samples;
        EXPECT_EQ(result.totalFrames, static_cast<std::int64_t>(c.rows));
        EXPECT_EQ(result.audioSamplesUsed, static_cast<std::int64_t>(used));
        // The frame duration is derived from the used samples over the kept rows. For example,
        // 16000 / 13 / 16000 = 0.0769 s.
        EXPECT_DOUBLE_EQ(result.frameDuration, static_cast<double>(used) / static_cast<double>(c.rows) / 16000.0);
        // The rows are log-probabilities: column 0 holds e^2 / (e^2 + 3).
        EXPECT_NEAR(result.logProbs[0][0], std::log(std::exp(2.0f) / (std::exp(2.0f) + 3.0f)), 1e-6);
    }
}

// Without a reported value, the mel length is the last dimension of the mel shape. A reported
// float is truncated, so 150.9 gives 150. For rank 4, dimension 2 is used instead. Zero, negative,
// 0.5 (truncated to 0), NaN and 1e10 are all refused with the same invalid-length message.
TEST(CtcKeywordSpotterWindowTest, MelLengthSources) {
    const struct {
        std::vector<std::int64_t> melShape;
        std::optional<float> reported;
        std::int64_t expected;  // -1: the invalid-length error
    } cases[] = {
        {{1, 80, 188}, std::nullopt, 188}, {{1, 80, 188}, 150.0f, 150},    {{1, 80, 188}, 150.9f, 150},
        {{1, 80, 7, 188}, 150.0f, 7},  // rank 4: dimension 2 whatever "mel_length" says
        {{1, 80, 0, 188}, 150.0f, -1},     {{1, 80, 188}, 0.0f, -1},       {{1, 80, 188}, -3.0f, -1},
        {{1, 80, 188}, 0.5f, -1},          {{1, 80, 0}, std::nullopt, -1}, {{1, 80, 188}, std::nanf(""), -1},
        {{1, 80, 188}, 1e10f, -1},
    };
    for (const auto& c : cases) {
        ScriptedCtcModels scripted;
        scripted.melShape = c.melShape;
        scripted.melLength = c.reported;
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        const auto run = [&] { spotter.computeWindowLogProbs(std::vector<float>(100, 0.0f)); };
        if (c.expected < 0) {
            EXPECT_EQ(processingFailure(run), "Invalid mel_length for CTC encoder input");
        } else {
            run();
            EXPECT_EQ(scripted.seenMelLength, c.expected);
        }
    }
}

// Each malformed case must fail with its own message rather than produce a matrix.
TEST(CtcKeywordSpotterWindowTest, MalformedOutputsFailClearly) {
    {
        ScriptedCtcModels scripted;
        scripted.melFeatures = false;
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        EXPECT_EQ(processingFailure([&] { spotter.computeWindowLogProbs(std::vector<float>(10)); }),
                  "Missing melspectrogram_features from CTC MelSpectrogram model");
    }
    {
        ScriptedCtcModels scripted;
        // The head output is found only under ctc_head_raw_output or ctc_head_output, so any other
        // name is treated as missing.
        scripted.ctcName = "logits";
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        EXPECT_EQ(processingFailure([&] { spotter.computeWindowLogProbs(std::vector<float>(10)); }),
                  "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    const struct {
        std::vector<std::int64_t> shape;
        std::string message;
    } ranks[] = {{{1, 2, 3, 4, 5}, "Unexpected CTC output rank: [1, 2, 3, 4, 5]"},
                 {{188, 4}, "Unexpected CTC output rank: [188, 4]"}};
    // Only ranks 3 and 4 are read. Other ranks are refused, and the message lists the whole shape.
    for (const auto& c : ranks) {
        ScriptedCtcModels scripted;
        scripted.ctc = [shape = c.shape](std::int64_t) {
            return std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
        };
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        EXPECT_EQ(processingFailure([&] { spotter.computeWindowLogProbs(std::vector<float>(10)); }), c.message);
    }
    // Zero-sized dimensions are an empty matrix, which spotting turns into an empty result.
    for (const std::vector<std::int64_t>& shape :
         {std::vector<std::int64_t>{1, 0, 1025}, {1, 188, 0}, {0, 188, 4}, {1, 1025, 1, 0}, {1, 4, 0, 188}}) {
        ScriptedCtcModels scripted;
        scripted.ctc = [shape](std::int64_t) {
            return std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
        };
        const CtcKeywordSpotter spotter(scripted.make(), 0);
        const auto window = spotter.computeWindowLogProbs(std::vector<float>(10));
        EXPECT_TRUE(window.logProbs.empty());
        EXPECT_EQ(window.frameDuration, 0.0);
        const CustomVocabularyContext vocabulary({CustomVocabularyTerm("term", std::nullopt, {}, {}, Ids{1})}, 0.5f,
                                                 -12.0f, 0.52f, 0.54f, 3);
        // Spotting over that empty window returns no detections and zero frames rather than
        // failing.
        const auto spotted = spotter.spotKeywordsWithLogProbs(std::vector<float>(10), vocabulary);
        EXPECT_TRUE(spotted.detections.empty());
        EXPECT_EQ(spotted.totalFrames, 0);
    }
}

TEST(CtcKeywordSpotterWindowTest, OutputLayoutsAreReadThroughShapeStridesAndType) {
    // Value of frame t, column v: distinct everywhere, so a mixed-up axis shows.
    const auto value = [](std::int64_t t, std::int64_t v) {
        return static_cast<float>(t) * 0.25f - static_cast<float>(v);
    };
    // Each expected row is rebuilt from the raw values through applyLogSoftmax with blank 0,
    // temperature 1 and no bias, which matches the spotter built with blank id 0 here.
    const auto expectRows = [&](const Matrix& rows, std::int64_t frames, std::int64_t columns) {
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames));
        for (std::int64_t t = 0; t < frames; ++t) {
            std::vector<std::vector<float>> raw{std::vector<float>(static_cast<std::size_t>(columns))};
            for (std::int64_t v = 0; v < columns; ++v) raw[0][static_cast<std::size_t>(v)] = value(t, v);
            const auto expected = CtcKeywordSpotter::applyLogSoftmax(raw, 0, 1.0f, 0.0f)[0];
            for (std::int64_t v = 0; v < columns; ++v)
                EXPECT_NEAR(rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)],
                            expected[static_cast<std::size_t>(v)], 1e-5);
        }
    };
    // Rank 4 [1, V, 1, T] with padded strides, as Float16, named "ctc_head_output".
    ScriptedCtcModels rank4;
    // The second accepted output name is used here, together with rank 4.
    rank4.ctcName = "ctc_head_output";
    rank4.ctc = [&](std::int64_t) {
        // Shape [1, V, 1, T] with a column stride of 200 for 188 frames leaves padding between
        // columns. The values are quarter steps up to 46.75, which Float16 stores exactly, so the
        // 1e-5 tolerance holds.
        auto array =
            std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 5, 1, 188}, MLMultiArrayDataType::Float16,
                                           std::vector<std::int64_t>{5 * 200, 200, 200, 1});
        for (std::int64_t t = 0; t < 188; ++t)
            for (std::int64_t v = 0; v < 5; ++v) array->set({0, v, 0, t}, value(t, v));
        return array;
    };
    expectRows(CtcKeywordSpotter(rank4.make(), 0).computeWindowLogProbs(std::vector<float>(240000)).logProbs, 188, 5);
    // Rank 3 [1, T, V] transposed in memory (frame stride 1), as Double.
    ScriptedCtcModels rank3;
    rank3.ctc = [&](std::int64_t) {
        // Strides {564, 1, 188} make frames adjacent in memory although the shape lists frames
        // before columns, so the reader must follow the strides rather than assume row-major
        // order.
        auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 188, 3}, MLMultiArrayDataType::Double,
                                                    std::vector<std::int64_t>{188 * 3, 1, 188});
        for (std::int64_t t = 0; t < 188; ++t)
            for (std::int64_t v = 0; v < 3; ++v) array->set({0, t, v}, value(t, v));
        return array;
    };
    expectRows(CtcKeywordSpotter(rank3.make(), 0).computeWindowLogProbs(std::vector<float>(240000)).logProbs, 188, 3);
}

// Blank id 3 is passed here, while the scripted rows favour column 0.
TEST(CtcKeywordSpotterWindowTest, LongAudioRunsChunksAndEmptyAudioRunsNothing) {
    ScriptedCtcModels scripted;
    int windows = 0;
    scripted.ctc = [&windows](std::int64_t) {
        ++windows;
        return ScriptedCtcModels::frameMajor(188, 4, [](std::int64_t, std::int64_t v) { return v == 0 ? 2.0f : 0.0f; });
    };
    const CtcKeywordSpotter spotter(scripted.make(), 3);
    const CustomVocabularyContext none({}, 0.5f, -12.0f, 0.52f, 0.54f, 3);
    // Empty audio runs no window at all; the counter stays at 0.
    const auto empty = spotter.spotKeywordsWithLogProbs({}, none);
    EXPECT_EQ(windows, 0);
    EXPECT_TRUE(empty.logProbs.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);

    const auto result = spotter.spotKeywordsWithLogProbs(std::vector<float>(300000, 0.01f), none);
    EXPECT_EQ(windows, 2);
    // The second window gets 300000 - 208000 = 92000 samples.
    EXPECT_EQ(scripted.seenAudioLength, 92000);
    // 188 rows, then the second window's 73 kept rows (ceil(92000 / 1276.6)) less the 25 blended.
    EXPECT_EQ(result.totalFrames, 188 + 73 - 25);
    EXPECT_EQ(result.logProbs.size(), 236u);
    EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188.0 / 16000.0);
    EXPECT_TRUE(result.detections.empty());  // no terms, but the matrix is there
    // The chunked entry point produces the same matrix as spotting, and it reports all 300000
    // samples as used.
    const auto chunked = spotter.computeChunkedLogProbs(std::vector<float>(300000, 0.01f));
    EXPECT_EQ(chunked.audioSamplesUsed, 300000);
    EXPECT_EQ(chunked.logProbs, result.logProbs);
    // One sample more than a window already takes two; exactly a window takes one, untrimmed.
    windows = 0;
    // The second window holds 32001 samples, which is ceil(32001 / 1276.6) = 26 rows. Less the 25
    // blended rows, that adds 1 frame.
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(240001, 0.01f), none).totalFrames, 188 + 1);
    EXPECT_EQ(windows, 2);
    windows = 0;
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(240000, 0.01f), none).totalFrames, 188);
    EXPECT_EQ(windows, 1);
}

// A NaN or infinite sample, first, in the middle or last, of audio of one window or of two, is refused
// by every entry that takes audio with invalidAudioData naming its value and its index in the caller's
// audio, before either model runs: its log-probabilities would score every term wrongly without any
// error.
TEST(CtcKeywordSpotterWindowTest, NonFiniteAudioIsRefusedWithTheValueAndItsIndexBeforeAnyModelRuns) {
    // Counting windows proves that no encoder run took place for any refused input.
    ScriptedCtcModels scripted;
    int windows = 0;
    scripted.ctc = [&windows](std::int64_t) {
        ++windows;
        return ScriptedCtcModels::frameMajor(188, 4, [](std::int64_t, std::int64_t v) { return v == 0 ? 2.0f : 0.0f; });
    };
    const CtcKeywordSpotter spotter(scripted.make(), 3);
    const CustomVocabularyContext none({}, 0.5f, -12.0f, 0.52f, 0.54f, 3);
    using sonaric::testing::invalidAudioMessage;
    // 16000 samples fit in one window, while 300000 need two, so refusal is checked on both paths.
    for (const std::size_t length : {std::size_t{16000}, std::size_t{300000}}) {
        const auto clean = sonaric::testing::sines(length, 16000, {440.0});
        for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
            SCOPED_TRACE(c.name + " of " + std::to_string(length));
            const std::string expected = sonaric::testing::nonFiniteText(c.samples);
            // All three entry points must give the identical message for the same bad sample.
            EXPECT_EQ(invalidAudioMessage([&] { spotter.spotKeywordsWithLogProbs(c.samples, none); }), expected);
            EXPECT_EQ(invalidAudioMessage([&] { spotter.computeWindowLogProbs(c.samples); }), expected);
            EXPECT_EQ(invalidAudioMessage([&] { spotter.computeChunkedLogProbs(c.samples); }), expected);
        }
    }
    EXPECT_EQ(windows, 0);
    EXPECT_EQ(scripted.seenAudio, nullptr);
    // After all the refusals, clean audio still gives the 236 frames of the long-audio test, so
    // refusing input does not disturb the spotter.
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(300000, 0.01f), none).totalFrames, 188 + 73 - 25);
}

// ----- The term search -----

CtcKeywordSpotter matrixOnlySpotter(std::int64_t blankId) {
    // A spotter without models is enough for the search and scoring entry points, which take a
    // ready matrix.
    return CtcKeywordSpotter(CtcModels{}, blankId);
}

// The default minimum term length of 3 is what makes two-character terms skipped in the tests
// below.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength);
}

// T = number of tokens frames, frame k certain of nothing but token k+1 at `perToken`: the only path.
Matrix exactPath(std::size_t tokens, float perToken) {
    // Column 0 is the blank, set to -1000, so staying on the blank costs far more than following
    // the tokens.
    Matrix m(tokens, std::vector<float>(tokens + 1, -1000.0f));
    for (std::size_t k = 0; k < tokens; ++k) m[k][k + 1] = perToken;
    return m;
}

// The detection score is the mean per-token log-probability, here equal to perToken. With a
// minScore of -12, the accepted score loosens as terms get longer: 3 tokens pass at -12, 4 tokens
// pass at -12.5 but not -13.5, and 7 tokens pass at -15.5 but not -16.5. Without a minScore the
// cut differs: 7 tokens at -15.5 fail, while 1 token at -15 passes.
TEST(CtcKeywordSpotterSearchTest, ThresholdsPerTokenCount) {
    const struct {
        std::size_t tokens;
        float perToken;
        std::optional<float> minScore;
        bool detected;
    } cases[] = {
        {3, -12.0f, -12.0f, true},       {3, -12.5f, -12.0f, false},       {2, -12.5f, -12.0f, false},
        {4, -12.5f, -12.0f, true},       {4, -13.5f, -12.0f, false},       {7, -15.5f, -12.0f, true},
        {7, -16.5f, -12.0f, false},      {7, -15.5f, std::nullopt, false}, {7, -14.5f, std::nullopt, true},
        {1, -15.0f, std::nullopt, true},
    };
    const auto spotter = matrixOnlySpotter(0);
    for (const auto& c : cases) {
        Ids ids(c.tokens);
        // Token ids 1 to n match column k + 1 of exactPath's row k.
        for (std::size_t k = 0; k < c.tokens; ++k) ids[k] = static_cast<std::int64_t>(k + 1);
        const auto result =
            spotter.spotKeywordsFromLogProbs(exactPath(c.tokens, c.perToken), 0.08,
                                             vocabularyOf({CustomVocabularyTerm("term", {}, {}, {}, ids)}), c.minScore);
        EXPECT_EQ(result.detections.size(), c.detected ? 1u : 0u) << c.tokens << " " << c.perToken;
        if (c.detected) {
            EXPECT_FLOAT_EQ(result.detections[0].score, c.perToken);
        }
    }
}

TEST(CtcKeywordSpotterSearchTest, TermsAreGatedByLengthAndTokens) {
    // Tokens 1 to 4 at frames 10 to 13, the blank (0) elsewhere.
    Matrix m(20, std::vector<float>{-0.01f, -20.0f, -20.0f, -20.0f, -20.0f});
    // Frame f puts token f - 9 at -0.01, so frame 10 holds token 1 and frame 13 holds token 4,
    // with the blank pushed down.
    for (std::size_t f = 10; f < 14; ++f) {
        m[f][0] = -20.0f;
        m[f][f - 9] = -0.01f;
    }
    const Ids ids{1, 2, 3, 4};
    const auto spotter = matrixOnlySpotter(0);
    const auto result = spotter.spotKeywordsFromLogProbs(
        m, 0.08,
        vocabularyOf({
            CustomVocabularyTerm("ab", {}, {}, {}, ids),            // two characters: skipped
            CustomVocabularyTerm("abcd", {}, {}, {}, ids),          // searched
            CustomVocabularyTerm("ae\u0301", {}, {}, {}, ids),      // two characters: skipped
            CustomVocabularyTerm("empty ctc", {}, {}, ids, Ids{}),  // no fall-back
            CustomVocabularyTerm("token ids", {}, {}, ids),         // tokenIds used
            CustomVocabularyTerm("none at all"),                    // nothing to search
            CustomVocabularyTerm("abcd", {}, {}, {}, ids),          // searched again
        }),
        std::nullopt);
    // Duplicates are searched and reported again, in vocabulary order.
    ASSERT_EQ(result.detections.size(), 3u);
    EXPECT_EQ(result.detections[0].term.text, "abcd");
    EXPECT_EQ(result.detections[1].term.text, "token ids");
    EXPECT_EQ(result.detections[2].term.text, "abcd");
    const auto& d = result.detections[0];
    EXPECT_EQ(d.startFrame, 10);
    // The end frame is exclusive: tokens at frames 10 to 13 end at 14. Times are frame times 0.08.
    EXPECT_EQ(d.endFrame, 14);
    EXPECT_DOUBLE_EQ(d.startTime, 10 * 0.08);
    EXPECT_DOUBLE_EQ(d.endTime, 14 * 0.08);
    EXPECT_EQ(d.totalFrames, 20);
    EXPECT_EQ(result.totalFrames, 20);
    EXPECT_EQ(result.frameDuration, 0.08);
    EXPECT_EQ(result.logProbs, m);

    // An empty matrix gives zero frame duration and no detections, even though 0.08 was passed.
    const auto empty =
        spotter.spotKeywordsFromLogProbs({}, 0.08, vocabularyOf({CustomVocabularyTerm("abcd", {}, {}, {}, ids)}));
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_TRUE(empty.detections.empty());
    // A vocabulary of one-character terms with a minimum of 1 is searched.
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(m, 0.08, vocabularyOf({CustomVocabularyTerm("a", {}, {}, {}, ids)}, 1))
                  .detections.size(),
              1u);
}

TEST(CtcKeywordSpotterSearchTest, ConstrainedScoreWindows) {
    // Tokens 1 then 2 at frames 4 and 5 (blank 0 elsewhere), and a weaker pair at frames 12 and 13.
    Matrix m(16, std::vector<float>{-0.1f, -9.0f, -9.0f});
    // Frames 4 and 5 hold the strong pair at -0.5 each, and frames 12 and 13 hold the weaker pair
    // at -2 each.
    m[4] = {-9.0f, -0.5f, -9.0f};
    m[5] = {-9.0f, -9.0f, -0.5f};
    m[12] = {-9.0f, -2.0f, -9.0f};
    m[13] = {-9.0f, -9.0f, -2.0f};
    const auto spotter = matrixOnlySpotter(0);
    const Ids pair{1, 2};
    const struct {
        Ids tokens;
        std::int64_t start, end;
        float expected;
    } cases[] = {
        {pair, -5, 100, -0.5f},  // the whole matrix
        {pair, 0, 16, -0.5f},
        {pair, 4, 6, -0.5f},             // exactly the two frames
        {pair, 8, 16, -2.0f},            // only the weaker pair
        {pair, 6, 6, negativeInfinity},  // empty window
        {pair, 9, 3, negativeInfinity},
        {{}, 0, 16, negativeInfinity},   // no tokens
        {pair, 4, 5, negativeInfinity},  // shorter than the tokens
        {Ids{1, -1, 2}, 4, 6, negativeInfinity},
        {Ids{1, -1, 2}, 3, 7, -4.75f},                      // 1 at 4 (-0.5) or 3, wildcard, 2 at 5 or 6: (-0.5 - 9) / 2
        {Ids{7}, 0, 16, CtcDPAlgorithm::unreachableScore},  // no path: finite
        {Ids{-1}, 0, 3, 0.0f},                              // only a wildcard: not divided
    };
    for (const auto& c : cases) {
        // The window [start, end) is clamped to the matrix, and the score is the best alignment's
        // total over the number of non-wildcard tokens. For example, (-0.5 - 0.5) / 2 = -0.5 for
        // the strong pair. An empty or reversed window, no tokens, or fewer frames than tokens
        // gives -inf. A token id with no column gives the finite unreachableScore, so that case is
        // compared exactly too.
        const float score = spotter.constrainedCtcScore(m, c.tokens, c.start, c.end);
        if (std::isinf(c.expected) || c.expected == CtcDPAlgorithm::unreachableScore)
            EXPECT_EQ(score, c.expected) << c.start << " " << c.end;
        else
            EXPECT_NEAR(score, c.expected, 1e-5) << c.start << " " << c.end;
    }
}

// ----- Real bundles from the fake hub -----

// Column energies of the tiny CTC head: "▁k", "o", "n", blank, then three pieces no audio reaches.
const std::vector<double> centres{0.04, 0.16, 0.36, 0.0, 4.0, 5.0, 6.0};
// The blank id 3 matches "<blank>" in the vocabulary written below.
constexpr std::int64_t blank = 3;

class CtcKeywordSpotterBundleTest : public repotest::RepositoryTest {
protected:
    // The bundles, vocabulary and tokenizer are published as the parakeetCtc110m repository on the
    // fake hub. XDG_DATA_HOME points under the test directory, so downloads land in
    // directory/data.
    void SetUp() override {
        RepositoryTest::SetUp();
        const fs::path staging = directory / "staging";
        fs::create_directories(staging);
        vocabtest::writeMelBundle(staging / "MelSpectrogram.mlmodelc");
        vocabtest::writeEncoderBundle(staging / "AudioEncoder.mlmodelc", centres);
        writeFile(staging / "vocab.json", R"({"0":"▁k","1":"o","2":"n","3":"<blank>","4":"▁","5":"k","6":"▁n"})");
        // The merges join "▁ k" and "▁ n", so "kon" tokenises as ▁k o n = {0, 1, 2} and "nok" as
        // ▁n o k = {6, 1, 5}.
        writeFile(staging / "tokenizer.json",
                  R"({"model":{"type":"BPE","vocab":{"▁k":0,"o":1,"n":2,"<blank>":3,"▁":4,"k":5,"▁n":6},)"
                  R"("merges":["▁ k","▁ n"]}})");
        hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(Repo::parakeetCtc110m)),
                                                  std::string(revision(Repo::parakeetCtc110m))));
        data.emplace("XDG_DATA_HOME", (directory / "data").string());
    }
    void TearDown() override {
        // The environment is restored before the base teardown runs.
        data.reset();
        RepositoryTest::TearDown();
    }

    std::optional<ScopedEnvironment> data;
};

TEST_F(CtcKeywordSpotterBundleTest, SpotsTermsInGeneratedAudioOverTwoChunks) {
    // The second line gives "nok" the alias "noc", and "no" stays under the minimum length.
    writeFile(directory / "terms.txt", "kon\nnok: noc\nno\n");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens((directory / "terms.txt").string());
    const fs::path folder = directory / "data" / "Sonaric" / "Models" / "parakeet-ctc-110m-coreml";
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    ASSERT_EQ(loaded.vocab.terms.size(), 3u);
    EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, (Ids{0, 1, 2}));
    EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds, (Ids{6, 1, 5}));
    EXPECT_EQ(loaded.vocab.terms[1].aliases, (std::vector<std::string>{"noc"}));
    // Loaded terms carry only CTC token ids, with no tokenIds.
    EXPECT_EQ(loaded.vocab.terms[1].tokenIds, std::nullopt);
    EXPECT_EQ(loaded.models.vocabulary.size(), 7u);

    // 18.75 s: windows [0, 15 s) and [13 s, 18.75 s); 0.1 s frames, 20 of them blended at the seam.
    std::vector<float> audio(300000, 0.0f);
    // The term at frame 136 falls in the blended seam (frames 130 to 149), and the one at 160
    // falls only in the second window.
    for (const std::int64_t frame : {50, 136, 160}) vocabtest::speakTerm(audio, frame);
    const CtcKeywordSpotter spotter(loaded.models, blank);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, loaded.vocab);
    EXPECT_EQ(result.totalFrames, 150 + 58 - 20);
    EXPECT_NEAR(result.frameDuration, 0.1, 1e-12);
    ASSERT_EQ(result.detections.size(), 3u);  // "nok" is nowhere and "no" is too short
    const std::int64_t starts[] = {50, 136, 160};
    for (std::size_t i = 0; i < 3; ++i) {
        // The start is free and every frame of "k" costs a little (its column is 3.2 above the
        // blank's), so the alignment takes only the last one; "o" and "n" are certain, so the
        // plateau of equal scores ends after the last frame of "n".
        const auto& d = result.detections[i];
        EXPECT_EQ(d.term.text, "kon");
        EXPECT_EQ(d.startFrame, starts[i] + 2);
        EXPECT_EQ(d.endFrame, starts[i] + 9);
        EXPECT_NEAR(d.startTime, 0.1 * static_cast<double>(starts[i] + 2), 1e-9);
        EXPECT_GT(d.score, -1.0f);
    }
    // The matrix found again by the search alone, and the window score of the term there.
    const auto again = spotter.spotKeywordsFromLogProbs(result.logProbs, result.frameDuration, loaded.vocab);
    EXPECT_EQ(again.detections.size(), 3u);
    // Frames 158 to 171 hold the term spoken at 160, while frames 100 to 130 hold no speech, so
    // the same tokens score far lower there.
    EXPECT_GT(spotter.constrainedCtcScore(result.logProbs, Ids{0, 1, 2}, 158, 171), -1.0f);
    EXPECT_LT(spotter.constrainedCtcScore(result.logProbs, Ids{0, 1, 2}, 100, 130), -5.0f);
}

TEST_F(CtcKeywordSpotterBundleTest, LoadWithCtcTokensPassesErrorsOn) {
    // The models load, then the vocabulary file is missing.
    try {
        // The models are already in place from setup, so only the missing vocabulary file can
        // fail.
        CustomVocabularyContext::loadWithCtcTokens((directory / "absent.txt").string());
        FAIL();
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.code(), 260);
    }
    // Without a hub repository to fetch from, the download fails before anything is read.
    hub->reset();
    fs::remove_all(directory / "data");
    writeFile(directory / "terms.txt", "kon\n");
    EXPECT_ANY_THROW(CustomVocabularyContext::loadWithCtcTokens((directory / "terms.txt").string()));
}

}  // namespace
