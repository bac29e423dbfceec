#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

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

namespace {

struct Probed {
    std::string container;
    std::string decoder;
    int sampleRate = 0;
    int channels = 0;
};

// What FFmpeg makes of a file left to its probe: the container it picks by content and the format
// of the best audio stream after analysis; none when it cannot open, analyse or find audio in it.
std::optional<Probed> probedByFFmpeg(const std::filesystem::path& path) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<Probed> probed;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream >= 0) {
            const AVCodecParameters* parameters = format->streams[stream]->codecpar;
            const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
            probed = Probed{format->iformat->name, decoder != nullptr ? decoder->name : "", parameters->sample_rate,
                            parameters->ch_layout.nb_channels};
        }
    }
    avformat_close_input(&format);
    return probed;
}

}  // namespace

// RIFF/WAVE files are opened with the WAV demuxer named rather than probed; each must still get the
// reader the probe gives it (the WAV demuxer for plain PCM whatever its chunks, another demuxer
// for files that claim to be something else inside a RIFF/WAVE header, the probe's verdict for WAV
// files the WAV demuxer refuses or that hold compressed audio, even behind a 16-bit PCM header) and
// read the same samples.
TEST(AudioFileTest, RiffWaveFilesGetTheReaderTheProbeGivesThem) {
    TemporaryDirectory dir;
    using sonaric::testing::putLE16;
    using sonaric::testing::putLE32;
    const auto stereo = sonaric::testing::noise(3000, 2, 21);
    const auto mono = sonaric::testing::noise(2000, 1, 22);
    const auto s16 = sonaric::testing::wavBytes(stereo, 2, 16000, WavSampleType::int16);
    const auto f32 = sonaric::testing::wavBytes(mono, 1, 16000, WavSampleType::float32);

    // A LIST chunk between the fmt and data chunks.
    std::vector<std::uint8_t> listed(f32.begin(), f32.begin() + 36);
    const std::uint8_t list[] = {'L', 'I', 'S', 'T', 12, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0, 0, 0, 0};
    listed.insert(listed.end(), std::begin(list), std::end(list));
    listed.insert(listed.end(), f32.begin() + 36, f32.end());
    putLE32(listed, 4, static_cast<std::uint32_t>(listed.size() - 8));
    // A data chunk whose size a streaming writer left open.
    auto open = f32;
    putLE32(open, 40, 0xFFFFFFFFu);
    // A RIFF/WAVE header in front of an ACT recording: silence up to its marker byte.
    auto act = sonaric::testing::wavBytes(std::vector<float>(1000, 0.0f), 1, 8000, WavSampleType::int16);
    act[256] = 0x84;
    // The same marker byte in the middle of ordinary samples.
    auto marked = s16;
    marked[256] = 0x84;
    // Headers the WAV demuxer cannot use.
    const std::vector<std::uint8_t> bare(s16.begin(), s16.begin() + 12);
    auto badFormat = s16;
    putLE32(badFormat, 16, 0x7FFFFFF0u);
    auto noFormat = s16;
    std::memcpy(noFormat.data() + 12, "junk", 4);
    auto zeroAlign = s16;
    putLE16(zeroAlign, 32, 0);
    // MPEG audio behind a 16-bit PCM header: the demuxer's probe of the first packets finds it.
    sonaric::testing::encodeWithFFmpeg(sonaric::testing::sines(48000, 16000, {440.0, 660.0}), 2, 16000,
                                       {"-c:a", "mp2", "-b:a", "64k", "-f", "mp2"}, dir / "raw.mp2");
    const auto mpeg = sonaric::testing::readFile(dir / "raw.mp2");
    auto disguised = sonaric::testing::wavBytes({}, 2, 16000, WavSampleType::int16);
    disguised.insert(disguised.end(), mpeg.begin(), mpeg.end());
    putLE32(disguised, 40, static_cast<std::uint32_t>(mpeg.size()));
    putLE32(disguised, 4, static_cast<std::uint32_t>(disguised.size() - 8));

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;    // written as they are, unless empty
        std::vector<std::string> ffmpeg;    // else encoded from `stereo` with these arguments
        const std::vector<float>* samples;  // the frames read back exactly, when known
        std::uint32_t channels;
        bool int16;
    };
    const Case cases[] = {
        {"s16.wav", s16, {}, &stereo, 2, true},
        {"f32.wav", f32, {}, &mono, 1, false},
        {"listed.wav", listed, {}, &mono, 1, false},
        {"open-ended.wav", open, {}, &mono, 1, false},
        {"act.wav", act, {}, nullptr, 1, true},
        {"marked.wav", marked, {}, nullptr, 2, true},
        {"bare.wav", bare, {}, nullptr, 2, true},
        {"bad-format.wav", badFormat, {}, nullptr, 2, true},
        {"no-format.wav", noFormat, {}, nullptr, 2, true},
        {"zero-align.wav", zeroAlign, {}, nullptr, 2, true},
        {"disguised.wav", disguised, {}, nullptr, 2, true},
        {"extensible.wav", {}, {"-c:a", "pcm_s24le", "-f", "wav"}, nullptr, 2, false},
        {"rf64.wav", {}, {"-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"}, &stereo, 2, true},
        {"adpcm.wav", {}, {"-c:a", "adpcm_ms", "-f", "wav"}, nullptr, 2, false},
        {"mp3.wav", {}, {"-c:a", "libmp3lame", "-b:a", "64k", "-f", "wav"}, nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        if (c.ffmpeg.empty())
            sonaric::testing::writeFile(path, c.bytes);
        else
            sonaric::testing::encodeWithFFmpeg(stereo, 2, 16000, c.ffmpeg, path);
        const std::optional<Probed> probed = probedByFFmpeg(path);
        if (!probed) {
            const auto error = openFailure(path);
            ASSERT_TRUE(error) << "opened although the probe finds no audio in it";
            EXPECT_EQ(error->domain(), ErrorDomain::audio) << error->describing();
            continue;
        }
        AudioFile file(path);
        EXPECT_EQ(file.containerName(), probed->container);
        EXPECT_EQ(file.codecName(), probed->decoder);
        EXPECT_EQ(file.processingFormat(),
                  *AudioFormat::standard(probed->sampleRate, static_cast<std::uint32_t>(probed->channels)));
        const auto channels = readAll(file, 700);
        ASSERT_FALSE(channels.empty());
        EXPECT_EQ(static_cast<std::int64_t>(channels[0].size()), file.length());
        if (!c.samples) continue;
        const std::size_t frames = c.samples->size() / c.channels;
        ASSERT_EQ(channels[0].size(), frames);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint32_t k = 0; k < c.channels; ++k) {
                const float stored = (*c.samples)[i * c.channels + k];
                ASSERT_EQ(channels[k][i], c.int16 ? int16Value(stored) : stored) << "frame " << i << " channel " << k;
            }
    }
}

// Opened with a limit, a file reads exactly what it reads without one up to the limit, and says
// whether it goes on past it; its declared length is what its header states, learnt without decoding.
TEST(AudioFileTest, OpenedWithALimitItReadsTheSameFramesUpToItAndSaysWhetherMoreFollow) {
    TemporaryDirectory dir;
    constexpr std::size_t frames = 16000 * 3 + 11;
    const auto samples = sonaric::testing::noise(frames, 2, 17, 0.6f);
    sonaric::testing::writeWav(dir / "pcm.wav", samples, 2, 16000, WavSampleType::int16);
    sonaric::testing::encodeWithFFmpeg(samples, 2, 16000, {"-c:a", "flac"}, dir / "lossless.flac");
    sonaric::testing::encodeWithFFmpeg(samples, 2, 16000, {"-c:a", "libopus", "-b:a", "32k"}, dir / "lossy.opus");
    for (const char* name : {"pcm.wav", "lossless.flac", "lossy.opus"}) {
        SCOPED_TRACE(name);
        AudioFile whole(dir / name);
        const auto all = readAll(whole);
        const auto length = whole.length();
        ASSERT_GT(length, 16000);
        EXPECT_FALSE(whole.continuesPastLength());
        const auto declared = whole.declaredLength();
        ASSERT_TRUE(declared.has_value());
        // The header's count for PCM and FLAC, the container's duration less the codec's priming
        // samples (Opus's pre-skip) for the lossy codec: all of them exact here.
        EXPECT_EQ(*declared, length);
        for (const std::int64_t limit :
             {std::int64_t{0}, std::int64_t{1}, std::int64_t{4097}, length - 1, length, length + 1, std::int64_t{-5}}) {
            SCOPED_TRACE(limit);
            double seenRate = 0;
            AudioFile part(dir / name, [&](double rate) {
                seenRate = rate;
                return limit;
            });
            EXPECT_EQ(seenRate, whole.processingFormat().sampleRate());
            const std::int64_t expected = std::clamp<std::int64_t>(limit, 0, length);
            EXPECT_EQ(part.length(), expected);
            EXPECT_EQ(part.continuesPastLength(), expected < length);
            EXPECT_EQ(part.declaredLength(), declared);
            EXPECT_EQ(part.lengthPastTheLimit(), expected < length ? declared : std::nullopt);
            const auto read = readAll(part, 1000);
            for (std::size_t c = 0; c < read.size(); ++c) {
                ASSERT_EQ(read[c].size(), static_cast<std::size_t>(expected));
                EXPECT_TRUE(std::equal(read[c].begin(), read[c].end(), all[c].begin()));
            }
        }
    }
}

// The start of a long compressed file costs what the start does: opened with a limit, the file is
// read and decoded no further than the limit (and what the demuxer reads ahead), where learning its
// length used to decode all of it.
TEST(AudioFileTest, OpenedWithALimitACompressedFileIsReadNoFurtherThanIt) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::noise(16000 * 60, 2, 23, 0.5f);
    sonaric::testing::encodeWithFFmpeg(samples, 2, 16000, {"-c:a", "flac"}, dir / "minute.flac");
    sonaric::testing::encodeWithFFmpeg(samples, 2, 16000, {"-c:a", "libmp3lame", "-b:a", "128k"}, dir / "minute.mp3");
    const auto bytesRead = [] {
        std::istringstream report(FileIO::readKernelReport("/proc/self/io", FileIO::kKernelReportBytes));
        std::string field;
        std::uint64_t value = 0;
        while (report >> field >> value)
            if (field == "rchar:") return value;
        ADD_FAILURE() << "no rchar in /proc/self/io";
        return std::uint64_t{0};
    };
    for (const char* name : {"minute.flac", "minute.mp3"}) {
        SCOPED_TRACE(name);
        const auto size = std::filesystem::file_size(dir / name);
        const std::uint64_t before = bytesRead();
        AudioFile second(dir / name, [](double rate) { return static_cast<std::int64_t>(rate); });
        const auto frames = readAll(second);
        const std::uint64_t read = bytesRead() - before;
        EXPECT_EQ(frames[0].size(), 16000u);
        EXPECT_TRUE(second.continuesPastLength());
        EXPECT_LT(read, size / 4) << "read of a file of " << size << " bytes";
    }
}

// Past the limit, the length a compressed file's container claims is held against the timestamps of
// its last packets: a claim of ten hours for six seconds of audio gives way to the packets' six
// seconds, whichever part of the container makes it (a header's duration, the granule position of the
// last page, a total sample count); a claim the packets bear out stands; one the packets go on past
// (less than the file holds, more than was read) leaves the length unknown. What the container claims
// stays the file's declared length.
TEST(AudioFileTest, PastTheLimitALengthClaimIsHeldAgainstTheLastPackets) {
    TemporaryDirectory dir;
    constexpr double tenHours = 36000.0;
    const struct {
        const char* name;
        std::vector<std::string> codec;
        std::function<void(const std::filesystem::path&)> claim;  // none: the file as written
        double claimedSeconds;  // what declaredLength() says, less the codec's priming; 0: as written
        bool lengthKnown;       // past the limit
    } cases[] = {
        {"as-written.webm", {"-c:a", "libopus", "-b:a", "16k"}, nullptr, 0, true},
        {"as-written.flac", {"-c:a", "flac"}, nullptr, 0, true},
        {"ten-hours.webm", {"-c:a", "libopus", "-b:a", "16k"},
         [&](const auto& path) { sonaric::testing::claimMatroskaDuration(path, tenHours * 1000.0); }, tenHours, true},
        // Opus counts its granules at 48 kHz, the 312 priming samples of libopus included.
        {"ten-hours.opus", {"-c:a", "libopus", "-b:a", "16k"},
         [&](const auto& path) {
             sonaric::testing::claimOggLastGranule(path, static_cast<std::int64_t>(tenHours * 48000) + 312);
         },
         tenHours, true},
        {"ten-hours.flac", {"-c:a", "flac"},
         [&](const auto& path) {
             sonaric::testing::claimFlacTotalSamples(path, static_cast<std::uint64_t>(tenHours * 16000));
         },
         tenHours, true},
        {"three-seconds.flac", {"-c:a", "flac"},
         [](const auto& path) { sonaric::testing::claimFlacTotalSamples(path, 3 * 16000); }, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        ASSERT_NO_THROW(sonaric::testing::encodeToneWithFFmpeg(16000, 6, c.codec, path));
        if (c.claim) c.claim(path);

        const std::int64_t whole = AudioFile(path).length();
        AudioFile part(path, [](double rate) { return static_cast<std::int64_t>(rate); });
        const double rate = part.processingFormat().sampleRate();
        ASSERT_TRUE(part.continuesPastLength());
        ASSERT_NEAR(static_cast<double>(whole) / rate, 6.0, 0.05);
        const auto declared = part.declaredLength();
        ASSERT_TRUE(declared.has_value());
        // A packet or two of 20 ms, and the priming samples a container may count.
        const double packets = 0.05 * rate;
        if (c.claimedSeconds > 0) {
            EXPECT_NEAR(static_cast<double>(*declared), c.claimedSeconds * rate, packets);
        }
        const auto length = part.lengthPastTheLimit();
        if (!c.lengthKnown) {
            EXPECT_EQ(length, std::nullopt) << *length / rate << " s";
            continue;
        }
        ASSERT_TRUE(length.has_value());
        EXPECT_NEAR(static_cast<double>(*length), static_cast<double>(whole), packets) << *length / rate << " s";
        if (!c.claim) {
            EXPECT_EQ(length, declared);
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

namespace {

// The frames [first, first + count) read at their position, one vector per channel; cells the read
// did not fill keep a marker.
std::vector<std::vector<float>> readAt(const AudioFile& file, std::int64_t first, std::int64_t count,
                                       std::int64_t& got) {
    const std::uint32_t channels = file.processingFormat().channelCount();
    // Room for what the file can give, and a little more to see that nothing is written past it.
    const std::int64_t cells = std::clamp<std::int64_t>(count, 0, file.length() + 2);
    std::vector<std::vector<float>> planes(channels, std::vector<float>(static_cast<std::size_t>(cells), -7.0f));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    got = file.readFrames(first, count, pointers.data());
    return planes;
}

// `planes` holds the frames [first, first + got) of `whole` bit for bit, and the marker past the frame
// after them (which may hold the part of a torn frame that a read came across).
void expectStretch(const std::vector<std::vector<float>>& whole, const std::vector<std::vector<float>>& planes,
                   std::int64_t first, std::int64_t got) {
    for (std::size_t c = 0; c < planes.size(); ++c) {
        ASSERT_LE(first + got, static_cast<std::int64_t>(whole[c].size()));
        if (got > 0) {  // no frames may come with no memory, which memcmp may not be given
            EXPECT_EQ(
                std::memcmp(planes[c].data(), whole[c].data() + first, static_cast<std::size_t>(got) * sizeof(float)),
                0)
                << "channel " << c;
        }
        for (std::size_t i = static_cast<std::size_t>(got) + 1; i < planes[c].size(); ++i)
            ASSERT_EQ(planes[c][i], -7.0f) << "written past the frames read, channel " << c << " frame " << i;
    }
}

std::optional<PlatformError> positionedReadFailure(const AudioFile& file, std::int64_t first) {
    float sink[4];
    float* planes[] = {sink, sink, sink, sink};
    try {
        file.readFrames(first, 1, planes);
    } catch (const PlatformError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

// Every stored sample type and layout that positioned reads take on, over stretches at both ends of
// the file, across the end, and across the reader's internal pieces (odd frame sizes such as 3 and 6
// bytes never divide them): each read gives what reading the whole file in order gives for it.
TEST(AudioFilePositionedReadTest, EveryStoredSampleTypeReadsAsTheDecoderDeliversIt) {
    TemporaryDirectory dir;
    const struct {
        const char* codec;
        std::uint32_t channels;
    } cases[] = {{"pcm_u8", 1},    {"pcm_s16le", 2}, {"pcm_s24le", 1}, {"pcm_s24le", 2},
                 {"pcm_s32le", 1}, {"pcm_f32le", 1}, {"pcm_f32le", 3}, {"pcm_f64le", 2}};
    const std::int64_t frames = 12007;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " x" + std::to_string(c.channels));
        const auto path = dir / (std::string(c.codec) + std::to_string(c.channels) + ".wav");
        // Past full scale, so that the integer types hold their extremes.
        sonaric::testing::encodeWithFFmpeg(sonaric::testing::noise(frames, c.channels, 21, 1.1f), c.channels, 16000,
                                           {"-c:a", c.codec}, path);
        AudioFile file(path);
        ASSERT_TRUE(file.positionedReads());
        ASSERT_EQ(file.length(), frames);
        const auto whole = readAll(file, 1000);
        const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
        // {first frame, frames}: the ends, across the end, past it, across the reader's pieces, none.
        const std::pair<std::int64_t, std::int64_t> stretches[] = {
            {0, frames}, {0, 1},       {frames - 1, 1}, {frames - 5, 100}, {frames, 10}, {frames + 9, 3},
            {huge, 4},   {2730, 5463}, {4095, 8193},    {1, huge},         {17, 0},      {17, -5}};
        for (const auto& [first, count] : stretches) {
            SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
            std::int64_t got = -1;
            const auto planes = readAt(file, first, count, got);
            EXPECT_EQ(got, count <= 0 || first >= frames ? 0 : std::min(frames - first, count));
            expectStretch(whole, planes, std::min(first, frames), got);
        }
    }
}

// Files whose frames cannot be found by their index keep the decoding road, and a positioned read of
// them is refused with an error rather than answered from the wrong bytes.
TEST(AudioFilePositionedReadTest, FilesWhoseFramesAreNotWhereTheirIndexSaysAreOnlyReadInOrder) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::noise(3000, 1, 8);
    const auto good = sonaric::testing::wavBytes(samples, 1, 16000, WavSampleType::int16);
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "flac", "-f", "flac"}, dir / "compressed.wav");
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "pcm_s16le", "-f", "caf"}, dir / "other.wav");
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "pcm_s16be", "-f", "aiff"}, dir / "big.wav");
    auto oddBlocks = good;
    sonaric::testing::putLE16(oddBlocks, 32, 3);  // block alignment of 3 bytes for 2-byte frames
    sonaric::testing::writeFile(dir / "odd-blocks.wav", oddBlocks);
    auto open = good;
    sonaric::testing::putLE32(open, 40, 0xFFFFFFFFu);  // "up to the end"
    sonaric::testing::writeFile(dir / "open-ended.wav", open);
    auto unsized = good;
    sonaric::testing::putLE32(unsized, 40, 0);
    sonaric::testing::writeFile(dir / "unsized.wav", unsized);
    for (const std::string name :
         {"compressed.wav", "other.wav", "big.wav", "odd-blocks.wav", "open-ended.wav", "unsized.wav"}) {
        SCOPED_TRACE(name);
        std::optional<AudioFile> file;
        try {
            file.emplace(dir / name);
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), ErrorDomain::audio) << error.describing();
            continue;
        }
        EXPECT_FALSE(file->positionedReads());
        const auto refused = positionedReadFailure(*file, 0);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->is(ErrorDomain::audio, AudioErrorCode::invalidParameter)) << refused->describing();
        EXPECT_FALSE(refused->errorDescription().empty());
        EXPECT_GT(readAll(*file)[0].size(), 0u);
    }
    // A negative start is refused on a file that takes positioned reads.
    sonaric::testing::writeFile(dir / "good.wav", good);
    const AudioFile file(dir / "good.wav");
    ASSERT_TRUE(file.positionedReads());
    const auto negative = positionedReadFailure(file, -1);
    ASSERT_TRUE(negative);
    EXPECT_TRUE(negative->is(ErrorDomain::audio, AudioErrorCode::invalidParameter)) << negative->describing();
}

// With two data chunks, positioned reads take the frames from the chunk the demuxer reads, and stop
// where that chunk ends.
TEST(AudioFilePositionedReadTest, ReadsFollowTheDataChunkTheDemuxerReadsAndStopAtItsEnd) {
    TemporaryDirectory dir;
    auto bytes = sonaric::testing::wavBytes(sonaric::testing::noise(1000, 1, 12), 1, 16000, WavSampleType::int16);
    const auto second = sonaric::testing::wavBytes(sonaric::testing::noise(300, 1, 13), 1, 16000, WavSampleType::int16);
    bytes.insert(bytes.end(), second.begin() + 36, second.end());  // its "data" chunk
    sonaric::testing::putLE32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    sonaric::testing::writeFile(dir / "two-chunks.wav", bytes);
    AudioFile file(dir / "two-chunks.wav");
    ASSERT_TRUE(file.positionedReads());
    const std::int64_t length = file.length();
    const auto whole = readAll(file);
    ASSERT_EQ(static_cast<std::int64_t>(whole[0].size()), length);
    std::int64_t got = -1;
    const auto planes = readAt(file, length - 10, 400, got);
    EXPECT_EQ(got, 10);
    expectStretch(whole, planes, length - 10, got);
    const auto start = readAt(file, 0, length, got);
    EXPECT_EQ(got, length);
    expectStretch(whole, start, 0, got);
}

// A header promising more than the file holds (a torn last frame included) reads what is there; a
// file cut short after it was opened ends its reads at the cut, at whole frames, without an error.
TEST(AudioFilePositionedReadTest, AFileShorterThanItsHeaderOrCutWhileOpenEndsItsReadsWhereItsFramesEnd) {
    TemporaryDirectory dir;
    const auto samples = sonaric::testing::noise(1000, 2, 11);
    auto truncated = sonaric::testing::wavBytes(samples, 2, 16000, WavSampleType::int16);
    truncated.resize(44 + 600 * 4 + 3);
    sonaric::testing::writeFile(dir / "truncated.wav", truncated);
    AudioFile cut(dir / "truncated.wav");
    ASSERT_EQ(cut.length(), 600);
    ASSERT_TRUE(cut.positionedReads());
    const auto whole = readAll(cut);
    std::int64_t got = -1;
    const auto all = readAt(cut, 0, 1000, got);
    EXPECT_EQ(got, 600);
    expectStretch(whole, all, 0, got);
    EXPECT_EQ(readAt(cut, 599, 5, got)[1][0], int16Value(samples[2 * 599 + 1]));
    EXPECT_EQ(got, 1);

    // Straight into the plane (mono float) and through the reader's pieces (16-bit).
    for (const WavSampleType type : {WavSampleType::float32, WavSampleType::int16}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto mono = sonaric::testing::noise(50000, 1, 3);
        sonaric::testing::writeWav(dir / "shrinking.wav", mono, 1, 16000, type);
        const AudioFile file(dir / "shrinking.wav");
        ASSERT_TRUE(file.positionedReads());
        const std::int64_t bytesPerFrame = type == WavSampleType::float32 ? 4 : 2;
        std::filesystem::resize_file(dir / "shrinking.wav",
                                     static_cast<std::uintmax_t>(44 + 30000 * bytesPerFrame + bytesPerFrame / 2));
        const auto planes = readAt(file, 20000, 20000, got);
        ASSERT_EQ(got, 10000);
        const float expected = type == WavSampleType::float32 ? mono[29999] : int16Value(mono[29999]);
        EXPECT_EQ(planes[0][9999], expected);
        EXPECT_EQ(planes[0][10001], -7.0f);
        readAt(file, 40000, 100, got);
        EXPECT_EQ(got, 0);
    }
}
