/*
 * Tests for the Nemotron streaming configuration and its chunk sizes. Each chunk size maps to a
 * raw millisecond value, a hub repository and a folder. A JSON metadata reader fills the
 * configuration: it keeps known keys of the right kind, gives every other member the reader's
 * default, refuses layouts the recogniser cannot run, and passes file and parser errors on. Every
 * derived count follows one rule: samples per chunk are mel frames times 160, and the total mel
 * frames are the chunk frames plus a pre-encode cache of 9.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

TEST(NemotronChunkSize, TheThreeBundles) {
    struct Row {
        NemotronChunkSize size;
        std::int64_t raw;
        Repo repo;
        std::string subdirectory;
    };
    // Each row ties one chunk size to its raw milliseconds, repository and folder, and checks the
    // mapping both ways.
    for (const Row& r : {Row{NemotronChunkSize::ms2240, 2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
                         Row{NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
                         Row{NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"}}) {
        EXPECT_EQ(rawValue(r.size), r.raw);
        EXPECT_EQ(nemotronChunkSizeFromRawValue(r.raw), r.size);
        EXPECT_EQ(repo(r.size), r.repo);
        EXPECT_EQ(subdirectory(r.size), r.subdirectory);
        // The catalogue's hub folder for the same repository.
        EXPECT_EQ(subPath(r.repo), r.subdirectory);
    }
    // The list runs from the longest chunk to the shortest, which is the order the bundles are
    // published and tried in elsewhere.
    EXPECT_EQ(allNemotronChunkSizes,
              (std::array{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560}));
    // Raw values outside the three sizes, including near misses and negatives, give an empty
    // optional rather than the closest size.
    for (std::int64_t raw : {0, 320, -560, 2241}) EXPECT_FALSE(nemotronChunkSizeFromRawValue(raw)) << raw;
}

// Checks the members that are the same in every shipped layout; only the chunk frames, chunk
// milliseconds and total frames vary between sizes.
void expectLayout(const NemotronStreamingConfig& c, std::int64_t chunkFrames, std::int64_t chunkMs,
                  std::int64_t total) {
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.melFeatures, 128);
    EXPECT_EQ(c.chunkMelFrames, chunkFrames);
    EXPECT_EQ(c.chunkMs, chunkMs);
    EXPECT_EQ(c.preEncodeCache, 9);
    EXPECT_EQ(c.totalMelFrames, total);
    EXPECT_EQ(c.vocabSize, 1024);
    EXPECT_EQ(c.blankIdx, 1024);
    EXPECT_EQ(c.encoderDim, 1024);
    EXPECT_EQ(c.decoderHidden, 640);
    EXPECT_EQ(c.decoderLayers, 2);
    EXPECT_EQ(c.cacheChannelShape, (Shape{1, 24, 70, 1024}));
    EXPECT_EQ(c.cacheTimeShape, (Shape{1, 24, 1024, 8}));
}

TEST(NemotronStreamingConfig, ConstructionDescribesTheLongestChunkAndTheReaderTheMiddleOne) {
    const NemotronStreamingConfig built;
    // A default-constructed configuration is the 2240 ms layout: 224 frames plus the cache of 9
    // gives 233, and 224 × 160 gives 35840 samples.
    expectLayout(built, 224, 2240, 233);
    EXPECT_EQ(built.chunkSamples(), 35840);

    // An empty object takes the reader's defaults, which are the 1120 ms layout (112 + 9 = 121
    // frames, 112 × 160 = 17920 samples), so reading differs from constructing.
    const auto empty = NemotronStreamingConfig::fromJSONText("{}");
    expectLayout(empty, 112, 1120, 121);
    EXPECT_EQ(empty.chunkSamples(), 17920);
    EXPECT_EQ(empty, NemotronStreamingConfig::readerDefaults());
    EXPECT_NE(empty, built);
}

TEST(NemotronStreamingConfig, ReadsTheKeysItKnowsAndDefaultsTheRest) {
    auto c =
        NemotronStreamingConfig::fromJSONText(R"({"chunk_ms": 560, "chunk_mel_frames": 56, "total_mel_frames": 65})");
    EXPECT_EQ(c.chunkMs, 560);
    EXPECT_EQ(c.chunkMelFrames, 56);
    EXPECT_EQ(c.totalMelFrames, 65);
    // chunkSamples is derived from the chunk frames that were read, 56 × 160 = 8960, not from
    // chunk_ms.
    EXPECT_EQ(c.chunkSamples(), 8960);
    auto expected = NemotronStreamingConfig::readerDefaults();
    expected.chunkMs = 560;
    expected.chunkMelFrames = 56;
    expected.totalMelFrames = 65;
    EXPECT_EQ(c, expected);

    c = NemotronStreamingConfig::fromJSONText(
        R"({"sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": 8, "chunk_ms": 80, "pre_encode_cache": 2,
            "total_mel_frames": 10, "vocab_size": 7, "blank_idx": 7, "encoder_dim": 4, "decoder_hidden": 3,
            "decoder_layers": 1, "cache_channel_shape": [1, 2, 3], "cache_time_shape": [2, 2], "extra": "ignored"})");
    // The positional order of the aggregate is sample rate, mel features, chunk frames, chunk ms,
    // cache, total frames, vocabulary, blank, encoder width, decoder hidden, decoder layers, then
    // the two cache shapes; unknown keys such as "extra" are ignored.
    EXPECT_EQ(c, (NemotronStreamingConfig{8000, 80, 8, 80, 2, 10, 7, 7, 4, 3, 1, {1, 2, 3}, {2, 2}}));
}

TEST(NemotronStreamingConfig, ValuesOfTheWrongKindTakeTheReaderDefault) {
    // Each row: the member and the value that must be ignored.
    const std::pair<const char*, const char*> rows[] = {
        {"chunk_ms", R"("560")"},
        {"chunk_ms", "560.5"},
        {"chunk_ms", "null"},
        {"chunk_ms", "true"},
        {"chunk_ms", "[560]"},
        {"chunk_ms", "1e30"},
        {"chunk_ms", "18446744073709551615"},
        {"cache_channel_shape", R"([1, "2", 3])"},
        {"cache_channel_shape", "[1, 2.5]"},
        {"cache_channel_shape", "7"},
        {"cache_time_shape", "{}"},
    };
    // Strings, fractions, null, booleans, arrays and numbers too large for a 64-bit integer are
    // all ignored as a whole, as is any shape with a non-integer element or a non-array value.
    const auto defaults = NemotronStreamingConfig::readerDefaults();
    for (const auto& [key, value] : rows) {
        const auto c = NemotronStreamingConfig::fromJSONText("{\"" + std::string(key) + "\": " + value + "}");
        EXPECT_EQ(c, defaults) << key << " = " << value;
    }
    // An integral value written as a fraction counts.
    EXPECT_EQ(NemotronStreamingConfig::fromJSONText(R"({"chunk_ms": 560.0})").chunkMs, 560);
}

TEST(NemotronStreamingConfig, DocumentsThatAreNoObjectFail) {
    // Valid JSON whose top level is an array, number or string throws a processingFailed ASRError
    // with a fixed message.
    for (const char* text : {"[1, 2]", "17", "\"metadata\""}) {
        try {
            NemotronStreamingConfig::fromJSONText(text);
            ADD_FAILURE() << text;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            EXPECT_STREQ(e.what(), "ASR processing failed: Invalid metadata.json format");
        }
    }
    // Not JSON at all: the parser's own error.
    for (const char* text : {"", "{\"chunk_ms\": "}) {
        // Empty or truncated text never reaches the object check; the parser's PlatformError
        // propagates unchanged.
        EXPECT_THROW(NemotronStreamingConfig::fromJSONText(text), platform::PlatformError) << text;
    }
}

TEST(NemotronStreamingConfig, RefusesWhatTheRecogniserCannotRun) {
    struct Row {
        const char* json;
        const char* key;
    };
    // Each row names the key the error message must blame. The cases are: chunk frames outside
    // 1..60000, or so large that multiplying by 160 overflows; mel features out of range; a
    // negative cache; total frames below the cache or zero; blank_idx outside 32-bit int; a
    // decoder too big as layers × hidden (100000 × 100000); and cache shapes that are empty, hold
    // a non-positive element, overflow, or have too many elements in total.
    const Row rows[] = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -3})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 57646075230342349})", "chunk_mel_frames"},  // x 160 overflows
        {R"({"chunk_mel_frames": 60001})", "chunk_mel_frames"},
        {R"({"mel_features": 0})", "mel_features"},
        {R"({"mel_features": 5000})", "mel_features"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"total_mel_frames": 8})", "total_mel_frames"},  // below the cache of 9
        {R"({"pre_encode_cache": 0, "total_mel_frames": 0})", "total_mel_frames"},
        {R"({"total_mel_frames": 9000000000})", "total_mel_frames"},
        {R"({"blank_idx": 2147483648})", "blank_idx"},
        {R"({"blank_idx": -2147483649})", "blank_idx"},
        {R"({"decoder_hidden": 0})", "decoder_hidden"},
        {R"({"decoder_layers": 0})", "decoder_layers"},
        {R"({"decoder_layers": 100000, "decoder_hidden": 100000})", "decoder_hidden"},
        {R"({"cache_channel_shape": []})", "cache_channel_shape"},
        {R"({"cache_channel_shape": [1, 0, 4]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [1, -24, 1024, 8]})", "cache_time_shape"},
        {R"({"cache_time_shape": [4294967296, 4294967296, 4294967296]})", "cache_time_shape"},  // overflows
        {R"({"cache_channel_shape": [1, 24, 70, 1024, 1024]})", "cache_channel_shape"},         // too large
    };
    for (const Row& r : rows) {
        try {
            NemotronStreamingConfig::fromJSONText(r.json);
            ADD_FAILURE() << r.json;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed) << r.json;
            // Only the prefix "Unusable Nemotron configuration: <key> = " is checked, so the value
            // and any following text may change.
            EXPECT_NE(e.message().find(std::string("Unusable Nemotron configuration: ") + r.key + " = "),
                      std::string::npos)
                << e.message();
        }
    }
    // The edges that still run.
    const auto edge = NemotronStreamingConfig::fromJSONText(
        R"({"chunk_mel_frames": 1, "pre_encode_cache": 0, "total_mel_frames": 1, "blank_idx": -2147483648,
            "cache_channel_shape": [1], "decoder_layers": 1, "decoder_hidden": 1})");
    EXPECT_EQ(edge.chunkSamples(), 160);
    EXPECT_NO_THROW(NemotronStreamingConfig::fromJSONText(R"({"chunk_mel_frames": 60000, "blank_idx": 2147483647})"));
    // validate also runs on a configuration built in code, not only on parsed text.
    NemotronStreamingConfig built;
    built.decoderLayers = 0;
    EXPECT_THROW(built.validate(), ASRError);
}

class NemotronMetadataFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name holds the process id and test name, so parallel runs and separate tests
        // never share a folder; it is removed first to clear leftovers from a crashed run.
        directory = fs::temp_directory_path() / ("nemotron-metadata-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path directory;
};

TEST_F(NemotronMetadataFile, ReadsTheFileAndPassesFileErrorsOn) {
    const fs::path file = directory / "metadata.json";
    platform::FileIO::writeFile(file, R"({"chunk_ms": 560, "chunk_mel_frames": 56, "total_mel_frames": 65})");
    EXPECT_EQ(NemotronStreamingConfig::fromFile(file).chunkSamples(), 8960);

    // Returns the PlatformError code thrown by fromFile, or -1 when nothing was thrown.
    auto codeOf = [](const fs::path& path) {
        try {
            NemotronStreamingConfig::fromFile(path);
        } catch (const platform::PlatformError& e) {
            return e.code();
        }
        return std::int64_t{-1};
    };
    EXPECT_EQ(codeOf(directory / "missing.json"), 260);
    // A directory must fail, but only the fact of failure is checked, not the code.
    EXPECT_NE(codeOf(directory), -1);  // a folder is no file
    // One byte over maximumFileBytes is refused by size before the file is parsed.
    platform::FileIO::writeFile(directory / "big.json",
                                std::string(NemotronStreamingConfig::maximumFileBytes + 1, ' '));
    EXPECT_EQ(codeOf(directory / "big.json"), 263);
    platform::FileIO::writeFile(directory / "empty.json", "");
    // An empty file is read without error and then fails in the JSON parser.
    EXPECT_EQ(codeOf(directory / "empty.json"), 3840);  // the parser's error
}

}  // namespace
}  // namespace sonaric
