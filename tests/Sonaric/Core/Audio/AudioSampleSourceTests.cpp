#include <gtest/gtest.h>

#include <numeric>

#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSource.hpp"
#include "Sonaric/Core/Audio/AudioSourceError.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "Sonaric/Core/Audio/DiskBackedAudioSampleSource.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
using sonaric::testing::TemporaryDirectory;

namespace {

std::vector<float> tenSamples() {
    std::vector<float> samples(10);
    std::iota(samples.begin(), samples.end(), 1.0f);  // 1 ... 10
    return samples;
}

// A disk-backed source holding `samples`, made through the factory from a 16 kHz float file (a
// conversion at the same rate copies the samples exactly).
DiskBackedAudioSampleSource diskSource(const TemporaryDirectory& dir, const std::vector<float>& samples) {
    sonaric::testing::writeWav(dir / "source.wav", samples, 1, 16000, sonaric::testing::WavSampleType::float32);
    return AudioSourceFactory().makeDiskBackedSource(dir / "source.wav", 16000).source;
}

// Runs the copy contract's cases against a source over the samples 1 ... 10.
void checkCopyContract(const AudioSampleSource& source) {
    ASSERT_EQ(source.sampleCount(), 10);
    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected;  // the destination of 5 elements afterwards, from all -1
    };
    const Case cases[] = {
        {8, 4, {9, 10, -1, -1, -1}},  // short copy: the rest untouched, never zero-filled
        {-5, 3, {1, 2, 3, -1, -1}},   // a negative offset counts as 0
        {0, 5, {1, 2, 3, 4, 5}},       {10, 3, {-1, -1, -1, -1, -1}},  // at the end
        {11, 3, {-1, -1, -1, -1, -1}}, {3, 0, {-1, -1, -1, -1, -1}},  {3, -2, {-1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        std::vector<float> destination(5, -1.0f);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << "offset " << c.offset << ", count " << c.count;
    }
}

}  // namespace

TEST(AudioSampleSourceTest, ArraySourceKeepsTheCopyContract) {
    const ArrayAudioSampleSource source(tenSamples());
    checkCopyContract(source);
    const ArrayAudioSampleSource empty({});
    EXPECT_EQ(empty.sampleCount(), 0);
    std::vector<float> destination(3, -1.0f);
    empty.copySamples(destination.data(), 0, 3);
    EXPECT_EQ(destination, std::vector<float>(3, -1.0f));
}

TEST(AudioSampleSourceTest, CopyOntoItselfMovesNothing) {
    const ArrayAudioSampleSource source(tenSamples());
    float* own = const_cast<float*>(source.samples().data()) + 4;
    source.copySamples(own, 4, 3);
    EXPECT_EQ(source.samples(), tenSamples());
}

TEST(AudioSampleSourceTest, DiskBackedSourceKeepsTheCopyContract) {
    TemporaryDirectory dir;
    const auto source = diskSource(dir, tenSamples());
    checkCopyContract(source);
    EXPECT_EQ(source.floatStride(), 4);
    source.cleanup();
}

TEST(AudioSampleSourceTest, CleanupRemovesTheFileButCopiesStillRead) {
    TemporaryDirectory dir;
    std::vector<float> samples = sonaric::testing::noise(50000, 1, 21);
    std::optional<DiskBackedAudioSampleSource> original = diskSource(dir, samples);
    const DiskBackedAudioSampleSource copy = *original;
    const auto path = copy.fileURL();
    ASSERT_TRUE(std::filesystem::exists(path));
    original->cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    original->cleanup();  // twice: nothing visible
    original.reset();     // the copy keeps the mapping alive
    std::vector<float> read(50000);
    copy.copySamples(read.data(), 0, 50000);
    EXPECT_EQ(read, samples);
}

TEST(AudioSampleSourceTest, ReleasingWhatWasReadKeepsEveryReadTheSame) {
    TemporaryDirectory dir;
    const std::vector<float> samples = sonaric::testing::noise(300000, 1, 8);
    const auto source = diskSource(dir, samples);
    const DiskBackedAudioSampleSource copy = source;
    const ArrayAudioSampleSource inMemory(samples);
    // In order, overlapping, repeated, from a copy, reversed, outside the recording: reads never change.
    const std::pair<std::int64_t, std::int64_t> stretches[] = {
        {-5, 10},          {10, 1000},         {1000, 150001},  {150001, 150001}, {70000, 160000},
        {299000, 310000},  {200000, 100000},   {-10, -1},       {400000, 900000}, {0, 300000},
    };
    for (const auto& [from, to] : stretches) {
        source.releaseResident(from, to);
        copy.releaseResident(to, to + 777);
        inMemory.releaseResident(from, to);
        std::vector<float> read(samples.size());
        source.copySamples(read.data(), 0, static_cast<std::int64_t>(read.size()));
        EXPECT_EQ(read, samples) << from << "-" << to;
        std::vector<float> part(64, -1.0f);
        copy.copySamples(part.data(), to - 32, 64);
        std::vector<float> expected(64, -1.0f);
        inMemory.copySamples(expected.data(), to - 32, 64);
        EXPECT_EQ(part, expected) << from << "-" << to;
    }
    source.cleanup();
}

// A source handed out while its file is converted copies long stretches from the file and short ones
// through the mapping: either way, and after the file is removed, copies keep the contract (the
// destination past what was copied untouched) and equal the samples in memory.
TEST(AudioSampleSourceTest, AFollowedSourceKeepsTheCopyContractForShortAndLongCopies) {
    TemporaryDirectory dir;
    const std::vector<float> samples = sonaric::testing::noise(100000, 1, 12);
    sonaric::testing::writeWav(dir / "source.wav", samples, 1, 16000, sonaric::testing::WavSampleType::float32);
    const DiskBackedAudioSampleSource source = AudioSourceFactory().startDiskBackedSource(dir / "source.wav", 16000);
    ASSERT_EQ(source.sampleCount(), 100000);
    const ArrayAudioSampleSource inMemory(samples);
    const std::pair<std::int64_t, std::int64_t> copies[] = {
        {0, 100000},   {-7, 5000},    {99990, 5000}, {100000, 5000}, {3, 10},
        {12345, 4096}, {12345, 4095}, {1, 99999},    {95904, 4096},  {0, 1},
    };
    const auto check = [&](const char* when) {
        for (const auto& [offset, count] : copies) {
            std::vector<float> read(static_cast<std::size_t>(count) + 3, -1.0f);
            std::vector<float> expected(read);
            source.copySamples(read.data(), offset, count);
            inMemory.copySamples(expected.data(), offset, count);
            EXPECT_EQ(read, expected) << when << ": offset " << offset << ", count " << count;
        }
    };
    check("complete");
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    check("removed");
}

TEST(AudioSampleSourceTest, SmallTypes) {
    EXPECT_STREQ(AudioSourceError::processingFailed("abc").what(), "Processing failed: abc");
    EXPECT_EQ(AudioSourceError::processingFailed("abc").message(), "abc");
    EXPECT_EQ(AudioSourceError::processingFailed("abc").describing(), "processingFailed(\"abc\")");
    EXPECT_NE(AudioSource::microphone, AudioSource::system);
    EXPECT_EQ(std::hash<AudioSource>{}(AudioSource::system), std::hash<AudioSource>{}(AudioSource::system));
}
