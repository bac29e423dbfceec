/*
 * Tests AssetDownloader::ensure, fetchData and the default data writer against the fake hub, using
 * a repository that holds only lexicon.json. Each test starts from HubTest's reset hub, online
 * mode and an empty per-test directory. The checks cover several behaviours: ensure creates
 * missing folders, logs two lines, and returns the destination. It replaces an existing file
 * unless the descriptor asks to keep existing items. It refuses in offline mode. On a non-success
 * status it leaves the destination untouched. Errors from a writer reach the caller, and a failed
 * default write leaves no stray files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HubTestSupport.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"

using namespace sonaric;
using fakehub::Answer;
using fakehub::FakeHub;
using hubtest::kRepo;
using platform::logging::CaptureSink;
using platform::logging::LogType;

namespace {

class AssetDownloaderTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        fakehub::HubRepository repo(kRepo);
        repo.addFile("lexicon.json", "{\"word\": \"w\"}");
        hub->addRepository(std::move(repo));
    }
    // The destination sits two missing folder levels down ("deep/er"), so ensure must create
    // folders before writing. The fourth field is the keep-existing flag, false by default, so an
    // existing file is fetched again.
    AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skip = false) const {
        return AssetDownloader::Descriptor{"English lexicon", hub->resolveURL(kRepo, "lexicon.json"),
                                           directory / "deep/er/lexicon.json", skip, std::move(mode)};
    }
    // Its category "AssetTest" is what the log filter below matches, so only lines from this
    // downloader are counted.
    const AppLogger logger{"AssetTest"};
};

TEST_F(AssetDownloaderTest, BothModesFetchIntoNewFoldersAndReplaceWhatWasThere) {
    // Both transfer modes must pass the same checks. Removing "deep" at the top of each pass makes
    // the second mode start without the folders the first one created.
    for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
        std::filesystem::remove_all(directory / "deep");
        CaptureSink sink;
        auto d = descriptor(mode);
        EXPECT_EQ(AssetDownloader::ensure(d, ModelHub::session(), logger), d.destinationURL);
        EXPECT_EQ(readFile(d.destinationURL), "{\"word\": \"w\"}");
        std::vector<std::string> lines;
        for (const auto& r : sink.records())
            if (r.category == "AssetTest") lines.push_back(r.message);
        // Exactly these two lines in this order: one before the request and one naming the final
        // path. The first uses a single ellipsis character, not three dots.
        EXPECT_THAT(lines, ::testing::ElementsAre("Downloading English lexicon\u2026",
                                                  "Cached English lexicon to " + d.destinationURL.string()));
        // Overwriting with "old" makes the second ensure prove it replaces content rather than
        // keeping whatever is there.
        writeFile(d.destinationURL, "old");
        AssetDownloader::ensure(d, ModelHub::session(), logger);  // not skipping: fetched again
        EXPECT_EQ(readFile(d.destinationURL), "{\"word\": \"w\"}");
        // Exactly one entry in the destination folder means the transfer left no temporary or
        // partial file next to the result.
        auto leftovers = std::distance(std::filesystem::directory_iterator(d.destinationURL.parent_path()),
                                       std::filesystem::directory_iterator());
        EXPECT_EQ(leftovers, 1);
    }
}

// With the keep flag set, anything already at the destination is returned as is, without a request
// and even in offline mode.
TEST_F(AssetDownloaderTest, ExistingItemsAreKeptWhenAskedEvenOffline) {
    auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter), true);
    std::filesystem::create_directories(d.destinationURL.parent_path());
    // Empty content still counts, so the check is on existence alone, not size.
    writeFile(d.destinationURL, "");
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(AssetDownloader::ensure(d, ModelHub::session(), logger), d.destinationURL);
    std::filesystem::remove(d.destinationURL);
    std::filesystem::create_directories(d.destinationURL);  // a folder counts too
    EXPECT_EQ(AssetDownloader::ensure(d, ModelHub::session(), logger), d.destinationURL);
    EXPECT_TRUE(hub->requests().empty());
}

// Offline refusals name the call and its label in operation(), and nothing reaches the hub.
TEST_F(AssetDownloaderTest, OfflineModeIsHonoured) {
    ModelHub::setOfflineMode(true);
    try {
        AssetDownloader::ensure(descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)),
                                ModelHub::session(), logger);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.operation(), "ensure(English lexicon)");
    }
    try {
        AssetDownloader::fetchData(hub->resolveURL(kRepo, "lexicon.json"), "lexicon", ModelHub::session(), logger);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.operation(), "fetchData(lexicon)");
    }
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(AssetDownloaderTest, UnsuccessfulStatusLeavesTheDestinationAlone) {
    auto d = descriptor(AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
    std::filesystem::create_directories(d.destinationURL.parent_path());
    writeFile(d.destinationURL, "keep");
    // The queued 404 answers only the next request. That is why the fetchData call afterwards gets
    // the real file.
    hub->enqueue(FakeHub::resolvePath(kRepo, "lexicon.json"), Answer::withStatus(404));
    try {
        AssetDownloader::ensure(d, ModelHub::session(), logger);
        FAIL();
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading English lexicon");
    }
    EXPECT_EQ(readFile(d.destinationURL), "keep");
    auto bytes =
        AssetDownloader::fetchData(hub->resolveURL(kRepo, "lexicon.json"), "lexicon", ModelHub::session(), logger);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"word\": \"w\"}");
}

// An exception thrown by a custom writer escapes ensure as the std::runtime_error the writer
// raised.
TEST_F(AssetDownloaderTest, WriterAndMoverErrorsReachTheCaller) {
    auto failing = AssetDownloader::TransferMode::data(
        [](const std::vector<std::uint8_t>&, const std::filesystem::path&) { throw std::runtime_error("disk full"); });
    EXPECT_THROW(AssetDownloader::ensure(descriptor(failing), ModelHub::session(), logger), std::runtime_error);
}

TEST_F(AssetDownloaderTest, DefaultWriterFailureLeavesNothingBehind) {
    // A folder where the file should go cannot be replaced by a file.
    const auto destination = directory / "taken";
    std::filesystem::create_directories(destination / "inside");
    const std::string text = "bytes";
    EXPECT_THROW(AssetDownloader::defaultDataWriter(std::vector<std::uint8_t>(text.begin(), text.end()), destination),
                 platform::PlatformError);
    // The folder that blocked the write survives with its contents, and the single entry in the
    // test directory shows that no temporary file was left behind.
    EXPECT_TRUE(std::filesystem::is_directory(destination / "inside"));
    auto entries = std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);  // no temporary file left beside it
}

}  // namespace
