/*
 * Checks the filters of AudioPostProcessor on synthetic 24 kHz signals: the high-pass
 * removeRumble, the low-pass smoothHighFrequencies, the shelf deEss, and applyTtsPostProcessing,
 * which chains them. Frequency tests feed sines and compare the RMS of the settled second half
 * before and after, in decibels. The other tests check exact sample values on constants, steps and
 * short buffers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "Sonaric/TTS/FrontEnd/AudioPostProcessor.hpp"

namespace app = sonaric::AudioPostProcessor;

namespace {

constexpr float sampleRate = 24000.0f;

// A unit-amplitude sine starting at phase 0, so its first sample is exactly 0.
std::vector<float> sine(float frequency, std::size_t count, float rate = sampleRate) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    return samples;
}

// The RMS over the second half, after the filter has settled.
double settledRms(const std::vector<float>& samples) {
    double sum = 0;
    const std::size_t from = samples.size() / 2;
    for (std::size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(samples.size() - from));
}

double gainDb(const std::vector<float>& before, const std::vector<float>& after) {
    // An amplitude ratio in decibels: halving the RMS gives about -6.02 dB, and an unchanged
    // signal gives 0.
    return 20.0 * std::log10(settledRms(after) / settledRms(before));
}

}  // namespace

TEST(AudioPostProcessor, HighPassTurnsAConstantIntoZeroFromSampleOne) {
    std::vector<float> samples(64, 0.5f);
    // Exact equality: the first sample passes through, and each later sample of a constant must
    // become exactly 0, not merely small.
    app::removeRumble(samples, sampleRate, 80.0f);
    EXPECT_EQ(samples[0], 0.5f);
    for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i], 0.0f) << i;
}

TEST(AudioPostProcessor, HighPassRemovesRumbleAndKeepsSpeech) {
    // 20 Hz is two octaves below the 80 Hz corner; 48,000 samples are two seconds, so the measured
    // second half starts one second in.
    const auto low = sine(20.0f, 48000);
    auto filteredLow = low;
    app::removeRumble(filteredLow, sampleRate, 80.0f);
    EXPECT_LT(gainDb(low, filteredLow), -10.0);

    const auto voice = sine(1000.0f, 24000);
    auto filteredVoice = voice;
    app::removeRumble(filteredVoice, sampleRate, 80.0f);
    EXPECT_NEAR(gainDb(voice, filteredVoice), 0.0, 0.25);
}

TEST(AudioPostProcessor, LowPassPassesDirectCurrentAndDampsHighTones) {
    std::vector<float> constant(256, -0.25f);
    app::smoothHighFrequencies(constant, sampleRate, 10000.0f);
    for (float v : constant) EXPECT_NEAR(v, -0.25f, 1e-6f);

    // 11 kHz sits near the 12 kHz Nyquist limit of 24 kHz audio and well above the 3 kHz corner.
    const auto high = sine(11000.0f, 24000);
    auto filtered = high;
    app::smoothHighFrequencies(filtered, sampleRate, 3000.0f);
    EXPECT_LT(gainDb(high, filtered), -6.0);
    // The sine's first sample is 0, so this checks that the first output keeps it.
    EXPECT_EQ(filtered[0], high[0]);
}

TEST(AudioPostProcessor, ShelfCutsAboveTheCornerOnly) {
    // Above 6 kHz the shelf's gain must match each requested cut within 0.5 dB, while 100 Hz stays
    // within 0.1 dB.
    for (float reduction : {-3.0f, -6.0f, -12.0f}) {
        const auto bass = sine(100.0f, 48000);
        auto filteredBass = bass;
        app::deEss(filteredBass, sampleRate, 6000.0f, reduction);
        EXPECT_NEAR(gainDb(bass, filteredBass), 0.0, 0.1) << reduction;

        const auto hiss = sine(11500.0f, 48000);
        auto filteredHiss = hiss;
        app::deEss(filteredHiss, sampleRate, 6000.0f, reduction);
        EXPECT_NEAR(gainDb(hiss, filteredHiss), reduction, 0.5) << reduction;
    }
}

TEST(AudioPostProcessor, ShortBuffersAndTheFirstSample) {
    std::vector<float> one{0.7f};
    app::applyTtsPostProcessing(one, sampleRate, -6.0f, true);
    // A single sample comes out of the full chain unchanged.
    EXPECT_EQ(one, std::vector<float>{0.7f});

    std::vector<float> two{0.7f, 0.7f};
    auto deEssed = two;
    app::deEss(deEssed, sampleRate, 6000.0f, -6.0f);
    EXPECT_EQ(deEssed, two);  // fewer than 3 samples
    auto highPassed = two;
    app::removeRumble(highPassed, sampleRate, 80.0f);
    // Two samples behave like the constant test: the first passes through and the second becomes
    // 0.
    EXPECT_EQ(highPassed[0], 0.7f);
    EXPECT_EQ(highPassed[1], 0.0f);
    // A step from 0 to 1: the low-pass keeps the first sample and moves only part of the way
    // toward 1.
    auto lowPassed = std::vector<float>{0.0f, 1.0f};
    app::smoothHighFrequencies(lowPassed, sampleRate, 10000.0f);
    EXPECT_EQ(lowPassed[0], 0.0f);
    EXPECT_GT(lowPassed[1], 0.0f);
    EXPECT_LT(lowPassed[1], 1.0f);

    // The shelf filters the first sample too: its first output is b0 times the input.
    std::vector<float> three{1.0f, 0.0f, 0.0f};
    app::deEss(three, sampleRate, 6000.0f, -6.0f);
    EXPECT_GT(three[0], 0.0f);
    EXPECT_LT(three[0], 1.0f);
}

TEST(AudioPostProcessor, ChainSkipsDeEssingUnlessTheAmountIsNegative) {
    // 7 kHz lies above the 6 kHz shelf corner and below 10 kHz, so de-essing would change it.
    const auto input = sine(7000.0f, 4800);
    auto onlyHighPass = input;
    app::removeRumble(onlyHighPass, sampleRate, 80.0f);

    auto zero = input;
    // A zero or positive amount with the flag false gives exactly the high-pass output, so neither
    // the shelf nor the low-pass runs.
    app::applyTtsPostProcessing(zero, sampleRate, 0.0f, false);
    EXPECT_EQ(zero, onlyHighPass);
    auto positive = input;
    app::applyTtsPostProcessing(positive, sampleRate, 3.0f, false);
    EXPECT_EQ(positive, onlyHighPass);

    auto chained = onlyHighPass;
    app::deEss(chained, sampleRate, 6000.0f, -3.0f);
    app::smoothHighFrequencies(chained, sampleRate, 10000.0f);
    auto full = input;
    // Bit-for-bit equality fixes the chain's order and corners: high-pass at 80 Hz, shelf at 6 kHz
    // with the amount, then low-pass at 10 kHz when the flag is true.
    app::applyTtsPostProcessing(full, sampleRate, -3.0f, true);
    EXPECT_EQ(full, chained);
}
