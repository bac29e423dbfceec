// Single files fetched straight from a hub repository: URL building with the registry's settings,
// the fetch's status check, atomic write, log lines and the offline refusal.

#include <gtest/gtest.h>

#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"

namespace hub_asset_fetch_tests {

using namespace sonaric;
namespace fs = std::filesystem;

// The repository id shared by SetUp and every test.
const std::string repoID = "Kestrow/kokoro-82m-coreml";

class HubAssetFetchTest : public ttshub::TtsHubTest {
protected:
    // The repository holds a 3000-byte patterned asset and a voice whose name has accented letters
    // and a space.
    void SetUp() override {
        TtsHubTest::SetUp();
        fakehub::HubRepository repo(repoID);
        repo.addFile("ANE-zh/assets/table.bin", fakehub::patternBytes(3000, 7));
        repo.addFile("ANE/voices/\u00e9l\u00e9a 1.bin", "accented", true);
        hub->addRepository(repo);
    }
    // Its name is the one that messages(), logged() and loggedContaining() filter on.
    const AppLogger logger{"HubAssetFetchTest"};
};

// A URL is the base URL, the repository, "/resolve/main/" and the path. Slashes are kept,
// non-ASCII letters become their UTF-8 bytes (é is %C3%A9) and a space becomes %20.
TEST_F(HubAssetFetchTest, UrlsUseTheRegistryOnMainWithThePathEncoded) {
    EXPECT_EQ(HubAssetFetch::fileURL(repoID, "ANE-zh/assets/table.bin"),
              hub->baseURL() + "/Kestrow/kokoro-82m-coreml/resolve/main/ANE-zh/assets/table.bin");
    EXPECT_EQ(HubAssetFetch::fileURL(repoID, "ANE/voices/\u00e9 a.bin"),
              hub->baseURL() + "/Kestrow/kokoro-82m-coreml/resolve/main/ANE/voices/%C3%A9%20a.bin");
    // Repository overrides apply, revision overrides do not.
    ModelRegistry::setRepoOverrides({{repoID, "Mirror/kokoro"}});
    ModelRegistry::setRevisionOverrides({{repoID, "pinned"}});
    EXPECT_EQ(HubAssetFetch::fileURL(repoID, "vocab.json"), hub->baseURL() + "/Mirror/kokoro/resolve/main/vocab.json");
    // The revision overrides are cleared first, so the last check depends only on the bad base
    // URL.
    ModelRegistry::setRevisionOverrides({});
    ModelRegistry::setBaseURL("not a url");
    EXPECT_THROW(HubAssetFetch::fileURL(repoID, "vocab.json"), ModelRegistry::Error);
}

TEST_F(HubAssetFetchTest, FetchWritesTheWholeBodyAndLogsIt) {
    const fs::path destination = directory / "table.bin";
    const std::string url = HubAssetFetch::fileURL(repoID, "ANE-zh/assets/table.bin");
    // The return value is the number of bytes written.
    EXPECT_EQ(HubAssetFetch::fetch("table asset", url, destination, logger), 3000u);
    EXPECT_EQ(readFile(destination), fakehub::patternBytes(3000, 7));
    // The 3000 bytes log as 2 KB, so the size is whole units of 1024 rounded down; the 8-byte
    // voice logs 0 KB.
    EXPECT_EQ(messages("HubAssetFetchTest"),
              (std::vector<std::string>{"Fetching table asset from " + url, "Cached table asset (2 KB)"}));

    // Non-ASCII letters and spaces reach the hub as one path.
    const fs::path voice = directory / "voice.bin";
    HubAssetFetch::fetch("voice", HubAssetFetch::fileURL(repoID, "ANE/voices/\u00e9l\u00e9a 1.bin"), voice, logger);
    EXPECT_EQ(readFile(voice), "accented");
    EXPECT_TRUE(logged("HubAssetFetchTest", "Cached voice (0 KB)"));
}

TEST_F(HubAssetFetchTest, FailuresLeaveTheDestinationAsItWas) {
    const fs::path destination = directory / "kept.bin";
    writeFile(destination, "old");
    try {
        // "nothing.bin" is not in the repository, so the hub answers 404.
        HubAssetFetch::fetch("missing asset", HubAssetFetch::fileURL(repoID, "nothing.bin"), destination, logger);
        FAIL() << "a 404 must fail";
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading missing asset");
    }
    // Neither the failed request nor the offline refusal below touches the existing file.
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_FALSE(loggedContaining("HubAssetFetchTest", "Cached"));

    // Offline: refused before any request.
    hub->reset();
    ModelHub::setOfflineMode(true);
    try {
        HubAssetFetch::fetch("table asset", HubAssetFetch::fileURL(repoID, "ANE-zh/assets/table.bin"), destination,
                             logger);
        FAIL() << "offline mode must refuse";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(readFile(destination), "old");

    // A destination that is not a regular file is never written over.
    ModelHub::setOfflineMode(false);
    fakehub::HubRepository repo(repoID);
    repo.addFile("a.bin", "new");
    hub->addRepository(repo);
    fs::create_directories(directory / "folder");
    EXPECT_ANY_THROW(HubAssetFetch::fetch("a", HubAssetFetch::fileURL(repoID, "a.bin"), directory / "folder", logger));
    EXPECT_TRUE(fs::is_directory(directory / "folder"));
}

}  // namespace hub_asset_fetch_tests
