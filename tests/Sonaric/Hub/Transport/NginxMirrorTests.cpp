/*
 * Serves a small repository from a real nginx and tests the download code against a real server.
 * It checks that fetched tree pages and small files pass validation, and that downloadFileAttempt
 * resumes a partial file using the server's own entity tag. It also checks that a mismatched tag
 * restarts the transfer from zero, that a resume range beyond the end fails with 416 and discards
 * the partial file, and that a missing file surfaces as a 404. SetUp writes the repository files
 * and tree JSON into a web root before starting nginx.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HubTestSupport.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/FileFetch.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"
#include "tests/Support/Nginx/NginxServer.hpp"

using namespace sonaric;

namespace {

// A static mirror of a small repository served by a real nginx: resolve paths and tree JSON.
class NginxMirrorTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        repo.addFile("config.json", "{\"model_type\": \"tdt\"}", false);
        // 300 KiB of patterned bytes make the weight far larger than the 1000-byte partial files
        // the resume tests start from.
        repo.addFile("Encoder.mlmodelc/weights/weight.bin", fakehub::patternBytes(300 * 1024, 9));
        repo.addFile("Encoder.mlmodelc/model.mil", "program(1.0)\n", false);
        auto root = directory / "www";
        for (const auto& [path, file] : repo.files()) {
            auto target = root / "Org/repo/resolve/main" / path;
            std::filesystem::create_directories(target.parent_path());
            writeFile(target, file.content);
        }
        // One tree page is written per folder. The root goes to "tree/main.json" and
        // "Encoder.mlmodelc" to "tree/main/Encoder.mlmodelc.json", each a JSON array of that
        // folder's entries.
        for (const std::string dir : {"", "Encoder.mlmodelc", "Encoder.mlmodelc/weights"}) {
            std::string body = "[";
            // A comma is added only once the body holds more than the opening "[", so the first
            // entry has none before it.
            for (const auto& entry : repo.entriesAt(dir)) body += (body.size() > 1 ? "," : "") + entry;
            auto target = root / "api/models/Org/repo/tree" / (dir.empty() ? "main" : "main/" + dir);
            std::filesystem::create_directories(target.parent_path());
            writeFile(target.string() + ".json", body + "]");
        }
        // nginx starts only after every file is in place under the root it serves.
        nginx = std::make_unique<nginxtest::NginxServer>(root);
        partial = directory / "weight.bin.partial";
        validator = directory / "weight.bin.partial.etag";
    }
    void TearDown() override {
        nginx.reset();
        HubTest::TearDown();
    }
    std::string weightURL() const {
        return nginx->baseURL() + "/Org/repo/resolve/main/Encoder.mlmodelc/weights/weight.bin";
    }
    const std::string& weight() const { return repo.file("Encoder.mlmodelc/weights/weight.bin")->content; }
    // Runs one download attempt for the weight into the partial file. The callback keeps only the
    // first written count, which shows whether the transfer continued from existing bytes or
    // started again.
    std::filesystem::path attempt(std::int64_t expected) {
        firstProgress.reset();
        return downloadFileAttempt(1, "Encoder.mlmodelc/weights/weight.bin", hubRequest(weightURL()), partial,
                                   validator, expected, {}, std::nullopt, [this](std::int64_t written, std::int64_t) {
                                       if (!firstProgress) firstProgress = written;
                                   });
    }

    fakehub::HubRepository repo{"Org/repo"};
    std::unique_ptr<nginxtest::NginxServer> nginx;
    std::filesystem::path partial, validator;
    std::optional<std::int64_t> firstProgress;
};

TEST_F(NginxMirrorTest, TreePagesAndSmallFilesPassValidation) {
    auto tree =
        ModelHub::fetchFile(nginx->baseURL() + "/api/models/Org/repo/tree/main/Encoder.mlmodelc", "tree", 1, 1.0);
    EXPECT_NO_THROW(validateJSONBody(tree, "Encoder.mlmodelc"));
    EXPECT_THAT(std::string(tree.begin(), tree.end()), ::testing::HasSubstr("\"path\":\"Encoder.mlmodelc/model.mil\""));
    auto config = ModelHub::fetchFile(nginx->baseURL() + "/Org/repo/resolve/main/config.json", "config.json", 1, 1.0);
    EXPECT_EQ(std::string(config.begin(), config.end()), repo.file("config.json")->content);
}

TEST_F(NginxMirrorTest, ResumesWithTheServersOwnEntityTag) {
    // A first transfer, cut short by the stall rule's cousin: a write limit is not available on a
    // real server, so the partial state is made from the server's own validator.
    auto [body, response] = ModelHub::fetchWithAuth(weightURL());
    // The resume needs a strong tag taken from this server, so the test stops if nginx sends none
    // or only a weak one.
    auto etag = response.value("ETag");
    ASSERT_TRUE(etag);
    ASSERT_FALSE(etag->starts_with("W/"));
    writeFile(partial, weight().substr(0, 1000));
    writeFile(validator, *etag);
    // The attempt returns the path of the finished file, whose bytes must equal the whole weight.
    EXPECT_EQ(readFile(attempt(static_cast<std::int64_t>(weight().size()))), weight());
    // A first count above 1000 shows the counter began from the kept 1000 bytes. After success the
    // stored tag file is removed.
    EXPECT_GT(*firstProgress, 1000);  // appended to the 1000 bytes, not restarted
    EXPECT_FALSE(std::filesystem::exists(validator));
}

TEST_F(NginxMirrorTest, AStaleValidatorGetsTheWholeFile) {
    // Garbage bytes with a tag nginx never issued: the attempt must not append to them but deliver
    // exactly the served file.
    writeFile(partial, std::string(1000, 'x'));
    writeFile(validator, "\"0-0\"");
    EXPECT_EQ(readFile(attempt(static_cast<std::int64_t>(weight().size()))), weight());
    EXPECT_LE(*firstProgress, static_cast<std::int64_t>(weight().size()));
}

TEST_F(NginxMirrorTest, RangePastTheEndAndMissingFiles) {
    auto [body, response] = ModelHub::fetchWithAuth(weightURL());
    // The partial is longer than the file itself, so the resume range starts past the end and
    // nginx answers 416.
    writeFile(partial, weight() + "more");
    writeFile(validator, *response.value("ETag"));
    try {
        attempt(-1);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.reason(), "server rejected resume range (416)");
    }
    // The rejected partial is deleted, so the next attempt starts from zero.
    EXPECT_FALSE(std::filesystem::exists(partial));

    try {
        // A missing file with no progress callback fails as downloadFailed, and the underlying
        // platform error carries the 404 status.
        downloadFileAttempt(1, "missing.bin", hubRequest(nginx->baseURL() + "/Org/repo/resolve/main/missing.bin"),
                            partial, validator, 10, {}, std::nullopt, nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        ASSERT_EQ(e.errorCase(), DownloadError::Case::downloadFailed);
        EXPECT_EQ(platform::asPlatformError(e.underlying())->code(), 404);
    }
}

}  // namespace
