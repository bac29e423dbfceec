/*
 * Checks writing timed speaker embeddings with their cluster labels to a JSON file and to a
 * string. The expected output is one compact array with keys in a fixed order, without
 * frameWeights, with floats in their shortest form and with a missing label written as -1.
 * Failures throw PlatformError: a missing folder carries the file system's error, and a non-finite
 * value is refused while encoding, so an existing file keeps its contents. Each test works in its
 * own folder under the temp directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "LogCapture.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Diarization/Offline/EmbeddingExport.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// Frames, weights and times are fixed, so only the chunk, the speaker and the two vectors vary
// between embeddings.
TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, std::vector<float> values, std::vector<double> rho) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.startFrame = 3;
    e.endFrame = 40;
    e.frameWeights = {1.0f, 0.0f};
    e.startTime = 1.5;
    e.endTime = 4.25;
    e.embedding256 = std::move(values);
    e.rho128 = std::move(rho);
    return e;
}

// Reads the whole file as raw bytes.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class EmbeddingExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep folders apart between processes and tests; anything
        // already at that path is removed first.
        directory_ = fs::temp_directory_path() / ("sonaric-export-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
    // Its category "OfflineDiarizer" is the one the log captures are filtered by.
    const AppLogger logger_{"OfflineDiarizer"};
};

}  // namespace

TEST_F(EmbeddingExportTest, WritesOneCompactArrayWithKeysInOrder) {
    const std::vector<TimedEmbedding> embeddings = {embedding(0, 0, {0.1f, -2.0f}, {1.0 / 3.0, 2.0}),
                                                    embedding(0, 1, {3.0f}, {}), embedding(1, 0, {1e-5f}, {0.5})};
    const fs::path path = directory_ / "embeddings.json";
    testsupport::LogCapture logs;
    // Labels pair with embeddings by position: 0, -2 and 1.
    exportEmbeddings(embeddings, {0, -2, 1}, path.string(), logger_);

    const std::string text = readFile(path);
    // 1/3 as a double prints with 16 digits, while 0.1f prints as 0.1 and -2.0f as -2, not as
    // widened doubles.
    const std::string first =
        "[{\"chunkIndex\":0,\"speakerIndex\":0,\"startFrame\":3,\"endFrame\":40,\"startTime\":1.5,"
        "\"endTime\":4.25,\"embedding256\":[0.1,-2],\"rho128\":[0.3333333333333333,2],\"cluster\":0},{\"chu";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_NE(text.find("\"embedding256\":[3],\"rho128\":[],\"cluster\":-2}"), std::string::npos) << text;
    // 1e-5f is written in exponent form as 1e-05.
    EXPECT_NE(text.find("\"embedding256\":[1e-05]"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find("frameWeights"), std::string::npos);

    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["cluster"], 0);
    EXPECT_EQ(json[1]["cluster"], -2);
    EXPECT_EQ(json[2]["cluster"], 1);
    EXPECT_EQ(json[1]["rho128"], nlohmann::json::array());
    // Reading the value back as a float gives exactly 0.1f, so the short form loses nothing.
    EXPECT_EQ(json[0]["embedding256"][0].get<float>(), 0.1f);

    // One log line per export, giving the count and the path.
    EXPECT_EQ(logs.messages("OfflineDiarizer"),
              (std::vector<std::string>{"Exported 3 embeddings to " + path.string()}));
}

TEST_F(EmbeddingExportTest, ReplacesAnExistingFileCompletely) {
    const fs::path path = directory_ / "out.json";
    // The 10000 bytes of filler are longer than the new output, so any leftover tail would show up
    // as "xx".
    std::ofstream(path) << std::string(10000, 'x');
    exportEmbeddings({embedding(0, 0, {1.0f}, {1.0})}, {0}, path.string(), logger_);
    const std::string text = readFile(path);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), ']');
    EXPECT_EQ(text.find("xx"), std::string::npos);

    // A missing assignment is written as -1; no embeddings give an empty array.
    EXPECT_NE(encodeEmbeddingExport({embedding(0, 0, {1.0f}, {})}, {}).find("\"cluster\":-1"), std::string::npos);
    // An empty list encodes as [] and needs no labels.
    EXPECT_EQ(encodeEmbeddingExport({}, {}), "[]");
}

TEST_F(EmbeddingExportTest, FailuresLeaveNothingBehind) {
    // A folder that does not exist: the file system's error, nothing logged.
    const fs::path missing = directory_ / "no-such-folder" / "e.json";
    testsupport::LogCapture logs;
    try {
        exportEmbeddings({embedding(0, 0, {1.0f}, {})}, {0}, missing.string(), logger_);
        ADD_FAILURE() << "exported into a missing folder";
    } catch (const platform::PlatformError& error) {
        // The outer error is the Cocoa file-not-found code, with the underlying POSIX ENOENT kept
        // in its chain.
        EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa);
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileNoSuchFile);
        EXPECT_TRUE(platform::chainContains(std::make_exception_ptr(error), platform::ErrorDomain::posix, ENOENT));
    }
    // A failed export writes no log line.
    EXPECT_TRUE(logs.messages("OfflineDiarizer").empty());

    // A value JSON cannot hold: the encoder fails before the file is touched.
    const fs::path path = directory_ / "kept.json";
    std::ofstream(path) << "previous";
    // NaN and infinity both fail, and after each attempt the file still reads "previous".
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(exportEmbeddings({embedding(0, 0, {bad}, {})}, {0}, path.string(), logger_),
                     platform::PlatformError);
        EXPECT_EQ(readFile(path), "previous");
    }
    auto badTime = embedding(0, 0, {1.0f}, {});
    badTime.endTime = std::numeric_limits<double>::quiet_NaN();
    // Non-finite times and rho values are refused by the encoder itself.
    EXPECT_THROW(encodeEmbeddingExport({badTime}, {0}), platform::PlatformError);
    EXPECT_THROW(encodeEmbeddingExport({embedding(0, 0, {1.0f}, {std::numeric_limits<double>::infinity()})}, {0}),
                 platform::PlatformError);
}
