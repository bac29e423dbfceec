/*
 * Checks ModelHub::download and the predicates it relies on: listing the hub tree, choosing which
 * paths to fetch, writing each file through a .partial companion, resuming, keeping the revision
 * marker, refusing offline and refusing paths that leave the target folder. The fake hub answers
 * listings and file requests and records every request, so tests compare both the files written
 * and the requests sent. A download's progress fills only 0 to 0.5, the download half of a full
 * load. RepositoryDownloadTest adds a byte-for-byte check of installed files and the four-file
 * layout each fake bundle carries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace {

using namespace sonaric;
using namespace repotest;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The bundle the vad catalogue entry requires.
const std::string vadBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// Collects progress reports in order under a mutex; the handler captures this, so the log must
// outlive the download.
struct ProgressLog {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

class RepositoryDownloadTest : public RepositoryTest {
protected:
    // Every file the hub holds below `prefix`, checked byte for byte at `folder`/<path without prefix>.
    void expectInstalled(const fakehub::HubRepository& repo, const std::string& prefix, const fs::path& folder,
                         const std::vector<std::string>& paths) {
        // An ASSERT inside a void helper returns from it, so a path the hub lacks ends the whole
        // check at that point.
        for (const auto& path : paths) {
            SCOPED_TRACE(path);
            const fakehub::HubFile* file = repo.file(prefix + path);
            ASSERT_NE(file, nullptr);
            // Each installed path sits under folder with the prefix stripped.
            EXPECT_EQ(readFile(folder / path), file->content);
        }
    }
    // The order matches the hub listing that the resume test relies on.
    static std::vector<std::string> bundleFiles(const std::string& bundle) {
        return {bundle + "/coremldata.bin", bundle + "/metadata.json", bundle + "/model.mil",
                bundle + "/weights/weight.bin"};
    }
};

// Only selected files arrive: the required bundle and config.json, not README.md or the extra
// bundle.
TEST_F(RepositoryDownloadTest, InstallsARepositoryIntoAnEmptyModelsDirectory) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    ProgressLog progress;
    ModelHub::download(Repo::vad, directory / "models", std::nullopt, {}, DownloadConfig{}, progress.handler());

    const fs::path folder = directory / "models/silero-vad";
    expectInstalled(repo, "", folder, bundleFiles(vadBundle));
    expectInstalled(repo, "", folder, {"config.json"});
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(folder / "other.mlmodelc"));
    // A folder following "main" gets no marker; only pinned revisions write one.
    EXPECT_FALSE(fs::exists(folder / ".sonaric-revision"));  // "main" folders carry no marker
    // No .partial companion survives a completed download.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();

    EXPECT_TRUE(logged("Downloading silero-vad from HuggingFace..."));
    EXPECT_TRUE(logged("Found 5 files to download"));
    EXPECT_TRUE(logged("Downloaded 5/5 files"));
    EXPECT_TRUE(logged("Downloaded all required models for silero-vad"));

    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    // The last report is downloading(5, 5) at 0.5, the end of the download half.
    EXPECT_EQ(progress.reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(5, 5)}));
    double last = 0;
    for (const auto& p : progress.reports) {
        EXPECT_GE(p.fractionCompleted, last);
        EXPECT_LE(p.fractionCompleted, 0.5);
        last = p.fractionCompleted;
    }
    EXPECT_EQ(fileRequests().size(), 5u);
}

// A busy listing is retried after a wait: 429 with Retry-After 5 waits 5 s, a plain 503 waits 2 s,
// and the third listing request succeeds.
TEST_F(RepositoryDownloadTest, ABusyListingDelaysTheInstallInsteadOfFailingIt) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    const std::string listing = "/api/models/Kestrow/silero-vad-coreml/tree/main";
    hub->enqueue(listing, fakehub::Answer::withStatus(429, {{"Retry-After", "5"}}));
    hub->enqueue(listing, fakehub::Answer::withStatus(503));
    ModelHub::download(Repo::vad, directory / "models");
    expectInstalled(repo, "", directory / "models/silero-vad", bundleFiles(vadBundle));
    // sleeps records the waits requested, in order.
    EXPECT_EQ(*sleeps, (std::vector<double>{5.0, 2.0}));
    EXPECT_EQ(hub->requestsFor(listing).size(), 3u);

    // A listing that stays busy fails the install with the rate-limit error, before any file.
    hub->reset();
    hub->addRepository(repo);
    hub->setStandingAnswer(listing, fakehub::Answer::withStatus(503));
    try {
        ModelHub::download(Repo::vad, directory / "other");
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::rateLimited);
        EXPECT_EQ(error.message(), "Rate limited while listing files (HTTP 503)");
    }
    EXPECT_TRUE(fileRequests().empty());
}

// Offline, download throws networkDisabled at once: no progress report, no request, no log line
// and no folder.
TEST_F(RepositoryDownloadTest, OfflineModeRefusesWithoutAnyTrace) {
    hub->addRepository(vadRepository());
    ModelHub::setOfflineMode(true);
    ProgressLog progress;
    try {
        ModelHub::download(Repo::vad, directory, std::nullopt, {}, DownloadConfig{}, progress.handler());
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
        EXPECT_EQ(e.operation(), "download(silero-vad)");
    }
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(fs::exists(directory / "silero-vad"));
}

// A second download lists again but finds every file in place, so it sends no file request and
// reports only listing.
TEST_F(RepositoryDownloadTest, PresentFilesAreNotFetchedAgain) {
    hub->addRepository(vadRepository());
    ModelHub::download(Repo::vad, directory);
    const auto before = fileRequests().size();
    log->clear();
    ProgressLog progress;
    ModelHub::download(Repo::vad, directory, std::nullopt, {}, DownloadConfig{}, progress.handler());
    EXPECT_EQ(fileRequests().size(), before);
    EXPECT_TRUE(logged("Found 5 files to download"));
    EXPECT_FALSE(loggedContaining("Downloaded 5/5"));
    EXPECT_TRUE(logged("Downloaded all required models for silero-vad"));
    EXPECT_THAT(progress.reports, ElementsAre(DownloadProgress{0.0, DownloadPhase::listing()}));
}

// For the 160 ms variant, files under "160ms/" land in the variant folder without that prefix,
// vocab.json is fetched from the repository root, and nothing from the 320 ms variant is
// requested.
TEST_F(RepositoryDownloadTest, SubPathFilesLoseThePrefixAndRootFilesAreLookedUp) {
    auto repo = eouRepository();
    hub->addRepository(repo);
    ModelHub::download(Repo::parakeetEou160, directory);
    const fs::path folder = directory / "parakeet-eou-streaming/160ms";
    for (const char* bundle : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        expectInstalled(repo, "160ms/", folder, bundleFiles(bundle));
    expectInstalled(repo, "160ms/", folder, {"tables.bin"});
    expectInstalled(repo, "", folder, {"vocab.json"});
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(directory / "parakeet-eou-streaming/320ms"));
    for (const auto& r : fileRequests()) EXPECT_EQ(r.path.find("/320ms/"), std::string::npos) << r.path;
}

// An empty listed file is created on disk without a request, yet still counts toward the six
// listed files.
TEST_F(RepositoryDownloadTest, ZeroSizeFilesAreCreatedWithoutARequest) {
    auto repo = vadRepository();
    repo.addFile("empty.json", "", false);
    hub->addRepository(repo);
    ProgressLog progress;
    ModelHub::download(Repo::vad, directory, std::nullopt, {}, DownloadConfig{}, progress.handler());
    EXPECT_TRUE(fs::is_regular_file(directory / "silero-vad/empty.json"));
    EXPECT_EQ(fs::file_size(directory / "silero-vad/empty.json"), 0u);
    for (const auto& r : fileRequests()) EXPECT_EQ(r.path.find("empty.json"), std::string::npos);
    // Six files listed; the empty one is handled without a report of its own.
    for (const auto& p : progress.reports)
        if (p.phase.kind == DownloadPhase::Kind::downloading) {
            EXPECT_EQ(p.phase.totalFiles, 6);
        }
}

// Required names absent from the listing fail with modelNotFound only after the other files are
// installed; the error names alpha.mlmodelc even though zeta.json came first.
TEST_F(RepositoryDownloadTest, MissingRequiredNameFailsAfterTheOtherFiles) {
    hub->addRepository(vadRepository());
    try {
        ModelHub::download(Repo::vad, directory, std::nullopt, {"zeta.json", "alpha.mlmodelc"});
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::modelNotFound);
        EXPECT_EQ(e.path(), "alpha.mlmodelc");
    }
    EXPECT_TRUE(fs::exists(directory / "silero-vad" / vadBundle / "coremldata.bin"));
}

TEST_F(RepositoryDownloadTest, ProgressWithoutPublishedSizesCountsFiles) {
    hub->addRepository(vadRepository());
    const std::string root = "/api/models/Kestrow/silero-vad-coreml/tree/main";
    hub->enqueue(root, fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}},
                                                   R"([{"type":"directory","path":")" + vadBundle + R"("},
                                                        {"type":"file","path":"config.json"}])"));
    hub->enqueue(root + "/" + vadBundle,
                 fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}},
                                             R"([{"type":"file","path":")" + vadBundle + R"(/coremldata.bin"},
                                                 {"type":"file","path":")" +
                                                 vadBundle + R"(/model.mil"}])"));
    ProgressLog progress;
    ModelHub::download(Repo::vad, directory, std::nullopt, {}, DownloadConfig{}, progress.handler());
    EXPECT_THAT(progress.reports, ElementsAre(DownloadProgress{0.0, DownloadPhase::listing()},
                                              DownloadProgress{0.5 * 1 / 3, DownloadPhase::downloading(1, 3)},
                                              DownloadProgress{0.5 * 2 / 3, DownloadPhase::downloading(2, 3)},
                                              DownloadProgress{0.5, DownloadPhase::downloading(3, 3)}));
}

// A file whose connection keeps dropping stops the download after four attempts, keeps its
// .partial bytes and leaves later files untried; the next run resumes it with a Range request.
TEST_F(RepositoryDownloadTest, InterruptedDownloadKeepsFinishedFilesAndResumes) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    // Listing order: config.json, then the bundle's coremldata.bin, metadata.json, model.mil, weights.
    const std::string failing = vadBundle + "/coremldata.bin";
    const std::string failingURLPath = fakehub::FakeHub::resolvePath(repo.id(), failing);
    // Per the comment's figures, each attempt adds 5 bytes, so four attempts reach 20 of 40.
    hub->setStandingAnswer(failingURLPath, fakehub::Answer::dropAfter(5));  // 4 attempts reach 20 of 40 bytes
    EXPECT_ANY_THROW(ModelHub::download(Repo::vad, directory));
    const fs::path folder = directory / "silero-vad";
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(fs::exists(folder / failing));
    ASSERT_TRUE(fs::exists(folder / (failing + ".partial")));
    const auto kept = fs::file_size(folder / (failing + ".partial"));
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(hub->requestsFor(failingURLPath).size(), 4u);      // four attempts
    EXPECT_FALSE(fs::exists(folder / vadBundle / "model.mil"));  // later files are not attempted
    // Five requests: config.json once and the failing file four times.
    EXPECT_EQ(fileRequests().size(), 5u);

    hub->setStandingAnswer(failingURLPath, std::nullopt);
    ModelHub::download(Repo::vad, directory);
    expectInstalled(repo, "", folder, bundleFiles(vadBundle));
    expectInstalled(repo, "", folder, {"config.json"});
    auto again = fileRequests();
    // The first five requests belong to the failed run.
    again.erase(again.begin(), again.begin() + 5);
    ASSERT_EQ(again.size(), 4u);  // the interrupted file and the three after it
    EXPECT_EQ(again[0].path, failingURLPath);
    // The resumed request starts at the byte count already kept.
    EXPECT_EQ(again[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// A pinned download into a folder without a marker keeps files that match the hub, fetches the
// tampered file and the absent bundle, deletes files the listing lacks and writes the marker.
TEST_F(RepositoryDownloadTest, UnmarkedPinnedCacheKeepsVerifiedFilesAndGainsTheMarker) {
    const std::string revision(sonaric::revision(Repo::diarizer));
    auto repo = diarizerRepository(revision);
    hub->addRepository(repo);
    const fs::path folder = directory / "speaker-diarization";
    // An earlier download without marker: two bundles complete and right, one tampered with, stale leftovers.
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc"})
        for (const auto& path : bundleFiles(bundle)) writeFile(folder / path, repo.file(path)->content);
    writeFile(folder / "Embedding.mlmodelc/weights/weight.bin", "tampered");
    writeFile(folder / "plda-parameters.json", repo.file("plda-parameters.json")->content);
    writeFile(folder / "leftover.bin", "from an older layout");

    ModelHub::download(Repo::diarizer, directory, "offline");

    EXPECT_EQ(readFile(folder / ".sonaric-revision"), revision + "\n");
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"})
        expectInstalled(repo, "", folder, bundleFiles(bundle));
    EXPECT_FALSE(fs::exists(folder / "leftover.bin"));
    std::set<std::string> fetched;
    // Strips "/resolve/" (9 characters), the revision and one slash, leaving the hub path.
    for (const auto& r : fileRequests())
        fetched.insert(r.path.substr(r.path.find("/resolve/") + 9 + revision.size() + 1));
    // The tampered file alone of its bundle: the others were proved and stay.
    std::set<std::string> expected{"Embedding.mlmodelc/weights/weight.bin"};
    for (const auto& path : bundleFiles("PldaRho.mlmodelc")) expected.insert(path);
    EXPECT_EQ(fetched, expected);
}

// A marker naming another revision discards the folder's old contents before installing the pinned
// one.
TEST_F(RepositoryDownloadTest, OtherRevisionInTheMarkerWipesTheFolder) {
    const std::string revision(sonaric::revision(Repo::diarizer));
    hub->addRepository(diarizerRepository(revision));
    const fs::path folder = directory / "speaker-diarization";
    writeFile(folder / ".sonaric-revision", "0000000000000000000000000000000000000000\n");
    writeFile(folder / "Segmentation.mlmodelc/coremldata.bin", "old revision");
    writeFile(folder / "old.txt", "old");
    ModelHub::download(Repo::diarizer, directory, "offline");
    EXPECT_EQ(readFile(folder / ".sonaric-revision"), revision + "\n");
    EXPECT_FALSE(fs::exists(folder / "old.txt"));
    EXPECT_NE(readFile(folder / "Segmentation.mlmodelc/coremldata.bin"), "old revision");
}

// A listed path that climbs out of the folder throws ModelPathError before any request or write;
// not even the models folder is created.
TEST_F(RepositoryDownloadTest, ListedPathLeavingTheFolderIsRefusedBeforeAnythingIsWritten) {
    hub->addRepository(vadRepository());
    hub->enqueue("/api/models/Kestrow/silero-vad-coreml/tree/main",
                 fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}},
                                             R"([{"type":"file","path":"config.json","size":3},
                                                 {"type":"file","path":"../../escape.json","size":3}])"));
    EXPECT_THROW(ModelHub::download(Repo::vad, directory / "models"), ModelPathError);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(directory / "models"));
    EXPECT_FALSE(fs::exists(directory / "escape.json"));
}

// Each case gives a listed path, whether it is a directory, the optional sub-path and the prefix
// list, with the expected selection; the prefixes end in a slash.
TEST_F(RepositoryDownloadTest, SelectionRules) {
    const std::vector<std::string> none;
    const std::vector<std::string> plain = {"Encoder.mlmodelc/", "vocab.json/", "nested/Dec.mlmodelc/"};
    const std::vector<std::string> sub = {"S/Encoder.mlmodelc/", "S/vocab.json/"};
    struct Case {
        std::string path;
        bool isDirectory;
        std::optional<std::string_view> subPath;
        const std::vector<std::string>* prefixes;
        bool selected;
    };
    // Rows with the none list select every path in the sub-path, or everything when there is none;
    // with prefixes, a directory is kept if it can lead to a wanted path, while other bundles and
    // paths outside the sub-path are dropped.
    const std::vector<Case> cases = {
        {"anything.bin", false, std::nullopt, &none, true},
        {"dir", true, std::nullopt, &none, true},
        {"Encoder.mlmodelc/weights/weight.bin", false, std::nullopt, &plain, true},
        {"vocab.json", false, std::nullopt, &plain, true},
        {"config.json", false, std::nullopt, &plain, true},
        {"notes.txt", false, std::nullopt, &plain, true},
        {"weights.bin", false, std::nullopt, &plain, false},
        {"Other.mlmodelc/model.mil", false, std::nullopt, &plain, false},
        {"nested", true, std::nullopt, &plain, true},
        {"Encoder.mlmodelc/weights", true, std::nullopt, &plain, true},
        {"Other.mlmodelc", true, std::nullopt, &plain, false},
        {"S/Encoder.mlmodelc/coremldata.bin", false, "S", &sub, true},
        {"T/Encoder.mlmodelc/coremldata.bin", false, "S", &sub, false},
        {"S/extra.bin", false, "S", &sub, true},
        {"S/tok.model", false, "S", &sub, true},
        {"S/notes.txt", false, "S", &sub, false},
        {"S/Other.mlmodelc/weights/weight.bin", false, "S", &sub, false},
        {"S/x.bin", false, "S", &none, true},
        {"S/Encoder.mlmodelc", true, "S", &sub, true},
        {"S/Other.mlmodelc", true, "S", &sub, false},
        {"S/Other.mlmodelc", true, "S", &none, true},
        {"T/Other.mlmodelc", true, "S", &none, false},
        {"S/deeper", true, "S", &sub, true},
        {"T", true, "S", &sub, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.isDirectory ? " (directory)" : ""));
        EXPECT_EQ(ModelHub::isSelectedForDownload(c.path, c.isDirectory, c.subPath, *c.prefixes), c.selected);
    }
}

// matchesLocalInventory accepts a path inside a known bundle or equal to a known file, and accepts
// a directory leading to a known file.
TEST_F(RepositoryDownloadTest, LookupPredicates) {
    const std::set<std::string> bundles = {"Enc.mlmodelc"}, files = {"vocab.json", "deep/x.bin"};
    EXPECT_TRUE(ModelHub::matchesLocalInventory("S/Enc.mlmodelc/weights/w.bin", false, "S", bundles, files));
    EXPECT_TRUE(ModelHub::matchesLocalInventory("S/vocab.json", false, "S", bundles, files));
    EXPECT_TRUE(ModelHub::matchesLocalInventory("S/deep", true, "S", bundles, files));
    EXPECT_FALSE(ModelHub::matchesLocalInventory("S/deep", false, "S", bundles, files));
    EXPECT_FALSE(ModelHub::matchesLocalInventory("S/Encoder.mlmodelc", true, "S", bundles, files));
    EXPECT_TRUE(ModelHub::matchesLocalInventory("anything", false, std::nullopt, {""}, {}));

    // Bundle names (.mlmodelc, .mlpackage) and names present in the listing are left out; the rest
    // come back sorted.
    EXPECT_THAT(ModelHub::requiredNamesMissingFromListing(
                    {"A.mlmodelc", "B.mlpackage", "vocab.json", "sub/tok.model", "here.bin"}, {"here.bin"}),
                ElementsAre("sub/tok.model", "vocab.json"));

    // matchesRequiredPath accepts paths inside a wanted path and directories leading to one;
    // "S/Enc.mlmodelcX" fails, so matching stops at whole path components.
    const std::vector<std::string> wanted = {"S/Enc.mlmodelc", "S/vocab.json"};
    EXPECT_TRUE(ModelHub::matchesRequiredPath("S/Enc.mlmodelc/weights/w.bin", false, wanted));
    EXPECT_TRUE(ModelHub::matchesRequiredPath("S/vocab.json", false, wanted));
    EXPECT_TRUE(ModelHub::matchesRequiredPath("S", true, wanted));
    EXPECT_FALSE(ModelHub::matchesRequiredPath("S", false, wanted));
    EXPECT_FALSE(ModelHub::matchesRequiredPath("S/Enc.mlmodelcX", false, wanted));
}

}  // namespace
