#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/Audio/AudioSourceError.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"

using namespace sonaric;
using platform::logging::CaptureSink;
using platform::logging::LogType;
using sonaric::testing::TemporaryDirectory;
using sonaric::testing::WavSampleType;

namespace {

// Points $TMPDIR at a directory of its own for the test's lifetime.
class ScopedTemporaryDirectory {
public:
    explicit ScopedTemporaryDirectory(const std::filesystem::path& path) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTemporaryDirectory() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

// "sonaric-streaming-" + an upper-case version-4 UUID + ".raw"
bool isTemporarySampleFileName(const std::string& name) {
    const std::string prefix = "sonaric-streaming-";
    const std::string suffix = ".raw";
    if (name.size() != prefix.size() + 36 + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string uuid = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-')) return false;
        if (!dash && !std::isdigit(static_cast<unsigned char>(uuid[i])) && (uuid[i] < 'A' || uuid[i] > 'F'))
            return false;
    }
    return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const AudioSourceError& error) {
        return error.what();
    }
    return "(no AudioSourceError)";
}

std::vector<std::string> messages(const CaptureSink& sink, LogType type) {
    std::vector<std::string> result;
    for (const auto& record : sink.records())
        if (record.category == "AudioSourceFactory" && record.type == type) result.push_back(record.message);
    return result;
}

}  // namespace

TEST(AudioSourceFactoryTest, ConvertsAFileIntoAnOwnerOnlyRawFileOfFloats) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    const std::size_t frames = 3 * 44100 + 77;
    sonaric::testing::writeWav(dir / "speech.wav", sonaric::testing::sines(frames, 44100, {250.0, 250.0}), 2, 44100,
                               WavSampleType::int16);
    CaptureSink sink;
    const AudioSourceFactory factory;
    EXPECT_EQ(factory.logger().category(), "AudioSourceFactory");
    const ::mode_t oldMask = ::umask(0);
    const auto result = factory.makeDiskBackedSource(dir / "speech.wav", 16000);
    ::umask(oldMask);

    const auto expected = static_cast<std::int64_t>(std::ceil(frames * 16000.0 / 44100.0));
    EXPECT_EQ(result.source.sampleCount(), expected);
    EXPECT_GE(result.loadDuration, 0.0);
    const auto path = result.source.fileURL();
    EXPECT_EQ(path.parent_path(), scratch.path());
    EXPECT_TRUE(isTemporarySampleFileName(path.filename().string())) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, expected * 4);
    // The samples are the 250 Hz tone at 16 kHz.
    std::vector<float> samples(static_cast<std::size_t>(expected));
    result.source.copySamples(samples.data(), 0, expected);
    for (std::size_t i = 200; i + 200 < samples.size(); ++i)
        ASSERT_NEAR(samples[i], 0.5 * std::sin(2.0 * M_PI * 250.0 * i / 16000.0), 2e-3) << i;

    const auto debug = messages(sink, LogType::debug);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "Streaming conversion 44100.0Hz\u00D72ch \u2192 16000.0Hz\u00D71ch");
    EXPECT_EQ(debug[1], "Streaming audio temp file size=" + std::to_string(expected * 4) + " bytes");
    EXPECT_EQ(debug[2], "Streaming audio total samples=" + std::to_string(expected));
    result.source.cleanup();
    EXPECT_TRUE(scratch.fileNames().empty());
}

TEST(AudioSourceFactoryTest, OutputBufferCapacities) {
    EXPECT_EQ(AudioSourceFactory::outputBufferCapacity(48000.0, 16000.0), 5462u);
    EXPECT_EQ(AudioSourceFactory::outputBufferCapacity(8000.0, 16000.0), 32768u);
    EXPECT_EQ(AudioSourceFactory::outputBufferCapacity(44100.0, 16000.0), 5945u);
    EXPECT_EQ(AudioSourceFactory::outputBufferCapacity(16000.0, 16000.0), 16384u);
    EXPECT_EQ(AudioSourceFactory::outputBufferCapacity(std::nan(""), 16000.0), 0u);
}

TEST(AudioSourceFactoryTest, AudioAlreadyInTheTargetFormatComesOutBitForBit) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    // Several reading blocks and a partial one; values beyond [-1, 1] are kept as they are.
    for (const std::size_t frames : {std::size_t{1}, std::size_t{16384}, std::size_t{16384 * 3 + 123}}) {
        SCOPED_TRACE(frames);
        const auto samples = sonaric::testing::noise(frames, 1, 5, 3.0f);
        sonaric::testing::writeWav(dir / "model.wav", samples, 1, 16000, WavSampleType::float32);
        const auto result = AudioSourceFactory().makeDiskBackedSource(dir / "model.wav", 16000);
        ASSERT_EQ(result.source.sampleCount(), static_cast<std::int64_t>(frames));
        std::vector<float> read(frames);
        result.source.copySamples(read.data(), 0, static_cast<std::int64_t>(frames));
        EXPECT_EQ(read, samples);
        result.source.cleanup();
    }
    EXPECT_TRUE(scratch.fileNames().empty());
}

namespace {

// Every frame of a mono file as the audio reader delivers it in order.
std::vector<float> readInOrder(const std::filesystem::path& path) {
    platform::AudioFile file(path);
    auto buffer = platform::AudioPCMBuffer::make(file.processingFormat(), 4096);
    std::vector<float> samples;
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        samples.insert(samples.end(), buffer->floatChannelData()[0],
                       buffer->floatChannelData()[0] + buffer->frameLength());
    }
    return samples;
}

std::vector<float> allSamples(const DiskBackedAudioSampleSource& source) {
    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, static_cast<std::int64_t>(samples.size()));
    return samples;
}

}  // namespace

// Recordings already at the target rate in one channel are copied as they are: from where their
// frames lie in the file whatever the stored sample type, or decoded in order where they cannot be
// found by their index (compressed, another container). Both roads give what the reader delivers in
// order, over several copy blocks and a partial one, and a file shorter than its header gives the
// frames it holds.
TEST(AudioSourceFactoryTest, TargetRateMonoOfEveryStoredTypeComesOutAsTheReaderDeliversIt) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    const std::size_t frames = 65536 * 2 + 17;
    const auto samples = sonaric::testing::noise(frames, 1, 6, 1.2f);
    sonaric::testing::writeWav(dir / "s16.wav", samples, 1, 16000, WavSampleType::int16);
    sonaric::testing::writeWav(dir / "f32.wav", samples, 1, 16000, WavSampleType::float32);
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "pcm_s24le"}, dir / "s24.wav");
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "pcm_u8"}, dir / "u8.wav");
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "flac", "-f", "flac"}, dir / "flac.wav");
    sonaric::testing::encodeWithFFmpeg(samples, 1, 16000, {"-c:a", "pcm_f32le", "-f", "caf"}, dir / "caf.wav");
    auto cut = sonaric::testing::wavBytes(samples, 1, 16000, WavSampleType::int16);
    cut.resize(44 + 2 * 70000 + 1);
    sonaric::testing::writeFile(dir / "cut.wav", cut);
    const AudioSourceFactory factory;
    for (const std::string name : {"s16.wav", "f32.wav", "s24.wav", "u8.wav", "cut.wav", "flac.wav", "caf.wav"}) {
        SCOPED_TRACE(name);
        const bool inOrder = name == "flac.wav" || name == "caf.wav";
        ASSERT_EQ(platform::AudioFile(dir / name).positionedReads(), !inOrder);
        const std::vector<float> expected = readInOrder(dir / name);
        ASSERT_EQ(expected.size(), name == "cut.wav" ? 70000u : frames);
        const auto whole = factory.makeDiskBackedSource(dir / name, 16000);
        EXPECT_EQ(allSamples(whole.source), expected);
        const DiskBackedAudioSampleSource followed = factory.startDiskBackedSource(dir / name, 16000);
        EXPECT_EQ(allSamples(followed), expected);
        EXPECT_EQ(std::filesystem::file_size(followed.fileURL()), expected.size() * sizeof(float));
        followed.cleanup();
        whole.source.cleanup();
    }
    EXPECT_TRUE(scratch.fileNames().empty());
}

// Conversions one after another write through the same blocks: a shorter recording after a longer
// one, or one converted at another rate between them, never carries a sample of the one before (its
// last block partial, the block before it full of the louder recording's samples).
TEST(AudioSourceFactoryTest, AConversionAfterALongerOneHoldsOnlyItsOwnSamples) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    sonaric::testing::writeWav(dir / "long.wav", sonaric::testing::noise(65536 * 3, 1, 11, 4.0f), 1, 16000,
                               WavSampleType::float32);
    sonaric::testing::writeWav(dir / "other-rate.wav", sonaric::testing::noise(44100 * 2 + 3, 2, 12), 2, 44100,
                               WavSampleType::int16);
    sonaric::testing::writeWav(dir / "short.wav", sonaric::testing::noise(65536 + 5, 1, 13, 0.5f), 1, 16000,
                               WavSampleType::float32);
    const AudioSourceFactory factory;
    for (const std::string name : {"long.wav", "other-rate.wav", "short.wav", "long.wav", "short.wav"}) {
        SCOPED_TRACE(name);
        const auto whole = factory.makeDiskBackedSource(dir / name, 16000);
        const DiskBackedAudioSampleSource followed = factory.startDiskBackedSource(dir / name, 16000);
        const std::vector<float> followedSamples = allSamples(followed);
        EXPECT_EQ(followedSamples, allSamples(whole.source));
        if (name != "other-rate.wav") {
            EXPECT_EQ(followedSamples, readInOrder(dir / name));
        }
        followed.cleanup();
        whole.source.cleanup();
    }
    EXPECT_TRUE(scratch.fileNames().empty());
}

namespace {

// What this process still holds of files under `root`: descriptors open on them and mappings of them.
// Only the test's own directories are counted, since a source let go by an earlier test may still be
// giving back its own files on its task while this one starts.
std::size_t holdsUnder(const std::filesystem::path& root) {
    const std::string prefix = std::filesystem::weakly_canonical(root).string() + "/";
    std::size_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(prefix)) ++held;
    }
    const std::string maps =
        platform::FileIO::readKernelReport("/proc/self/maps", platform::FileIO::kKernelReportBytes);
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(prefix) != std::string::npos) ++held;
    }
    return held;
}

}  // namespace

// The last copy of a source gives its file back beside the caller, not before returning: whatever it
// held (the readers' descriptor, the mappings) is let go soon after, and the samples read before are
// unaffected.
TEST(AudioSourceFactoryTest, TheLastCopyOfAFollowedSourceLetsGoOfItsFile) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    const auto samples = sonaric::testing::noise(100000, 1, 4);
    sonaric::testing::writeWav(dir / "a.wav", samples, 1, 16000, WavSampleType::float32);
    std::vector<float> read(samples.size());
    {
        const DiskBackedAudioSampleSource source = AudioSourceFactory().startDiskBackedSource(dir / "a.wav", 16000);
        const DiskBackedAudioSampleSource copy = source;
        ASSERT_EQ(copy.sampleCount(), 100000);
        EXPECT_GT(holdsUnder(scratch.path()), 0u);
        source.copySamples(read.data(), 0, 100000);
        source.cleanup();
    }
    EXPECT_EQ(read, samples);
    EXPECT_TRUE(scratch.fileNames().empty());
    // Given back on a task of its own: waited for, not timed.
    const auto held = [&] { return holdsUnder(scratch.path()) + holdsUnder(dir.path()); };
    for (int i = 0; i < 1000 && held() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held(), 0u);
}

TEST(AudioSourceFactoryTest, AnEmptyFileGivesAnEmptySourceAndFile) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    sonaric::testing::writeWav(dir / "empty.wav", {}, 1, 44100, WavSampleType::int16);
    const auto result = AudioSourceFactory().makeDiskBackedSource(dir / "empty.wav", 16000);
    EXPECT_EQ(result.source.sampleCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(result.source.fileURL()), 0u);
    float untouched = -1.0f;
    result.source.copySamples(&untouched, 0, 1);
    EXPECT_EQ(untouched, -1.0f);
    result.source.cleanup();
}

TEST(AudioSourceFactoryTest, TwoCallsMakeTwoFiles) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    sonaric::testing::writeWav(dir / "a.wav", sonaric::testing::noise(1000, 1, 1), 1, 16000, WavSampleType::float32);
    const AudioSourceFactory factory;
    const auto first = factory.makeDiskBackedSource(dir / "a.wav", 16000);
    const auto second = factory.makeDiskBackedSource(dir / "a.wav", 16000);
    EXPECT_NE(first.source.fileURL(), second.source.fileURL());
    EXPECT_EQ(scratch.fileNames().size(), 2u);
    first.source.cleanup();
    second.source.cleanup();
}

TEST(AudioSourceFactoryTest, UnreadableInputIsWrappedOnceAndLeavesNoFile) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    CaptureSink sink;
    const auto missing = failureText([&] { AudioSourceFactory().makeDiskBackedSource(dir / "missing.wav", 16000); });
    EXPECT_EQ(missing.rfind("Processing failed: Streaming audio source creation failed: No such file or directory", 0),
              0u)
        << missing;
    EXPECT_EQ(messages(sink, LogType::error),
              std::vector<std::string>{missing.substr(std::string("Processing failed: ").size())});

    sonaric::testing::writeFile(dir / "text.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    auto bytes = sonaric::testing::wavBytes(sonaric::testing::noise(100, 1, 2), 1, 16000, WavSampleType::int16);
    bytes.resize(30);
    sonaric::testing::writeFile(dir / "cut.wav", bytes);
    for (const char* name : {"text.wav", "cut.wav"}) {
        const auto text = failureText([&] { AudioSourceFactory().makeDiskBackedSource(dir / name, 16000); });
        EXPECT_EQ(text.rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u) << text;
    }
    EXPECT_TRUE(scratch.fileNames().empty());
}

TEST(AudioSourceFactoryTest, AnUncreatableTemporaryFileIsReported) {
    TemporaryDirectory dir;
    sonaric::testing::writeWav(dir / "a.wav", sonaric::testing::noise(100, 1, 1), 1, 16000, WavSampleType::float32);
    ScopedTemporaryDirectory tmp(dir / "no-such-directory");
    const auto text = failureText([&] { AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000); });
    EXPECT_EQ(text.rfind("Processing failed: Failed to create temporary audio buffer at " +
                             (dir / "no-such-directory").string() + "/sonaric-streaming-",
                         0),
              0u)
        << text;
}

TEST(AudioSourceFactoryTest, AFailedWriteRemovesThePartialFile) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    // Converted (44.1 kHz stereo), and copied as it is read (16 kHz mono, stored as integers or as
    // floats): the writes fail on every road.
    const struct {
        std::uint32_t rate;
        std::uint32_t channels;
        WavSampleType type;
    } cases[] = {
        {44100, 2, WavSampleType::int16}, {16000, 1, WavSampleType::int16}, {16000, 1, WavSampleType::float32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        sonaric::testing::writeWav(dir / "long.wav", sonaric::testing::noise(c.rate * 10, c.channels, 3), c.channels,
                                   c.rate, c.type);
        // A file-size limit makes the temporary file's writes fail part way (EFBIG instead of a signal).
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous);
        rlimit oldLimit{};
        ::getrlimit(RLIMIT_FSIZE, &oldLimit);
        rlimit small = oldLimit;
        small.rlim_cur = 100000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        CaptureSink sink;
        const auto text = failureText([&] { AudioSourceFactory().makeDiskBackedSource(dir / "long.wav", 16000); });
        ::setrlimit(RLIMIT_FSIZE, &oldLimit);
        ::sigaction(SIGXFSZ, &previous, nullptr);

        EXPECT_EQ(text.rfind("Processing failed: Streaming audio source creation failed: File too large", 0), 0u)
            << text;
        const auto errors = messages(sink, LogType::error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].rfind("Streaming conversion failed before file mapping: File too large", 0), 0u)
            << errors[0];
        EXPECT_EQ(errors[1], text.substr(std::string("Processing failed: ").size()));
        EXPECT_TRUE(scratch.fileNames().empty());
    }
}

TEST(AudioSourceFactoryTest, EveryInputRateAndLayoutGivesTheExactLengthAtOnceAndWhileItIsConverted) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    const struct {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t frames;
        WavSampleType type;
    } cases[] = {{8000, 1, 8000 * 3 + 1, WavSampleType::int16},     {48000, 6, 48000 + 5, WavSampleType::float32},
                 {16000, 1, 16384 * 5 + 7, WavSampleType::float32}, {22050, 2, 100, WavSampleType::int32},
                 {44100, 2, 44100 * 3 + 11, WavSampleType::int16},  {22050, 1, 0, WavSampleType::int16}};
    const AudioSourceFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        sonaric::testing::writeWav(dir / "input.wav", sonaric::testing::noise(c.frames, c.channels, c.rate), c.channels,
                                   c.rate, c.type);
        const auto whole = factory.makeDiskBackedSource(dir / "input.wav", 16000);
        const std::int64_t n = whole.source.sampleCount();
        EXPECT_EQ(n, static_cast<std::int64_t>(std::ceil(c.frames * 16000.0 / c.rate)));
        const DiskBackedAudioSampleSource followed = factory.startDiskBackedSource(dir / "input.wav", 16000);
        // What a wait reports is there to read, and final.
        const auto first = followed.awaitSamples(std::min<std::int64_t>(n, 1000));
        EXPECT_GE(first.readable, std::min<std::int64_t>(n, 1000));
        std::vector<float> head(static_cast<std::size_t>(first.readable)), expectedHead(head.size());
        followed.copySamples(head.data(), 0, first.readable);
        whole.source.copySamples(expectedHead.data(), 0, first.readable);
        EXPECT_EQ(head, expectedHead);
        EXPECT_EQ(followed.sampleCount(), n);
        const auto end = followed.awaitSamples(n + 1);
        EXPECT_TRUE(end.complete);
        EXPECT_EQ(end.readable, n);
        EXPECT_EQ(followed.expectedSampleCount(), n);
        std::vector<float> all(static_cast<std::size_t>(n)), expected(all.size());
        followed.copySamples(all.data(), 0, n);
        whole.source.copySamples(expected.data(), 0, n);
        EXPECT_EQ(all, expected);
        // The file holds the samples and nothing more, as the one made at once.
        EXPECT_EQ(std::filesystem::file_size(followed.fileURL()), static_cast<std::uintmax_t>(n) * sizeof(float));
        followed.cleanup();
        whole.source.cleanup();
    }
    EXPECT_TRUE(scratch.fileNames().empty());
}

// Both roads stop: a recording that is converted, and one already in the target format that is
// copied as it is.
TEST(AudioSourceFactoryTest, AConversionStoppedByCleanupOrByItsLastSourceLeavesNoFile) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    sonaric::testing::writeWav(dir / "long.wav", sonaric::testing::noise(44100 * 60, 2, 4), 2, 44100,
                               WavSampleType::int16);
    sonaric::testing::writeWav(dir / "copied.wav", sonaric::testing::noise(16000 * 120, 1, 5), 1, 16000,
                               WavSampleType::float32);
    const AudioSourceFactory factory;
    for (const auto& [name, samples] : {std::pair<std::string, std::int64_t>{"long.wav", 960000},
                                        std::pair<std::string, std::int64_t>{"copied.wav", 16000 * 120}}) {
        SCOPED_TRACE(name);
        {
            const DiskBackedAudioSampleSource source = factory.startDiskBackedSource(dir / name, 16000);
            source.cleanup();
            EXPECT_TRUE(scratch.fileNames().empty());
            // Its reads end with the conversion: cancelled, or complete had it already ended.
            try {
                EXPECT_EQ(source.sampleCount(), samples);
            } catch (const platform::CancellationError&) {
            }
        }
        // The last copy going stops a conversion still running, and its file goes with it (a finished
        // one is its owner's to remove).
        std::filesystem::path file;
        {
            const DiskBackedAudioSampleSource source = factory.startDiskBackedSource(dir / name, 16000);
            const DiskBackedAudioSampleSource copy = source;
            file = copy.fileURL();
            EXPECT_GE(copy.awaitSamples(16000).readable, 16000);
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        EXPECT_TRUE(scratch.fileNames().empty());
    }
    // Failures before the conversion starts are thrown by the call, wrapped as for the source made at once.
    const auto missing = failureText([&] { factory.startDiskBackedSource(dir / "missing.wav", 16000); });
    EXPECT_EQ(missing.rfind("Processing failed: Streaming audio source creation failed: No such file or directory", 0),
              0u)
        << missing;
    EXPECT_TRUE(scratch.fileNames().empty());
}

namespace {

// What a caller's check throws: deliberately not a std::exception, which the factory would wrap.
struct RefusedBlock {
    std::int64_t at;
};

}  // namespace

// The check sees every converted block once, in order, before it is written; a refusal ends the
// conversion with the check's own error (at once, or for the readers of a source still being
// converted), the refused block is never readable, and no file is left.
TEST(AudioSourceFactoryTest, ASampleCheckSeesEveryBlockFirstAndItsRefusalReachesTheCallerUnchanged) {
    TemporaryDirectory dir;
    TemporaryDirectory scratch;
    ScopedTemporaryDirectory tmp(scratch.path());
    // Copied as it is read (several blocks and a partial one), and converted.
    const std::size_t copiedFrames = 65536 * 2 + 17, convertedFrames = 44100 * 4 + 9;
    const auto copied = sonaric::testing::noise(copiedFrames, 1, 21);
    const auto converted = sonaric::testing::noise(convertedFrames, 2, 22);
    const AudioSourceFactory factory;
    struct Seen {
        std::vector<std::int64_t> offsets;
        std::vector<float> samples;
    };
    const auto watching = [](Seen& seen) {
        return [&seen](std::span<const float> block, std::int64_t offset) {
            seen.offsets.push_back(offset);
            seen.samples.insert(seen.samples.end(), block.begin(), block.end());
        };
    };
    const auto refusingNonFinite = [](std::span<const float> block, std::int64_t offset) {
        for (std::size_t i = 0; i < block.size(); ++i)
            if (!std::isfinite(block[i])) throw RefusedBlock{offset + static_cast<std::int64_t>(i)};
    };
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "converted" : "copied");
        const auto& clean = convert ? converted : copied;
        const std::uint32_t rate = convert ? 44100 : 16000, channels = convert ? 2 : 1;
        sonaric::testing::writeWav(dir / "clean.wav", clean, channels, rate, WavSampleType::float32);

        // A check that accepts everything has seen exactly the samples the source holds, block after block.
        Seen atOnce, followedSeen;
        const auto whole = factory.makeDiskBackedSource(dir / "clean.wav", 16000, watching(atOnce));
        const DiskBackedAudioSampleSource followed =
            factory.startDiskBackedSource(dir / "clean.wav", 16000, watching(followedSeen));
        const auto expected = allSamples(whole.source);
        EXPECT_EQ(allSamples(followed), expected);
        for (const Seen* seen : {&atOnce, &followedSeen}) {
            EXPECT_EQ(seen->samples, expected);
            ASSERT_GT(seen->offsets.size(), 2u);
            EXPECT_EQ(seen->offsets.front(), 0);
            EXPECT_TRUE(std::is_sorted(seen->offsets.begin(), seen->offsets.end()));
        }
        followed.cleanup();
        whole.source.cleanup();

        // NaN or infinity in the first frame, the middle one and the last one.
        const std::size_t frames = clean.size() / channels;
        for (const std::size_t frame : {std::size_t{0}, frames / 2, frames - 1}) {
            SCOPED_TRACE(frame);
            auto bad = clean;
            bad[frame * channels] = frame == 0 ? std::numeric_limits<float>::infinity() : std::nanf("");
            sonaric::testing::writeWav(dir / "bad.wav", bad, channels, rate, WavSampleType::float32);
            // The resampler spreads a frame over its filter's reach: the first output it touches lies
            // before the frame's own position, by at most the half-width.
            const double position = static_cast<double>(frame) * 16000.0 / rate;
            const auto expectAt = [&](std::int64_t at) {
                if (!convert) {
                    EXPECT_EQ(at, static_cast<std::int64_t>(frame));
                } else {
                    EXPECT_LE(at, static_cast<std::int64_t>(std::ceil(position)) + 1);
                    EXPECT_GE(at, static_cast<std::int64_t>(position) - 40);
                }
            };
            try {
                factory.makeDiskBackedSource(dir / "bad.wav", 16000, refusingNonFinite);
                ADD_FAILURE() << "accepted";
            } catch (const RefusedBlock& refused) {
                expectAt(refused.at);
            }
            EXPECT_TRUE(scratch.fileNames().empty());

            const DiskBackedAudioSampleSource source =
                factory.startDiskBackedSource(dir / "bad.wav", 16000, refusingNonFinite);
            std::int64_t at = -1;
            try {
                source.sampleCount();
                ADD_FAILURE() << "accepted";
            } catch (const RefusedBlock& refused) {
                at = refused.at;
                expectAt(at);
            }
            // Nothing of the refused block was ever there to read; the failed conversion's file is gone
            // once it has ended (which its owner's clean-up waits for).
            EXPECT_THROW(source.awaitSamples(at + 1), RefusedBlock);
            source.cleanup();
            EXPECT_TRUE(scratch.fileNames().empty());
        }
    }
}

namespace {

// A process holding a source made from `audio` ("make" or "start"), until it is killed.
class SampleFileHolder : public testsupport::ChildProgram {
public:
    SampleFileHolder(const std::filesystem::path& audio, const std::string& mode)
        : ChildProgram(SAMPLE_FILE_HOLDER, {audio.string(), mode}) {}
    // The path of its sample file, once made; empty when it failed.
    std::filesystem::path sampleFile() {
        if (!waitForOutput("\n")) return {};
        const std::string& said = output();
        const std::string lead = "sample file ";
        if (!said.starts_with(lead)) return {};
        return said.substr(lead.size(), said.find('\n') - lead.size());
    }
};

// A process killed while it holds a source (a service in the middle of a recording of hours) leaves
// its sample file behind: the next conversion of any process removes it, and never the file of a
// source that a live process holds, this one included.
TEST(AudioSourceFactoryTest, TheSampleFileOfAKilledProcessGoesWithTheNextConversion) {
    TemporaryDirectory dir;
    sonaric::testing::writeWav(dir / "a.wav", sonaric::testing::noise(8000, 1, 3), 1, 8000, WavSampleType::int16);
    for (const char* mode : {"make", "start"}) {
        SCOPED_TRACE(mode);
        TemporaryDirectory scratch;
        ScopedTemporaryDirectory tmp(scratch.path());
        SampleFileHolder killed(dir / "a.wav", mode);
        SampleFileHolder live(dir / "a.wav", mode);
        const auto killedFile = killed.sampleFile();
        const auto liveFile = live.sampleFile();
        ASSERT_FALSE(killedFile.empty()) << killed.output();
        ASSERT_FALSE(liveFile.empty()) << live.output();
        EXPECT_EQ(killedFile.parent_path(), scratch.path());
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.exitStatus(), -1) << "killed, not ended";
        ASSERT_TRUE(std::filesystem::exists(killedFile)) << "nothing of a killed process removes its file";

        auto own = AudioSourceFactory().startDiskBackedSource(dir / "a.wav", 16000);
        EXPECT_FALSE(std::filesystem::exists(killedFile)) << "left by a killed process";
        EXPECT_TRUE(std::filesystem::exists(liveFile)) << "held by a live process";
        EXPECT_EQ(own.sampleCount(), 16000);

        // A copy of this process's source keeps its file from the sweeps of later conversions.
        std::optional<DiskBackedAudioSampleSource> copy(own);
        own = AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000).source;
        const auto first = copy->fileURL();
        auto next = AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000).source;
        EXPECT_TRUE(std::filesystem::exists(first)) << "held by a copy of a source of this process";
        EXPECT_TRUE(std::filesystem::exists(own.fileURL()));
        EXPECT_TRUE(std::filesystem::exists(liveFile));
        copy->cleanup();
        own.cleanup();
        next.cleanup();
        copy.reset();
    }
}

}  // namespace
