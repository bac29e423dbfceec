// The dictation's playback as a unit: it takes a file's first two minutes, all the service takes,
// reads no further into the file, and says how much it left out of a longer one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tools/halvane-speech/LivePlayback.hpp"

namespace halvane::tools {
namespace {

namespace fs = std::filesystem;
using sonaric::testing::WavSampleType;

constexpr std::int64_t dictationFrames = 1920000;  // two minutes at the service's 16 kHz

// A 8 kHz mono 16-bit WAV (small for its length) of `frames` frames of a quiet tone.
void writeTone(const fs::path& path, std::int64_t frames) {
    std::vector<float> tone(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 10000));
    sonaric::testing::writeWav(path, tone, 1, 8000, WavSampleType::int16);
}

// The bytes this process has read so far, from files and pipes alike.
std::uint64_t bytesReadByThisProcess() {
    std::istringstream report(
        platform::FileIO::readKernelReport("/proc/self/io", platform::FileIO::kKernelReportBytes));
    std::string field;
    std::uint64_t value = 0;
    while (report >> field >> value)
        if (field == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST(DictationPlayback, TakesTheFirstTwoMinutesAndSaysWhatItLeftOut) {
    sonaric::testing::TemporaryDirectory folder;
    const struct {
        const char* name;
        std::int64_t frames;  // at 8 kHz
        std::int64_t played;  // at 16 kHz
        std::string leftOut;  // after "dictating the first 2:00 of "
    } cases[] = {
        {"short.wav", 8000 * 3, 16000 * 3, ""},
        {"exactly.wav", 8000 * 120, dictationFrames, ""},
        // One frame more is over the limit, and its length is not shown as the limit's.
        {"one-more.wav", 8000 * 120 + 1, dictationFrames, "2:00.1"},
        {"long.wav", 8000 * 150, dictationFrames, "2:30"},
        {"longer.wav", 8000 * 150 + 4000, dictationFrames, "2:30.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        writeTone(path, c.frames);
        const LivePlayback playback(path);
        EXPECT_EQ(playback.frames(), c.played);
        if (c.leftOut.empty()) {
            EXPECT_EQ(playback.leftOut(), "");
        } else {
            EXPECT_EQ(playback.leftOut(), "dictating the first 2:00 of " + c.leftOut + " of " + path.string() +
                                              "; the rest is left out (a dictation takes at most 2:00)");
        }
    }
}

// An hour of audio costs what two minutes do: the file is read no further than the limit (and
// what the resampling filter reaches past it), where it used to be decoded whole and then cut.
TEST(DictationPlayback, ReadsALongFileOnlyAsFarAsTheLimit) {
    sonaric::testing::TemporaryDirectory folder;
    const auto path = folder / "hour.wav";
    constexpr std::uint32_t frames = 8000 * 3600;
    // The header of an hour at 8 kHz, 16-bit; the samples are the zeros of a sparse file.
    auto bytes = sonaric::testing::wavBytes({}, 1, 8000, WavSampleType::int16);
    sonaric::testing::putLE32(bytes, 4, 36 + frames * 2);
    sonaric::testing::putLE32(bytes, 40, frames * 2);
    sonaric::testing::writeFile(path, bytes);
    fs::resize_file(path, 44 + std::uint64_t{frames} * 2);

    const std::uint64_t before = bytesReadByThisProcess();
    const LivePlayback playback(path);
    const std::uint64_t read = bytesReadByThisProcess() - before;
    EXPECT_EQ(playback.frames(), dictationFrames);
    EXPECT_EQ(playback.leftOut(), "dictating the first 2:00 of 1:00:00 of " + path.string() +
                                      "; the rest is left out (a dictation takes at most 2:00)");
    const std::uint64_t limitBytes = 8000 * 120 * 2;
    EXPECT_GE(read, limitBytes);
    EXPECT_LT(read, 2 * limitBytes) << "of a file of " << fs::file_size(path) << " bytes";
}

// A compressed file is read and decoded no further than the limit either (where its length used to
// come from decoding all of it first): the notice's total is what the container declares, and where
// it declares none (a stream written without its total, or one whose length could only be estimated
// from its bit rate) the notice says no total.
TEST(DictationPlayback, ReadsACompressedFileOnlyAsFarAsTheLimitAndTakesItsTotalFromTheContainer) {
    sonaric::testing::TemporaryDirectory folder;
    const struct {
        const char* name;
        std::vector<std::string> codec;
        bool declared;  // whether the container states the length
    } cases[] = {
        {"long.flac", {"-c:a", "flac"}, true},
        {"long.mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}, true},
        {"long.opus", {"-c:a", "libopus", "-b:a", "32k", "-compression_level", "0"}, true},
        {"unsized.flac", {"-c:a", "flac"}, false},
        {"unsized.mp3", {"-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        // Sixteen minutes of a tone at 8 kHz, made by the encoder's own source.
        ASSERT_NO_THROW(sonaric::testing::encodeToneWithFFmpeg(8000, 960, c.codec, path));
        if (std::string(c.name) == "unsized.flac") {
            // As a writer that cannot seek back leaves it: no total in the stream's header (36 bits
            // after the rate, channels and sample size, at byte 21 of the file).
            auto bytes = sonaric::testing::readFile(path);
            ASSERT_TRUE(bytes.size() > 26 && bytes[0] == 'f' && bytes[4] == 0);
            bytes[21] &= 0xF0;
            for (std::size_t at = 22; at < 26; ++at) bytes[at] = 0;
            sonaric::testing::writeFile(path, bytes);
        }
        const std::uint64_t before = bytesReadByThisProcess();
        const LivePlayback playback(path);
        const std::uint64_t read = bytesReadByThisProcess() - before;
        EXPECT_EQ(playback.frames(), dictationFrames);
        EXPECT_LT(read, fs::file_size(path) / 2) << "read of a file of " << fs::file_size(path) << " bytes";
        const std::string lead = "dictating the first 2:00 of ";
        const std::string tail = path.string() + "; the rest is left out (a dictation takes at most 2:00)";
        const std::string& said = playback.leftOut();
        ASSERT_TRUE(said.starts_with(lead) && said.ends_with(tail)) << said;
        const std::string total = said.substr(lead.size(), said.size() - lead.size() - tail.size());
        if (c.declared) {
            // The container's word, padding and all: a codec's priming samples may add tenths.
            EXPECT_TRUE(total.starts_with("16:00") && total.ends_with(" of ") && total.size() <= 11) << total;
        } else {
            EXPECT_EQ(total, "");
        }
    }
}

// The notice's total is the file's length only where its last packets bear out its container's claim:
// two and a half minutes whose container claims ten hours are said to be two and a half minutes, and
// a container that claims ten seconds of them gets no total, and the whole two minutes are played.
TEST(DictationPlayback, SaysTheLengthTheLastPacketsBearOut) {
    sonaric::testing::TemporaryDirectory folder;
    const struct {
        const char* name;
        std::vector<std::string> codec;
        std::function<void(const fs::path&)> claim;
        std::string total;  // after "dictating the first 2:00 of "; empty: none
    } cases[] = {
        {"ten-hours.webm", {"-c:a", "libopus", "-b:a", "16k"},
         [](const fs::path& path) { sonaric::testing::claimMatroskaDuration(path, 36000.0 * 1000.0); }, "2:30"},
        {"ten-hours.opus", {"-c:a", "libopus", "-b:a", "16k"},
         [](const fs::path& path) { sonaric::testing::claimOggLastGranule(path, std::int64_t{36000} * 48000 + 312); },
         "2:30"},
        {"ten-seconds.flac", {"-c:a", "flac"},
         [](const fs::path& path) { sonaric::testing::claimFlacTotalSamples(path, 10 * 8000); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        ASSERT_NO_THROW(sonaric::testing::encodeToneWithFFmpeg(8000, 150, c.codec, path));
        c.claim(path);
        const LivePlayback playback(path);
        EXPECT_EQ(playback.frames(), dictationFrames);
        const std::string lead = "dictating the first 2:00 of ";
        const std::string tail = path.string() + "; the rest is left out (a dictation takes at most 2:00)";
        const std::string& said = playback.leftOut();
        ASSERT_TRUE(said.starts_with(lead) && said.ends_with(tail)) << said;
        const std::string total = said.substr(lead.size(), said.size() - lead.size() - tail.size());
        if (c.total.empty()) {
            EXPECT_EQ(total, "");
        } else {
            // Within a packet or two, which the tenths (rounded up) may show.
            EXPECT_TRUE(total == c.total + " of " || total == c.total + ".1 of ") << total;
        }
    }
}

}  // namespace
}  // namespace halvane::tools
