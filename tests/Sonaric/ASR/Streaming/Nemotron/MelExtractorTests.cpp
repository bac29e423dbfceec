/*
 * Tests for the Nemotron log-mel front end. A factory builds an AudioMelSpectrogram with fixed
 * parameters and a hop of 160. melFeatureArray turns samples into a Float32 tensor of shape [1,
 * bands, frames], transposing the front end's frame-major output and carrying no state between
 * calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"

namespace sonaric {
namespace {

// A deterministic test signal that needs no fixture; its amplitude and step are arbitrary.
std::vector<float> sineWave(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return samples;
}

TEST(NemotronMelExtractor, BuildsTheStandardFrontEnd) {
    // The band count is the only parameter; all the other settings are fixed.
    const auto extractor = NemotronMelExtractor::make(80);
    ASSERT_TRUE(extractor.mel);
    EXPECT_EQ(extractor.nMels, 80);
    EXPECT_EQ(extractor.hopLength, 160);
    const AudioMelSpectrogram& mel = *extractor.mel;
    EXPECT_EQ(mel.sampleRate(), 16000);
    EXPECT_EQ(mel.nMels(), 80);
    EXPECT_EQ(mel.nFFT(), 512);
    EXPECT_EQ(mel.hopLength(), 160);
    EXPECT_EQ(mel.winLength(), 400);
    EXPECT_FALSE(mel.windowPeriodic());
    EXPECT_FLOAT_EQ(mel.preemph(), 0.97f);
    EXPECT_EQ(mel.padTo(), 1);
    EXPECT_EQ(mel.logFloor(), 0x1p-24f);
    EXPECT_EQ(mel.logFloorMode(), AudioMelSpectrogram::LogFloorMode::additive);
    // The top of the filter bank is the Nyquist frequency of the 16 kHz rate.
    EXPECT_FLOAT_EQ(mel.fMax(), 8000.0f);
}

TEST(NemotronMelExtractor, FrameCounts) {
    const auto extractor = NemotronMelExtractor::make(128);
    // Frames are samples / 160 + 1 (35840 / 160 = 224, plus 1 gives 225); padTo of 1 means even
    // zero samples yield one frame.
    const std::pair<std::size_t, std::int64_t> rows[] = {{35840, 225}, {17920, 113}, {8960, 57},
                                                         {160, 2},     {1, 1},       {0, 1}};
    for (const auto& [samples, frames] : rows) {
        const auto array = extractor.melFeatureArray(std::vector<float>(samples, 0.0f));
        EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, 128, frames})) << samples;
        EXPECT_EQ(array->dataType(), coreml::MLMultiArrayDataType::Float32);
    }
}

TEST(NemotronMelExtractor, TransposesTheFrontEndsFramesAndCarriesNothing) {
    const auto extractor = NemotronMelExtractor::make(128);
    const auto samples = sineWave(17920);
    const auto array = extractor.melFeatureArray(samples);
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    // The reference output is frame-major, so element (m, f) sits at f × 128 + m, while the tensor
    // is indexed [0, m, f].
    const auto flat = reference.computeFlatTransposed(samples, 0.0f);
    ASSERT_EQ(flat.numFrames, 113);
    for (std::int64_t f : {0, 7, 112})
        for (std::int64_t m : {0, 5, 127})
            EXPECT_EQ(array->get({0, m, f}).floatValue(), flat.mel[static_cast<std::size_t>(f * 128 + m)])
                << m << ", " << f;
    EXPECT_EQ(array->get({0, 5, 7}).floatValue(), flat.mel[7 * 128 + 5]);

    // A second call, after another input in between, gives the same tensor.
    extractor.melFeatureArray(sineWave(999));
    const auto again = extractor.melFeatureArray(samples);
    EXPECT_EQ(std::memcmp(again->dataPointer(), array->dataPointer(), 128 * 113 * sizeof(float)), 0);
}

TEST(NemotronMelExtractor, RefusesABrokenFrontEnd) {
    // A null front end is refused with an ASRError rather than dereferenced.
    NemotronMelExtractor none{nullptr, 128, 160};
    EXPECT_THROW(none.melFeatureArray(sineWave(160)), ASRError);
    // More bands claimed than the front end makes: refused before anything is read.
    auto extractor = NemotronMelExtractor::make(64);
    // The claimed band count must match the front end's own; a mismatch throws before any buffer
    // of the wrong size is read.
    extractor.nMels = 128;
    EXPECT_THROW(extractor.melFeatureArray(sineWave(160)), ASRError);
}

}  // namespace
}  // namespace sonaric
