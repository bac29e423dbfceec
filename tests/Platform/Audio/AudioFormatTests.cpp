/*
 * Tests audio format validation, equality and description text, round trips through stream
 * descriptions, PCM buffer plane layout and frame capacity, and the status that
 * AudioSampleBuffer's copy returns for each kind of bad request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"

using namespace platform;

// Rates that are zero, negative, infinite or NaN are refused, as are channel counts of zero or
// above the maximum and a non-PCM sample type.
TEST(AudioFormatTest, RefusesFormatsNoBufferCouldCarry) {
    struct Case {
        AudioCommonFormat type;
        double rate;
        std::uint32_t channels;
    };
    const Case refused[] = {
        {AudioCommonFormat::pcmFormatFloat32, 0.0, 1},
        {AudioCommonFormat::pcmFormatFloat32, -16000.0, 1},
        {AudioCommonFormat::pcmFormatFloat32, std::numeric_limits<double>::infinity(), 1},
        {AudioCommonFormat::pcmFormatFloat32, std::nan(""), 1},
        {AudioCommonFormat::pcmFormatFloat32, 16000.0, 0},
        {AudioCommonFormat::pcmFormatFloat32, 16000.0, AudioFormat::maxChannelCount + 1},
        {AudioCommonFormat::otherFormat, 16000.0, 1},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(AudioFormat::make(c.type, c.rate, c.channels, false)) << c.rate << " Hz, " << c.channels << " ch";
    // The largest allowed channel count is still accepted.
    EXPECT_TRUE(AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100.0, AudioFormat::maxChannelCount, true));
}

// standard(rate, channels) equals Float32 deinterleaved at that rate and channel count.
TEST(AudioFormatTest, EqualityComparesRateChannelsTypeAndLayout) {
    const auto base = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000.0, 2, false);
    EXPECT_EQ(base, *AudioFormat::standard(16000.0, 2));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000.0, 2, true));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 2, false));
    EXPECT_NE(base, *AudioFormat::standard(16000.0, 1));
    // Rates are compared exactly, so half a hertz makes two formats differ.
    EXPECT_NE(base, *AudioFormat::standard(16000.5, 2));
    // A single channel has no layout to speak of.
    EXPECT_EQ(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 8000.0, 1, true),
              *AudioFormat::standard(8000.0, 1));
    // The description text lists channels, rate, sample type and layout.
    EXPECT_EQ(base.description(), "2 ch, 16000 Hz, Float32, deinterleaved");
}

// Each format is turned into a stream description and back and must come out equal, across four
// sample types and both layouts.
TEST(AudioFormatTest, StreamDescriptionsRoundTripAndInconsistentOnesAreRefused) {
    for (const auto& format :
         {*AudioFormat::standard(48000.0, 6), *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100.0, 2, true),
          *AudioFormat::make(AudioCommonFormat::pcmFormatInt32, 8000.0, 1, false),
          *AudioFormat::make(AudioCommonFormat::pcmFormatFloat64, 22050.0, 3, true)}) {
        const auto description = format.streamDescription();
        ASSERT_TRUE(AudioFormat::make(description)) << format.description();
        EXPECT_EQ(*AudioFormat::make(description), format);
    }
    // Each variant breaks one field of a valid 16-bit interleaved stereo description.
    auto good = AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100.0, 2, true)->streamDescription();
    auto wrongFrameBytes = good;
    // Two interleaved 16-bit channels take 4 bytes per frame, so 2 is inconsistent.
    wrongFrameBytes.bytesPerFrame = 2;
    auto bigEndian = good;
    bigEndian.formatFlags |= AudioFormatFlag::isBigEndian;
    auto notPCM = good;
    notPCM.formatID = 0x61616320;  // 'aac '
    auto zeroRate = good;
    zeroRate.sampleRate = 0.0;
    auto oddBits = good;
    // A 24-bit depth fits none of the accepted sample types.
    oddBits.bitsPerChannel = 24;
    for (const auto& d : {wrongFrameBytes, bigEndian, notPCM, zeroRate, oddBits}) EXPECT_FALSE(AudioFormat::make(d));
}

// Planar float: one plane per channel with stride 1, planes spaced by the capacity of 10 samples,
// a new buffer at length 0, and the int16 accessor null.
TEST(AudioPCMBufferTest, PlanesFollowTheLayout) {
    auto planar = AudioPCMBuffer::make(*AudioFormat::standard(16000.0, 3), 10);
    ASSERT_TRUE(planar);
    EXPECT_EQ(planar->planeCount(), 3u);
    EXPECT_EQ(planar->stride(), 1u);
    EXPECT_EQ(planar->frameLength(), 0u);
    ASSERT_NE(planar->floatChannelData(), nullptr);
    EXPECT_EQ(planar->int16ChannelData(), nullptr);
    EXPECT_EQ(planar->floatChannelData()[1] - planar->floatChannelData()[0], 10);
    // The last sample of the last plane reads 0 on a fresh buffer.
    EXPECT_EQ(planar->floatChannelData()[2][9], 0.0f);

    // Interleaved 16-bit stereo: one plane with stride 2, and 4 frames × 2 channels × 2 bytes = 16
    // bytes.
    auto interleaved = AudioPCMBuffer::make(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 2, true), 4);
    ASSERT_TRUE(interleaved);
    EXPECT_EQ(interleaved->planeCount(), 1u);
    EXPECT_EQ(interleaved->stride(), 2u);
    EXPECT_EQ(interleaved->floatChannelData(), nullptr);
    EXPECT_NE(interleaved->int16ChannelData(), nullptr);
    EXPECT_EQ(interleaved->bytesPerPlane(), 16u);
}

// A length above the capacity throws and leaves the length as it was; a zero-capacity buffer can
// still be made.
TEST(AudioPCMBufferTest, LengthIsBoundedByTheCapacity) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(16000.0, 1), 8);
    buffer->setFrameLength(8);
    EXPECT_EQ(buffer->frameLength(), 8u);
    EXPECT_THROW(buffer->setFrameLength(9), std::out_of_range);
    EXPECT_EQ(buffer->frameLength(), 8u);
    auto empty = AudioPCMBuffer::make(*AudioFormat::standard(16000.0, 1), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frameCapacity(), 0u);
}

TEST(AudioSampleBufferTest, CopyReportsEachKindOfMismatchAsAStatus) {
    const auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000.0, 2, true);
    auto source = AudioPCMBuffer::make(format, 4);
    source->setFrameLength(4);
    // Writes 8 interleaved values, 0 to 700, into 4 stereo frames.
    for (int i = 0; i < 8; ++i) source->int16ChannelData()[0][i] = static_cast<std::int16_t>(i * 100);
    const auto sampleBuffer = AudioSampleBuffer::copying(*source);
    ASSERT_EQ(sampleBuffer.numSamples(), 4);

    auto destination = AudioPCMBuffer::make(format, 4);
    // Copying from frame 1 for 3 frames puts sample 2 (200) at destination 0 and sample 7 (700) at
    // destination 5.
    EXPECT_EQ(sampleBuffer.copyPCMData(1, 3, *destination), SampleBufferStatus::noErr);
    EXPECT_EQ(destination->int16ChannelData()[0][0], 200);
    EXPECT_EQ(destination->int16ChannelData()[0][5], 700);

    auto otherFormat = AudioPCMBuffer::make(*AudioFormat::standard(16000.0, 2), 4);
    auto tooSmall = AudioPCMBuffer::make(format, 2);
    // These share valid data but lack a description, have an empty one, or carry 10 bytes where 4
    // frames need 16.
    const AudioSampleBuffer noDescription(nullptr, 4, sampleBuffer.data());
    const AudioSampleBuffer emptyDescription(std::make_shared<AudioFormatDescription>(), 4, sampleBuffer.data());
    const AudioSampleBuffer shortData(std::make_shared<AudioFormatDescription>(format.streamDescription()), 4,
                                      std::vector<std::byte>(10));
    EXPECT_EQ(noDescription.copyPCMData(0, 4, *destination), SampleBufferStatus::requiredParameterMissing);
    EXPECT_EQ(emptyDescription.copyPCMData(0, 4, *destination), SampleBufferStatus::requiredParameterMissing);
    EXPECT_EQ(sampleBuffer.copyPCMData(0, 4, *otherFormat), SampleBufferStatus::invalidMediaFormat);
    // A destination capacity of 2 frames cannot take 4.
    EXPECT_EQ(sampleBuffer.copyPCMData(0, 4, *tooSmall), SampleBufferStatus::arrayTooSmall);
    // Frames 2 to 4 run past the fourth frame, and a negative start is out of range as well.
    EXPECT_EQ(sampleBuffer.copyPCMData(2, 3, *destination), SampleBufferStatus::sampleIndexOutOfRange);
    EXPECT_EQ(sampleBuffer.copyPCMData(-1, 1, *destination), SampleBufferStatus::sampleIndexOutOfRange);
    EXPECT_EQ(shortData.copyPCMData(0, 1, *destination), SampleBufferStatus::invalidSampleData);
}
