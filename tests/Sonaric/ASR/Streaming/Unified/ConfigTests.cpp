// The unified family's arithmetic: presets, the live windower (with the final flush), the offline
// window layout, the front end's lengths and normalisation, and the feature providers' lookups.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedBatchLayout.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedFeatureProviders.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedMelExtractor.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedModelLoading.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedStreamingWindower.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(UnifiedConfigTest, PresetsDeriveTheirWindowsLatenciesAndFrontEnds) {
    struct Row {
        std::int64_t chunk, right;
        const char* suffix;
        std::int64_t windowSamples, latencyMs, melFrames;
        const char* displayName;
    };
    // Each preset's window is (70 + chunk + right) frames of 1,280 samples, for example 96 × 1,280
    // = 122,880 for 13/13. Latency is (chunk + right) × 80 ms, since 1,280 samples at 16 kHz are
    // 80 ms: 26 × 80 = 2,080. Mel frames are window / 160 + 1: 122,880 / 160 + 1 = 769.
    const Row rows[] = {{13, 13, "70_13_13", 122'880, 2080, 769, "Parakeet Unified 0.6B (2080ms)"},
                        {7, 7, "70_7_7", 107'520, 1120, 673, "Parakeet Unified 0.6B (1120ms)"},
                        {2, 2, "70_2_2", 94'720, 320, 593, "Parakeet Unified 0.6B (320ms)"},
                        {7, 1, "70_7_1", 99'840, 640, 625, "Parakeet Unified 0.6B (640ms)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.suffix);
        const auto config = UnifiedConfig::withContext(row.chunk, row.right);
        EXPECT_EQ(config.contextSuffix(), row.suffix);
        EXPECT_EQ(config.windowSamples(), row.windowSamples);
        EXPECT_EQ(config.chunkSamples(), row.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), row.right * 1280);
        EXPECT_EQ(config.latencyMs(), row.latencyMs);
        EXPECT_EQ(UnifiedMelExtractor::make(128, config.windowSamples()).totalFrames, row.melFrames);
        EXPECT_NO_THROW(config.validate());
        EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, config, UnifiedEncoderPrecision::int8).displayName(),
                  row.displayName);
        // Everything but the context is shared.
        EXPECT_EQ(config.leftFrames, 70);
        EXPECT_EQ(config.sampleRate, 16000);
        EXPECT_EQ(config.frameSamples, 1280);
        EXPECT_EQ(config.melFeatures, 128);
        EXPECT_EQ(config.decoderLayers, 2);
        EXPECT_EQ(config.decoderHidden, 640);
        EXPECT_EQ(config.blankIdx, 1024);
        EXPECT_EQ(config.maxSymbolsPerFrame, 10);
    }
    // A default-constructed config equals the 13/13 preset. The offline front end uses 240,000
    // samples whatever the config, giving 240,000 / 160 + 1 = 1,501 mel frames.
    EXPECT_EQ(UnifiedConfig{}, UnifiedConfig::withContext(13, 13));
    EXPECT_EQ(UnifiedMelExtractor::make(128, UnifiedModelLoading::melWindowSamples(UnifiedModelMode::offline, {}))
                  .totalFrames,
              1501);
}

TEST(UnifiedConfigTest, ConfigurationsNoWindowCouldRunAreRefused) {
    struct Row {
        const char* field;
        std::function<void(UnifiedConfig&)> edit;
    };
    // Each row puts one field out of range. Both windowSamples rows keep the frame fields valid
    // but make the derived window far too large, for example (1,000,000 + 26) × 1,280 samples, so
    // the message names windowSamples and not the edited field. A blankIdx of 2^31 is one more
    // than the largest int32.
    const Row rows[] = {
        {"chunkFrames", [](UnifiedConfig& c) { c.chunkFrames = 0; }},
        {"leftFrames", [](UnifiedConfig& c) { c.leftFrames = -1; }},
        {"rightFrames", [](UnifiedConfig& c) { c.rightFrames = -1; }},
        {"sampleRate", [](UnifiedConfig& c) { c.sampleRate = 0; }},
        {"frameSamples", [](UnifiedConfig& c) { c.frameSamples = 0; }},
        {"windowSamples", [](UnifiedConfig& c) { c.leftFrames = 1'000'000; }},
        {"windowSamples", [](UnifiedConfig& c) { c.chunkFrames = std::int64_t{1} << 24; }},
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = 0; }},
        {"decoderLayers", [](UnifiedConfig& c) { c.decoderLayers = 0; }},
        {"decoderHidden", [](UnifiedConfig& c) { c.decoderHidden = std::int64_t{1} << 40; }},
        {"blankIdx", [](UnifiedConfig& c) { c.blankIdx = std::int64_t{1} << 31; }},
        {"maxSymbolsPerFrame", [](UnifiedConfig& c) { c.maxSymbolsPerFrame = 0; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        UnifiedConfig config;
        row.edit(config);
        // try/catch is used instead of EXPECT_THROW so the case and the message can be checked.
        // Construction must validate, and a constructor that returns records a failure.
        try {
            StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(error.message().find(std::string("Unusable unified configuration: ") + row.field),
                      std::string::npos)
                << error.message();
        }
    }
}

TEST(UnifiedWindowerTest, FollowsTheWorkedTableOfThe2080msPreset) {
    // With the 2080 ms preset a chunk and the right context are each 16,640 samples. The first
    // window needs both, 33,280 samples, so 20,000 samples yield nothing and consume nothing.
    UnifiedStreamingWindower windower{UnifiedConfig{}};
    EXPECT_EQ(windower.nextWindow(20'000, false), std::nullopt);
    EXPECT_EQ(windower.consumedSamples, 0);
    // In StreamingWindow the third field is the start divided by 1,280, here 0. The last field is
    // the right-context frame count, 13, and it drops to 0 on a final window.
    EXPECT_EQ(windower.nextWindow(33'280, false), (StreamingWindow{0, 33'280, 0, 13}));
    EXPECT_EQ(windower.nextWindow(49'920, false), (StreamingWindow{0, 49'920, 0, 13}));
    // Each call moves the end on by one chunk, however much audio is there.
    for (std::int64_t end = 66'560; end <= 116'480; end += 16'640)
        EXPECT_EQ(windower.nextWindow(140'000, false), (StreamingWindow{0, end, 0, 13}));
    // 116,480 is still below the 122,880-sample window, so the start stays at 0. Here the end of
    // 133,120 exceeds the window, so the start slides to 133,120 − 122,880 = 10,240, which is 8
    // frames.
    EXPECT_EQ(windower.nextWindow(133'120, false), (StreamingWindow{10'240, 133'120, 8, 13}));
    EXPECT_EQ(windower.consumedSamples, 133'120);
    // The next end would be 149,760, past the 140,000 samples available, so no window is returned.
    EXPECT_EQ(windower.nextWindow(140'000, false), std::nullopt);
    // 140,000 - 122,880 = 17,120 is rounded up, never down, to a whole frame.
    EXPECT_EQ(windower.nextWindow(140'000, true), (StreamingWindow{17'920, 140'000, 14, 0}));
    EXPECT_TRUE(windower.finalFlushEmitted);
    EXPECT_EQ(windower.consumedSamples, 140'000);
    // After the final flush no further window is produced, even with more audio, until reset()
    // clears the state.
    EXPECT_EQ(windower.nextWindow(140'000, true), std::nullopt);
    EXPECT_EQ(windower.nextWindow(200'000, false), std::nullopt);
    EXPECT_EQ(windower.decodedFrames, 0);  // the recogniser's to advance
    windower.reset();
    EXPECT_EQ(windower.nextWindow(33'280, false), (StreamingWindow{0, 33'280, 0, 13}));
}

TEST(UnifiedWindowerTest, EndsOfTheStream) {
    // In the 320 ms preset a chunk and the right context are 2,560 samples each, so the first
    // window needs 5,120.
    const auto preset320 = UnifiedConfig::withContext(2, 2);
    {
        SCOPED_TRACE("nothing received");
        UnifiedStreamingWindower windower{preset320};
        // With no audio at all, the end of the stream yields no window and does not mark the flush
        // as emitted.
        EXPECT_EQ(windower.nextWindow(0, true), std::nullopt);
        EXPECT_FALSE(windower.finalFlushEmitted);
    }
    {
        SCOPED_TRACE("one sample short of the first window, then the first window");
        UnifiedStreamingWindower windower{preset320};
        EXPECT_EQ(windower.nextWindow(5'119, false), std::nullopt);
        EXPECT_EQ(windower.nextWindow(5'120, false), (StreamingWindow{0, 5'120, 0, 2}));
    }
    {
        SCOPED_TRACE("a full step that ends exactly at the end of the stream is final");
        UnifiedStreamingWindower windower{preset320};
        // The first full window coincides with the end of the stream, so it comes out final with a
        // right context of 0.
        EXPECT_EQ(windower.nextWindow(5'120, true), (StreamingWindow{0, 5'120, 0, 0}));
        EXPECT_TRUE(windower.finalFlushEmitted);
    }
    {
        SCOPED_TRACE("no new audio since the last window: a last window still decodes the look-ahead");
        UnifiedStreamingWindower windower{preset320};
        ASSERT_TRUE(windower.nextWindow(5'120, false));
        // The same span is returned again as a final window with a right context of 0, so its
        // look-ahead frames get decoded.
        EXPECT_EQ(windower.nextWindow(5'120, true), (StreamingWindow{0, 5'120, 0, 0}));
    }
    {
        SCOPED_TRACE("an ended stream with several steps buffered: whole steps, then the final rest");
        UnifiedStreamingWindower windower{preset320};
        // With the end of the stream already flagged, whole 2,560-sample steps come first (5,120,
        // 7,680, 10,240). 12,800 would pass the 12,000 available, so the last window ends at
        // 12,000 and is final.
        EXPECT_EQ(windower.nextWindow(12'000, true), (StreamingWindow{0, 5'120, 0, 2}));
        EXPECT_EQ(windower.nextWindow(12'000, true), (StreamingWindow{0, 7'680, 0, 2}));
        EXPECT_EQ(windower.nextWindow(12'000, true), (StreamingWindow{0, 10'240, 0, 2}));
        EXPECT_EQ(windower.nextWindow(12'000, true), (StreamingWindow{0, 12'000, 0, 0}));
        EXPECT_EQ(windower.nextWindow(12'000, true), std::nullopt);
    }
    {
        SCOPED_TRACE("a short stream");
        UnifiedStreamingWindower windower{preset320};
        // 100 samples, far short of a first window, still produce one final window.
        EXPECT_EQ(windower.nextWindow(100, true), (StreamingWindow{0, 100, 0, 0}));
    }
}

TEST(UnifiedBatchLayoutTest, WindowsOfFifteenSecondsOverlapByTwo) {
    // The window is 239,360 samples (187 frames), the overlap 32,000 (2 s), and the stride 239,360
    // − 32,000 = 207,360. A further window starts only when the audio runs more than the overlap
    // past it. 239,361 > 207,360 + 32,000 adds a second start, and 446,721 > 414,720 + 32,000 adds
    // a third.
    const UnifiedBatchLayout layout{UnifiedConfig{}};
    EXPECT_EQ(layout.windowSamples(), 239'360);
    EXPECT_EQ(layout.overlapSamples(), 32'000);
    EXPECT_EQ(layout.strideSamples(), 207'360);
    const std::pair<std::int64_t, std::vector<std::int64_t>> rows[] = {
        {0, {}},
        {-5, {}},
        {1, {0}},
        {207'360, {0}},
        {239'360, {0}},  // the second window would hold nothing but overlap
        {239'361, {0, 207'360}},
        {240'000, {0, 207'360}},
        {446'720, {0, 207'360}},
        {446'721, {0, 207'360, 414'720}},
        {3'600 * 16'000, {}},
    };
    for (const auto& [total, starts] : rows) {
        SCOPED_TRACE(total);
        const auto got = layout.windowStarts(total);
        // An hour is 57,600,000 samples. The last start is 277 × 207,360 = 57,438,720, which
        // leaves 161,280 samples, while a 279th start would lie past the end.
        if (total == 3'600 * 16'000) {
            // An hour: consecutive strides, the last start leaving more than the overlap.
            ASSERT_EQ(got.size(), 278u);
            EXPECT_EQ(got.back(), 277 * 207'360);
            continue;
        }
        EXPECT_EQ(got, starts);
    }
}

// Only the first `valid` samples carry signal; the rest stay zero, standing for padding.
std::vector<float> tone(std::size_t count, std::size_t valid) {
    std::vector<float> audio(count, 0.0f);
    for (std::size_t i = 0; i < valid; ++i)
        audio[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.1f * std::sin(0.9f * static_cast<float>(i));
    return audio;
}

TEST(UnifiedMelExtractorTest, NormalisesEachBinOverTheValidFramesAndZeroesTheRest) {
    // 16,000 samples give 16,000 / 160 + 1 = 101 frames. 837 valid samples give floor(837 / 160) =
    // 5 valid frames.
    const auto extractor = UnifiedMelExtractor::make(128, 16'000);
    ASSERT_EQ(extractor.totalFrames, 101);
    const std::int64_t valid = 5 * 160 + 37;  // five whole hops
    const auto audio = tone(16'000, valid);
    const auto features = extractor.extract(audio, valid);
    ASSERT_EQ(features.mel->shape(), (std::vector<std::int64_t>{1, 128, 101}));
    ASSERT_EQ(features.mel->dataType(), MLMultiArrayDataType::Float32);
    ASSERT_EQ(features.melLength->shape(), (std::vector<std::int64_t>{1}));
    ASSERT_EQ(features.melLength->dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ(features.melLength->get(0).intValue(), 5);

    // The reference: the same spectrogram, normalised in double precision with the n - 1 divisor.
    AudioMelSpectrogram spectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                    AudioMelSpectrogram::LogFloorMode::additive, false);
    // flat.mel is time-major, so bin m of frame t sits at t × 128 + m.
    const auto flat = spectrogram.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, 101);
    for (std::int64_t m = 0; m < 128; ++m) {
        double mean = 0, squares = 0;
        for (std::int64_t t = 0; t < 5; ++t) mean += flat.mel[static_cast<std::size_t>(t * 128 + m)];
        mean /= 5;
        for (std::int64_t t = 0; t < 5; ++t) {
            const double d = flat.mel[static_cast<std::size_t>(t * 128 + m)] - mean;
            squares += d * d;
        }
        // Sample standard deviation over the 5 valid frames (divisor 4), plus 1e-5. Frames 5 to
        // 100 are expected to be exactly zero.
        const double scale = std::sqrt(squares / 4) + 1e-5;
        for (std::int64_t t = 0; t < 101; ++t) {
            const double want = t < 5 ? (flat.mel[static_cast<std::size_t>(t * 128 + m)] - mean) / scale : 0.0;
            ASSERT_NEAR(features.mel->get({0, m, t}).doubleValue(), want, 2e-4) << "bin " << m << " frame " << t;
        }
    }
}

TEST(UnifiedMelExtractorTest, FewValidSamples) {
    const auto extractor = UnifiedMelExtractor::make(128, 16'000);
    struct Row {
        std::int64_t valid, length;
    };
    // The length is floor(valid / 160): 159 gives 0, 160 gives 1 and 319 gives 1. Negative counts
    // give 0, and 99,999 caps at 100, the value 16,000 samples would give.
    for (const auto& row : {Row{0, 0}, Row{159, 0}, Row{160, 1}, Row{319, 1}, Row{-4, 0}, Row{99'999, 100}}) {
        SCOPED_TRACE(row.valid);
        const auto features = extractor.extract(
            tone(16'000, static_cast<std::size_t>(std::clamp<std::int64_t>(row.valid, 0, 16'000))), row.valid);
        EXPECT_EQ(features.melLength->get(0).intValue(), row.length);
        if (row.length > 1) continue;
        // No valid frame: all zeros; one valid frame: each bin of it is its own mean, so 0 as well.
        for (const float value : features.mel->floatValues()) ASSERT_EQ(value, 0.0f);
    }
    // Input of 15,999 samples, not the extractor's 16,000, is refused with ASRError.
    const std::vector<float> wrongSize(15'999, 0.0f);
    EXPECT_THROW(extractor.extract(wrongSize, 100), ASRError);
}

TEST(UnifiedFeatureProvidersTest, ListExactNamesAndAnswerByLengthAndFirstLetter) {
    auto value = [](float v) {
        auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Float32);
        array->set(0, v);
        return coreml::MLFeatureValue(array);
    };
    auto answer = [](const coreml::MLFeatureProvider& provider, std::string_view name) {
        const auto found = provider.featureValue(name);
        // -1 marks a name the provider did not resolve. Every name below resolves, so none should
        // return it.
        return found ? found->multiArrayValue()->get(0).floatValue() : -1.0f;
    };
    const UnifiedEncoderFeatureProvider encoder(value(1), value(2));
    EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    // Besides the exact names, an unknown name of length 3 maps to mel, and any other length maps
    // to mel_length.
    for (const auto& [name, want] :
         std::vector<std::pair<std::string, float>>{{"mel", 1}, {"xyz", 1}, {"mel_length", 2}, {"", 2}, {"melt", 2}})
        EXPECT_EQ(answer(encoder, name), want) << name;

    const UnifiedDecoderFeatureProvider decoder(value(1), value(2), value(3), value(4));
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
    // In the decoder, a 4-letter name starting with h maps to h_in and any other 4-letter name to
    // c_in. A 7-letter name maps to targets, and anything else, including the empty string and
    // "h", maps to target_length.
    for (const auto& [name, want] : std::vector<std::pair<std::string, float>>{{"h_in", 1},
                                                                               {"hxyz", 1},
                                                                               {"c_in", 2},
                                                                               {"abcd", 2},
                                                                               {"targets", 3},
                                                                               {"xxxxxxx", 3},
                                                                               {"target_length", 4},
                                                                               {"", 4},
                                                                               {"h", 4}})
        EXPECT_EQ(answer(decoder, name), want) << name;

    const UnifiedJointDecisionFeatureProvider joint(value(1), value(2));
    EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    // In the joint, a name starting with e maps to encoder_step, and everything else, including
    // the empty string, to decoder_step.
    for (const auto& [name, want] : std::vector<std::pair<std::string, float>>{
             {"encoder_step", 1}, {"e", 1}, {"decoder_step", 2}, {"", 2}, {"x", 2}})
        EXPECT_EQ(answer(joint, name), want) << name;
}

TEST(UnifiedModelLoadingTest, FilesVariantsAndFrontEndsByModeAndPrecision) {
    using UnifiedModelLoading::encoderFile;
    using UnifiedModelLoading::hubVariant;
    const auto p640 = UnifiedConfig::withContext(7, 1);
    // Streaming encoder files carry the context suffix and, for int8, an _int8 suffix. Offline
    // files ignore the context, and the fp16 streaming file with a default config uses 70_13_13.
    EXPECT_EQ(encoderFile(UnifiedModelMode::streaming, UnifiedEncoderPrecision::int8, p640),
              "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc");
    EXPECT_EQ(encoderFile(UnifiedModelMode::streaming, UnifiedEncoderPrecision::fp16, {}),
              "parakeet_unified_encoder_streaming_70_13_13.mlmodelc");
    EXPECT_EQ(encoderFile(UnifiedModelMode::offline, UnifiedEncoderPrecision::int8, p640),
              "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(encoderFile(UnifiedModelMode::offline, UnifiedEncoderPrecision::fp16, {}),
              "parakeet_unified_encoder.mlmodelc");
    EXPECT_EQ(hubVariant(UnifiedModelMode::streaming, UnifiedEncoderPrecision::int8), std::nullopt);
    EXPECT_EQ(hubVariant(UnifiedModelMode::streaming, UnifiedEncoderPrecision::fp16), "fp16");
    EXPECT_EQ(hubVariant(UnifiedModelMode::offline, UnifiedEncoderPrecision::int8), "offline");
    EXPECT_EQ(hubVariant(UnifiedModelMode::offline, UnifiedEncoderPrecision::fp16), "offline-fp16");
    // The streaming front end follows the config's window, 78 × 1,280 = 99,840. The offline one is
    // a fixed 240,000 whatever the config.
    EXPECT_EQ(UnifiedModelLoading::melWindowSamples(UnifiedModelMode::streaming, p640), 99'840);
    EXPECT_EQ(UnifiedModelLoading::melWindowSamples(UnifiedModelMode::offline, p640), 240'000);
    // The streaming set is the context-specific encoder plus the decoder, the single-step joint
    // and the vocabulary.
    EXPECT_EQ(UnifiedModelLoading::requiredFiles(UnifiedModelMode::streaming, UnifiedEncoderPrecision::int8, p640),
              (ModelNames::FileNameSet{"parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc",
                                       "parakeet_unified_decoder.mlmodelc",
                                       "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"}));
    EXPECT_EQ(UnifiedModelLoading::bundleDirectory(std::filesystem::path("/models")),
              std::filesystem::path("/models/parakeet-unified-en-0.6b"));

    coreml::MLModelConfiguration all;
    all.computeUnits = coreml::MLComputeUnits::all;
    all.allowLowPrecisionAccumulationOnGPU = true;
    // For int8 a fresh configuration is built on CPU and neural engine, so the GPU accumulation
    // flag from the base is dropped. fp16 keeps the base as it is.
    const auto int8 = UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::int8, all);
    EXPECT_EQ(int8.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(int8.allowLowPrecisionAccumulationOnGPU);  // a new configuration, nothing else set
    const auto fp16 = UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::fp16, all);
    EXPECT_EQ(fp16.computeUnits, coreml::MLComputeUnits::all);
    EXPECT_TRUE(fp16.allowLowPrecisionAccumulationOnGPU);
    // A CPU-only base stays CPU-only even for int8, so the int8 override never widens the compute
    // units the caller allowed.
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    EXPECT_EQ(UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::int8, cpu).computeUnits,
              coreml::MLComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace sonaric
