#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace platform;
using sonaric::testing::TemporaryDirectory;
using sonaric::testing::WavSampleType;

namespace {

// Every frame of the file, one vector per channel, read in `chunk`-frame steps.
std::vector<std::vector<float>> readAll(AudioFile& file, std::uint32_t chunk = 4096) {
    const auto& format = file.processingFormat();
    std::vector<std::vector<float>> channels(format.channelCount());
    auto buffer = AudioPCMBuffer::make(format, chunk);
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t c = 0; c < format.channelCount(); ++c)
            channels[c].insert(channels[c].end(), buffer->floatChannelData()[c],
                               buffer->floatChannelData()[c] + buffer->frameLength());
    }
    return channels;
}

float int16Value(float v) {
    return static_cast<float>(std::clamp(std::nearbyint(v * 32768.0), -32768.0, 32767.0)) / 32768.0f;
}

// The PlatformError an open throws, or none.
std::optional<PlatformError> openFailure(const std::filesystem::path& path) {
    try {
        AudioFile file(path);
    } catch (const PlatformError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(AudioFileTest, ReadsInt16StereoWavExactlyAsDeinterleavedFloat) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::sines(44100 + 123, 44100, {440.0, 1000.0});
    sonaric::testing::writeWav(dir / "stereo.wav", samples, 2, 44100, WavSampleType::int16);

    AudioFile file(dir / "stereo.wav");
    EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(44100.0, 2));
    EXPECT_EQ(file.length(), 44100 + 123);
    EXPECT_EQ(file.containerName(), "wav");
    const auto channels = readAll(file, 1000);
    ASSERT_EQ(channels[0].size(), 44223u);
    EXPECT_EQ(file.framePosition(), 44223);
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        ASSERT_EQ(channels[0][i], int16Value(samples[2 * i])) << i;
        ASSERT_EQ(channels[1][i], int16Value(samples[2 * i + 1])) << i;
    }
}

TEST(AudioFileTest, ReadsSixChannelFloatBitForBit) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::noise(4800, 6, 7);
    sonaric::testing::writeWav(dir / "six.wav", samples, 6, 48000, WavSampleType::float32);
    AudioFile file(dir / "six.wav");
    EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(48000.0, 6));
    EXPECT_EQ(file.length(), 4800);
    const auto channels = readAll(file, 777);
    for (std::size_t i = 0; i < 4800; ++i)
        for (std::size_t c = 0; c < 6; ++c) ASSERT_EQ(channels[c][i], samples[i * 6 + c]);
}

TEST(AudioFileTest, ReadStopsAtTheRequestedCountAndAtTheEnd) {
    TemporaryDirectory dir;
    sonaric::testing::writeWav(dir / "mono.wav", sonaric::testing::noise(5000, 1, 3), 1, 8000, WavSampleType::float32);
    AudioFile file(dir / "mono.wav");
    auto buffer = AudioPCMBuffer::make(file.processingFormat(), 4096);
    file.read(*buffer, 100);
    EXPECT_EQ(buffer->frameLength(), 100u);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 4096u);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 804u);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(file.framePosition(), 5000);
}

TEST(AudioFileTest, ABufferInAnotherFormatIsRefused) {
    TemporaryDirectory dir;
    sonaric::testing::writeWav(dir / "mono.wav", sonaric::testing::noise(100, 1, 3), 1, 8000, WavSampleType::int16);
    AudioFile file(dir / "mono.wav");
    auto wrong = AudioPCMBuffer::make(*AudioFormat::standard(16000.0, 1), 100);
    try {
        file.read(*wrong);
        FAIL() << "read into a foreign format";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.is(ErrorDomain::audio, AudioErrorCode::invalidParameter));
    }
}

TEST(AudioFileTest, EncodedFilesAreRecognisedByContentWhateverTheirName) {
    TemporaryDirectory dir;
    const std::uint32_t rate = 44100;
    const std::size_t frames = 44100;
    const auto samples = sonaric::testing::sines(frames, rate, {440.0, 660.0});
    struct Case {
        std::vector<std::string> arguments;
        std::string name;  // deliberately not the container's usual extension
        std::string container;
        double decodedRate;
        bool lossless;
    };
    const Case cases[] = {
        {{"-c:a", "flac", "-sample_fmt", "s16", "-f", "flac"}, "flac-named.wav", "flac", 44100.0, true},
        {{"-c:a", "pcm_s16be", "-f", "aiff"}, "aiff-named.mp3", "aiff", 44100.0, true},
        {{"-c:a", "pcm_s16le", "-f", "caf"}, "caf-named.txt", "caf", 44100.0, true},
        {{"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"}, "mp3-named.flac", "mp3", 44100.0, false},
        {{"-c:a", "aac", "-b:a", "128k", "-f", "ipod"}, "m4a-named", "mov,mp4,m4a,3gp,3g2,mj2", 44100.0, false},
        {{"-c:a", "libopus", "-b:a", "96k", "-f", "ogg"}, "opus-named.wav", "ogg", 48000.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sonaric::testing::encodeWithFFmpeg(samples, 2, rate, c.arguments, dir / c.name);
        AudioFile file(dir / c.name);
        EXPECT_EQ(file.containerName(), c.container);
        EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(c.decodedRate, 2));
        const auto channels = readAll(file, 3000);
        // The length is exact: it is what reading delivers.
        EXPECT_EQ(static_cast<std::int64_t>(channels[0].size()), file.length());
        const double expected = static_cast<double>(frames) * c.decodedRate / rate;
        if (c.lossless) {
            ASSERT_EQ(file.length(), static_cast<std::int64_t>(frames));
            for (std::size_t i = 0; i < frames; i += 97) ASSERT_EQ(channels[1][i], int16Value(samples[2 * i + 1])) << i;
        } else {
            // Lossy codecs pad to whole frames unless the container records the exact length.
            EXPECT_NEAR(static_cast<double>(file.length()), expected, 2048.0);
        }
    }
}

TEST(AudioFileTest, AZeroFrameFileHasLengthZero) {
    TemporaryDirectory dir;
    sonaric::testing::writeWav(dir / "empty.wav", {}, 1, 16000, WavSampleType::float32);
    AudioFile file(dir / "empty.wav");
    EXPECT_EQ(file.length(), 0);
    auto buffer = AudioPCMBuffer::make(file.processingFormat(), 16);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
}

TEST(AudioFileTest, AHeaderPromisingMoreThanTheFileHoldsReportsWhatIsThere) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::noise(1000, 2, 11);
    auto bytes = sonaric::testing::wavBytes(samples, 2, 16000, WavSampleType::int16);
    auto truncated = bytes;
    truncated.resize(44 + 600 * 4 + 3);  // 600 whole frames and a torn one
    sonaric::testing::writeFile(dir / "truncated.wav", truncated);
    auto forged = bytes;
    sonaric::testing::putLE32(forged, 40, 0xFFFFFFF0u);  // data size of 4 GiB in a 4 kB file
    sonaric::testing::putLE32(forged, 4, 0xFFFFFFF8u);
    sonaric::testing::writeFile(dir / "forged.wav", forged);

    AudioFile cut(dir / "truncated.wav");
    EXPECT_EQ(cut.length(), 600);
    const auto channels = readAll(cut);
    ASSERT_EQ(channels[0].size(), 600u);
    EXPECT_EQ(channels[1][599], int16Value(samples[2 * 599 + 1]));

    AudioFile lying(dir / "forged.wav");
    EXPECT_EQ(lying.length(), 1000);
    EXPECT_EQ(readAll(lying)[0].size(), 1000u);
}

TEST(AudioFileTest, BadInputGivesAClearErrorAndNeverHangs) {
    TemporaryDirectory dir;
    const auto good = sonaric::testing::wavBytes(sonaric::testing::noise(100, 1, 5), 1, 16000, WavSampleType::int16);
    sonaric::testing::writeFile(dir / "empty.wav", {});
    const std::string text = "This is a plain text file, not audio at all.\n";
    sonaric::testing::writeFile(dir / "text.wav", std::vector<std::uint8_t>(text.begin(), text.end()));
    sonaric::testing::writeFile(dir / "header-cut.wav", std::vector<std::uint8_t>(good.begin(), good.begin() + 30));
    auto zeroRate = good;
    sonaric::testing::putLE32(zeroRate, 24, 0);
    sonaric::testing::writeFile(dir / "zero-rate.wav", zeroRate);
    auto hugeRate = good;
    sonaric::testing::putLE32(hugeRate, 24, 0xFFFFFFFFu);
    sonaric::testing::writeFile(dir / "huge-rate.wav", hugeRate);
    auto zeroChannels = good;
    sonaric::testing::putLE16(zeroChannels, 22, 0);
    sonaric::testing::writeFile(dir / "zero-channels.wav", zeroChannels);
    auto manyChannels = good;
    sonaric::testing::putLE16(manyChannels, 22, 500);
    sonaric::testing::putLE16(manyChannels, 32, 1000);
    sonaric::testing::writeFile(dir / "many-channels.wav", manyChannels);
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.resize(512, 0);
    sonaric::testing::writeFile(dir / "image.wav", png);
    std::filesystem::create_directory(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);

    for (const std::string name : {"empty.wav", "text.wav", "header-cut.wav", "zero-rate.wav", "huge-rate.wav",
                                   "zero-channels.wav", "many-channels.wav", "image.wav", "folder.wav", "fifo.wav"}) {
        const auto error = openFailure(dir / name);
        ASSERT_TRUE(error) << name << " was accepted";
        EXPECT_FALSE(error->errorDescription().empty());
        EXPECT_EQ(error->domain(), ErrorDomain::audio) << name << ": " << error->describing();
    }
    const auto missing = openFailure(dir / "missing.wav");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->is(ErrorDomain::posix, ENOENT)) << missing->describing();
}

// A 3 KB file whose INFO tag claims 1.5 GB: the demuxer sizes its allocation from the header, and the
// reader's bound on the library's allocations turns that into an error instead of gigabytes.
TEST(AudioFileTest, AHeaderClaimingGigabytesCannotMakeTheReaderAllocateThem) {
    TemporaryDirectory dir;
    const auto good = sonaric::testing::wavBytes(sonaric::testing::noise(100, 1, 5), 1, 16000, WavSampleType::int16);
    // RIFF header and fmt chunk (36 bytes), then LIST/INFO with an INAM entry of 0x60000000 bytes.
    std::vector<std::uint8_t> bytes(good.begin(), good.begin() + 36);
    const std::string tag = "LIST....INFOINAM....";
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    sonaric::testing::putLE32(bytes, 40, 0x7FFFFFF0u);
    sonaric::testing::putLE32(bytes, 52, 0x60000000u);
    bytes.resize(bytes.size() + 3000, 'a');
    sonaric::testing::writeFile(dir / "info.wav", bytes);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto error = openFailure(dir / "info.wav");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    if (error) {
        EXPECT_FALSE(error->errorDescription().empty());
    }
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024)
        << "peak memory grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
}
