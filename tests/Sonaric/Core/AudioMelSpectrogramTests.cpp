/*
 * Tests the log-mel spectrogram: Hann windows, the 128-band filterbank over 257 bins, frame counts
 * in centred and pre-padded modes, zero-filled trailing frames, the log floor, agreement of the
 * band-major and frame-major layouts, and a check against a direct DFT. noise gives seeded uniform
 * samples in [-0.5, 0.5), so every run sees the same input. Most tests use the default
 * configuration, whose centred frame count follows (N + 512 - 400) / 160 + 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"

using sonaric::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

namespace {
std::vector<float> noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> out(n);
    for (auto& v : out) v = dist(rng);
    return out;
}
// The natural log of 2^-24, about -16.6355, which a band reaches when its energy is zero.
const float kLnFloor = std::log(0x1p-24f);
}  // namespace

TEST(AudioMelSpectrogram, WindowGoldenValues) {
    // false gives the symmetric window, whose two ends are exactly zero and whose two middle
    // samples match; true gives the periodic one, whose peak 1.0 sits at index 200 and whose last
    // sample is small but not zero.
    const auto symmetric = AudioMelSpectrogram::hannWindow(400, false);
    EXPECT_EQ(symmetric.front(), 0.0f);
    EXPECT_EQ(symmetric.back(), 0.0f);
    EXPECT_NEAR(symmetric[199], 0.9999845f, 1e-7);
    EXPECT_EQ(symmetric[199], symmetric[200]);
    const auto periodic = AudioMelSpectrogram::hannWindow(400, true);
    EXPECT_EQ(periodic.front(), 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_NEAR(periodic.back(), 6.17e-05f, 1e-7);
    EXPECT_TRUE(AudioMelSpectrogram::hannWindow(0, false).empty());
}

TEST(AudioMelSpectrogram, FilterbankGoldenValues) {
    AudioMelSpectrogram mel;
    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (const auto& row : bank) {
        // 257 bins, 512 / 2 + 1, and every band must have at least one nonzero weight.
        ASSERT_EQ(row.size(), 257u);
        bool nonzero = false;
        for (float w : row) nonzero = nonzero || w != 0.0f;
        EXPECT_TRUE(nonzero);
    }
    // Band edges: mel-to-Hz of evenly spaced mels between 0 and the mel of 8000 Hz.
    const float melHi = AudioMelSpectrogram::hzToMel(8000.0f);
    // Dividing by 129 spaces the edges for 128 bands plus one, so edge(129) lands on 8000 Hz up to
    // float rounding.
    auto edge = [&](int i) { return AudioMelSpectrogram::melToHz((melHi * static_cast<float>(i)) / 129.0f); };
    EXPECT_EQ(edge(0), 0.0f);
    EXPECT_FLOAT_EQ(edge(1), 23.382761f);
    EXPECT_FLOAT_EQ(edge(2), 46.765522f);
    EXPECT_FLOAT_EQ(edge(3), 70.148285f);
    EXPECT_FLOAT_EQ(edge(129), 8000.002f);
    int nonzeroInBand0 = 0;
    for (float w : bank[0]) nonzeroInBand0 += w != 0.0f;
    // The first band spans edges 0 to about 46.8 Hz, and only one bin falls inside it.
    EXPECT_EQ(nonzeroInBand0, 1);
    EXPECT_NEAR(bank[0][1], 0.0283775f, 1e-6);
    EXPECT_GT(bank[127][256], 0.0f);
    EXPECT_NEAR(bank[127][256], 5.4e-08f, 1e-8);
}

TEST(AudioMelSpectrogram, FrameCounts) {
    AudioMelSpectrogram mel;
    const auto second = noise(16000);
    // With 16000 samples the centred count is (16000 + 112) / 160 + 1 = 101; with 16050 it is
    // 16162 / 160 = 101, plus 1, so 102.
    EXPECT_EQ(mel.computeFlatTransposed(second, 0.0f, Mode::center).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0.0f, Mode::prePadded).melLength, 97);
    EXPECT_EQ(mel.computeFlat(second, 0.0f).melLength, 101);
    EXPECT_EQ(mel.compute(second).melLength, 98);
    EXPECT_EQ(mel.computeFlatTransposed(noise(16050), 0.0f).melLength, 102);
    EXPECT_EQ(mel.computeFlatTransposed(noise(400), 0.0f, Mode::prePadded).melLength, 1);
    const auto short300 = mel.computeFlatTransposed(noise(300), 0.0f, Mode::prePadded);
    EXPECT_EQ(short300.melLength, 0);
    // Too short for a single frame, yet the buffer keeps one frame of 128 zeros, the same shape
    // that empty input gives.
    EXPECT_EQ(short300.numFrames, 1);
    EXPECT_EQ(short300.mel, std::vector<float>(128, 0.0f));
}

TEST(AudioMelSpectrogram, EmptyAudio) {
    AudioMelSpectrogram mel;
    for (auto result : {mel.computeFlat({}, 0.0f), mel.computeFlatTransposed({}, 0.0f)}) {
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
    }
    const auto batch = mel.compute({});
    EXPECT_TRUE(batch.mel.empty());
    EXPECT_EQ(batch.melLength, 0);
}

TEST(AudioMelSpectrogram, PadToFillsTrailingFramesWithZero) {
    // The trailing 4 rounds numFrames up to a multiple of four, so 5 valid frames fill a buffer of
    // 8, and frames 5 to 7 must be zero in both layouts.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 4);
    // 5 centred frames: (N + 512 - 400) / 160 + 1 = 5  ->  N = 528.
    const auto out = mel.computeFlat(noise(528), 0.0f);
    ASSERT_EQ(out.melLength, 5);
    ASSERT_EQ(out.numFrames, 8);
    for (int m = 0; m < 128; ++m)
        for (int t = 5; t < 8; ++t) EXPECT_EQ(out.mel[m * 8 + t], 0.0f);
    const auto transposed = mel.computeFlatTransposed(noise(528), 0.0f);
    EXPECT_EQ(transposed.numFrames, 8);
    for (int i = 5 * 128; i < 8 * 128; ++i) EXPECT_EQ(transposed.mel[i], 0.0f);
}

TEST(AudioMelSpectrogram, ExpectedFrameCountBeyondTheSignalHoldsTheFloor) {
    AudioMelSpectrogram mel;
    // Unlike padding frames, requested frames count in melLength, and a frame whose window sees
    // only padding holds the log floor, not zero.
    const auto out = mel.computeFlatTransposed(noise(300), 0.0f, Mode::center, 10);
    ASSERT_EQ(out.melLength, 10);
    // Frame 9 starts at 9 * 160 + 56, past the 812 padded samples.
    for (int m = 0; m < 128; ++m) EXPECT_FLOAT_EQ(out.mel[9 * 128 + m], kLnFloor);
    EXPECT_NEAR(kLnFloor, -16.635532f, 1e-5);
}

TEST(AudioMelSpectrogram, SilenceGivesTheLogOfTheFloorInBothModes) {
    const std::vector<float> silence(4000, 0.0f);
    // At zero energy the floor alone sets the value, so both modes must give log(1e-10) in every
    // cell.
    for (auto mode : {Floor::additive, Floor::clamped}) {
        AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 1e-10f, mode);
        const auto out = mel.computeFlatTransposed(silence, 0.0f);
        for (std::int64_t i = 0; i < out.melLength * 128; ++i) ASSERT_FLOAT_EQ(out.mel[i], std::log(1e-10f));
    }
}

TEST(AudioMelSpectrogram, LayoutsAgreeAndLastSampleOnlyTouchesTheFirstFrames) {
    AudioMelSpectrogram mel;
    const auto audio = noise(3200);
    const auto bandMajor = mel.computeFlat(audio, 0.25f);
    const auto frameMajor = mel.computeFlatTransposed(audio, 0.25f);
    ASSERT_EQ(bandMajor.melLength, frameMajor.melLength);
    const auto frames = bandMajor.melLength;
    // Band-major stores band m of frame t at m * frames + t and frame-major at t * 128 + m, and
    // the two must hold identical values.
    for (std::int64_t t = 0; t < frames; ++t)
        for (int m = 0; m < 128; ++m) ASSERT_EQ(bandMajor.mel[m * frames + t], frameMajor.mel[t * 128 + m]);
    // The previous sample enters only y[half]; frames whose window misses it are unchanged.
    const auto other = mel.computeFlatTransposed(audio, -0.75f);
    EXPECT_NE(other.mel[0 * 128 + 10], frameMajor.mel[0 * 128 + 10]);
    for (std::int64_t t = 2; t < frames; ++t)
        for (int m = 0; m < 128; ++m) ASSERT_EQ(other.mel[t * 128 + m], frameMajor.mel[t * 128 + m]);
}

TEST(AudioMelSpectrogram, MatchesADirectDftReference) {
    // The transform and the band sums against a plain O(n^2) DFT in double precision.
    AudioMelSpectrogram mel(16000, 40, 512, 160, 400, 0.0f, 1, 0x1p-24f, Floor::additive, false);
    const auto audio = noise(1200, 3);
    const auto out = mel.compute(audio);
    const auto& window = mel.getHannWindow();
    const auto& bank = mel.getFilterbank();
    for (std::int64_t t = 0; t < out.melLength; ++t) {
        std::vector<double> frame(512, 0.0);
        // The 400 windowed samples are zero-filled to 512 before the transform.
        for (int j = 0; j < 400; ++j) frame[j] = audio[t * 160 + j] * window[j];
        std::vector<double> power(257);
        for (int k = 0; k < 257; ++k) {
            std::complex<double> sum;
            for (int n = 0; n < 512; ++n) sum += frame[n] * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 512);
            // The power of bin k is |X_k|^2, for k from 0 to 256.
            power[k] = std::norm(sum);
        }
        for (int m = 0; m < 40; ++m) {
            double energy = 0;
            for (int k = 0; k < 257; ++k) energy += bank[m][k] * power[k];
            // compute returns a batch indexed [batch][band][frame]; the 2e-3 tolerance covers
            // float arithmetic against the double reference.
            EXPECT_NEAR(out.mel[0][m][t], std::log(energy + 0x1p-24), 2e-3) << "t=" << t << " m=" << m;
        }
    }
}

TEST(AudioMelSpectrogram, NonFiniteInputPropagatesLikeADenseProduct) {
    AudioMelSpectrogram mel;
    auto audio = noise(1600);
    audio[800] = std::numeric_limits<float>::infinity();
    const auto out = mel.computeFlatTransposed(audio, 0.0f);
    // Frames whose window holds the infinity are NaN in every band, not finite in the far bands.
    const std::int64_t t = 5;  // window of frame 5 covers padded samples 856..1255, i.e. x[600..999]
    // The band sums multiply every bin, and a zero weight times an infinite bin gives NaN, so
    // every band of the frame turns NaN, not just the bands near the spike.
    for (int m = 0; m < 128; ++m) EXPECT_TRUE(std::isnan(out.mel[t * 128 + m])) << m;
}
