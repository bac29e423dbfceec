/*
 * Tests ModelHub::downloadSubdirectory and the ConcurrentProgress aggregator it reports through.
 * The ConcurrentProgress tests call updateInFlight and completeFile directly and check that the
 * reported fractions never fall, with or without byte totals, files or a handler. The download
 * tests install fake hub repositories through RepositoryTest's per-test setup. They then check
 * which files land in the temporary directory, which requests reach the hub, the "DownloadUtils"
 * log lines and the sequence of progress reports. The concurrency tests run the download on its
 * own thread while the hub holds transfers open, so the test can count them before releasing them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Repository/ConcurrentProgress.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace {

using namespace sonaric;
using namespace repotest;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects progress reports under a mutex, because the download may call the handler from several
// transfer threads at once.
struct SubdirectoryProgressLog {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    // The handler captures this, so the log must outlive every download that was given the
    // handler.
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
    // Returns a copy taken under the lock, so assertions read a list that no late report changes
    // halfway through.
    std::vector<DownloadProgress> snapshot() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

// ---- Progress aggregation ----

TEST(ConcurrentProgressTest, FractionNeverGoesBackwards) {
    std::vector<DownloadProgress> reports;
    // The reporter is built with a scale of 1.0, a byte total of 200 and 3 files, so each
    // in-flight or completed byte is worth 1/200 of the fraction.
    ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 1.0}, 200,
                                3);
    progress.updateInFlight(0, 30);
    progress.updateInFlight(1, 50);
    // In-flight bytes 30 + 50 = 80 of 200 give 0.4.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.4);
    progress.updateInFlight(0, 0);  // a retry restarting from byte 0
    // The raw sum falls to 50/200 = 0.25, but the report keeps the highest fraction reached so
    // far, 0.4.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.4);
    EXPECT_EQ(progress.completeFile(1, 40), 1);  // listed size below the bytes seen in flight
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.4);
    EXPECT_EQ(reports.back().phase, DownloadPhase::downloading(1, 3));
    EXPECT_EQ(progress.completeFile(2, 100), 2);  // never reported bytes
    // Completed sizes 40 + 100 = 140 of 200 give 0.7; this is the first raw value above the held
    // 0.4, so the report moves again.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.7);
    EXPECT_EQ(progress.completeFile(0, 500), 3);
    // The completed sizes 40 + 100 + 500 exceed the 200-byte total, yet the report ends at exactly
    // 1.0 once all 3 files are complete.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
    EXPECT_EQ(reports.back().phase, DownloadPhase::downloading(3, 3));
}

TEST(ConcurrentProgressTest, WithoutSizesOrFilesOrHandler) {
    std::vector<double> fractions;
    // With a byte total of 0, only completed files count: each of the 4 files is worth 1/4 of the
    // 0.5 scale, so reports read 0.125 and then 0.25.
    ConcurrentProgress noSizes(
        ProgressReporter{[&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }, 0.5}, 0, 4);
    noSizes.updateInFlight(0, 1000);  // ignored without a byte total
    EXPECT_TRUE(fractions.empty());
    noSizes.completeFile(0, -1);
    noSizes.completeFile(1, -1);
    EXPECT_THAT(fractions, ElementsAre(0.125, 0.25));

    fractions.clear();
    // With zero files, one completion reports the full scale of 0.5 at once rather than dividing
    // by zero.
    ConcurrentProgress noFiles(
        ProgressReporter{[&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }, 0.5}, 0, 0);
    noFiles.completeFile(0, 0);
    EXPECT_THAT(fractions, ElementsAre(0.5));

    // An empty reporter has no handler to call, yet completeFile still returns the running count
    // of finished files.
    ConcurrentProgress silent(ProgressReporter{}, 10, 2);
    silent.updateInFlight(0, 5);
    EXPECT_EQ(silent.completeFile(0, 5), 1);
    EXPECT_EQ(silent.completeFile(1, 5), 2);
}

TEST(ConcurrentProgressTest, ReportsFromManyThreadsStayMonotone) {
    std::vector<double> fractions;  // the handler runs under the lock, one call at a time
    // There are 8 files of 1000 bytes each; every thread raises only its own key in steps of 10
    // and then completes it.
    ConcurrentProgress progress(
        ProgressReporter{[&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }, 1.0}, 8 * 1000,
        8);
    std::vector<std::thread> threads;
    for (int key = 0; key < 8; ++key)
        threads.emplace_back([&progress, key] {
            for (int bytes = 0; bytes <= 1000; bytes += 10) progress.updateInFlight(key, bytes);
            progress.completeFile(key, 1000);
        });
    for (auto& t : threads) t.join();
    ASSERT_FALSE(fractions.empty());
    // Even though the threads interleave, the fractions must arrive in rising order and end at
    // 1.0.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// ---- Sub-directory download ----

class SubdirectoryDownloadTest : public RepositoryTest {
protected:
    // A repository with `count` files in "voices/", each `size` bytes.
    fakehub::HubRepository voices(int count, std::size_t size = 2000) {
        // Builds a repository with voice files "voices/v0.bin" and up, each filled with a distinct
        // byte pattern, plus one file outside "voices/".
        fakehub::HubRepository repo("Kestrow/kokoro-82m-coreml");
        for (int i = 0; i < count; ++i)
            repo.addFile("voices/v" + std::to_string(i) + ".bin", fakehub::patternBytes(size, 100 + i));
        repo.addFile("other/x.bin", "x");
        return repo;
    }
    std::string voiceURL(int i) const {
        // Gives the hub's resolve path of voice i, which serves as the key for standing answers
        // and as the value compared against recorded request paths.
        return fakehub::FakeHub::resolvePath("Kestrow/kokoro-82m-coreml", "voices/v" + std::to_string(i) + ".bin");
    }

    // Runs the download on its own thread so that the test can watch the hub meanwhile.
    struct Running {
        // Holds the download thread and any exception it threw; the destructor joins the thread,
        // so an assertion that leaves the test early does not destroy a joinable std::thread,
        // which would call std::terminate.
        std::thread thread;
        std::exception_ptr error;
        ~Running() {
            if (thread.joinable()) thread.join();
        }
    };
    void start(Running& running, DownloadConfig config, DownloadProgressHandler handler = nullptr) {
        // The thread captures running by reference and captures config and handler by copy, so the
        // Running object must stay alive until the thread is joined.
        running.thread = std::thread([this, &running, config, handler] {
            try {
                ModelHub::downloadSubdirectory(Repo::kokoro, "voices", directory, config, handler);
            } catch (...) {
                // The exception is kept for the test thread to rethrow, because an exception
                // escaping a std::thread's function terminates the program.
                running.error = std::current_exception();
            }
        });
    }
};

TEST_F(SubdirectoryDownloadTest, InstallsTheFolderMirroringTheRepository) {
    auto repo = eouRepository();
    hub->addRepository(repo);
    SubdirectoryProgressLog progress;
    // The predicate returns true for paths to skip; here it drops the "160ms/decoder.mlmodelc"
    // folder.
    ModelHub::downloadSubdirectory(Repo::parakeetEou160, "160ms", directory, DownloadConfig{}, progress.handler(),
                                   [](const std::string& path) { return path == "160ms/decoder.mlmodelc"; });
    std::size_t installed = 0;
    for (const auto& [path, file] : repo.files()) {
        if (!path.starts_with("160ms/")) {
            EXPECT_FALSE(fs::exists(directory / path)) << path;
            continue;
        }
        if (path.starts_with("160ms/decoder.mlmodelc/")) {
            EXPECT_FALSE(fs::exists(directory / path)) << path;
            continue;
        }
        EXPECT_EQ(readFile(directory / path), file.content) << path;
        ++installed;
    }
    // The "160ms/" folder holds 3 bundles of 4 files plus tables.bin and notes.txt, which makes 14
    // files; the 4 decoder files are skipped, leaving 10.
    EXPECT_EQ(installed, 10u);
    // The skipped folder costs no tree listing request either, not just no file downloads.
    for (const auto& r : treeRequests()) EXPECT_EQ(r.path.find("decoder.mlmodelc"), std::string::npos) << r.path;
    EXPECT_TRUE(logged("Found 10 files in 160ms"));
    EXPECT_TRUE(logged("Downloaded 10/10 160ms files"));
    EXPECT_TRUE(logged("Downloaded 160ms from parakeet-eou-streaming/160ms"));

    auto reports = progress.snapshot();
    ASSERT_GE(reports.size(), 3u);
    // Reports open with the listing phase at 0.0, then downloading 0 of 10, and end at 1.0 with 10
    // of 10; the loop below checks that no step goes backwards.
    EXPECT_EQ(reports[0], (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(reports[1], (DownloadProgress{0.0, DownloadPhase::downloading(0, 10)}));
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(10, 10)}));
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);

    // Again, with everything present: no transfer, no per-file line, and the reports still reach 1.0.
    log->clear();
    const auto before = fileRequests().size();
    SubdirectoryProgressLog second;
    ModelHub::downloadSubdirectory(Repo::parakeetEou160, "160ms", directory, DownloadConfig{}, second.handler(),
                                   [](const std::string& path) { return path == "160ms/decoder.mlmodelc"; });
    // A second run over files that are already installed sends no new file request, yet it still
    // finishes with a 1.0 report.
    EXPECT_EQ(fileRequests().size(), before);
    EXPECT_FALSE(loggedContaining("160ms files"));
    EXPECT_EQ(second.snapshot().back(), (DownloadProgress{1.0, DownloadPhase::downloading(10, 10)}));
}

TEST_F(SubdirectoryDownloadTest, EmptyListingReportsCompletion) {
    hub->addRepository(voices(3));
    SubdirectoryProgressLog progress;
    // Skipping every path leaves an empty listing: progress jumps from the listing phase straight
    // to 1.0 with 0 of 0 files, and nothing is fetched.
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", directory, DownloadConfig{}, progress.handler(),
                                   [](const std::string&) { return true; });
    EXPECT_THAT(progress.snapshot(), ElementsAre(DownloadProgress{0.0, DownloadPhase::listing()},
                                                 DownloadProgress{1.0, DownloadPhase::downloading(0, 0)}));
    EXPECT_TRUE(logged("Found 0 files in voices"));
    EXPECT_TRUE(logged("Downloaded voices from kokoro"));
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(SubdirectoryDownloadTest, AtMostTheLimitOfFilesTransferAtOnce) {
    hub->addRepository(voices(10));
    // Every voice file is held open by the hub, so transfers stay in flight until the test
    // releases them.
    for (int i = 0; i < 10; ++i) hub->setStandingAnswer(voiceURL(i), fakehub::Answer::held());
    SubdirectoryProgressLog progress;
    Running running;
    DownloadConfig config;
    config.maxConcurrentFiles = 4;
    start(running, config, progress.handler());

    // Waits until the limit of 4 transfers is reached.
    ASSERT_TRUE(hub->waitForHeldRequests(4, 20s));
    // A fifth transfer would have to wait for one of the four; give a wrong implementation the chance
    // to start it anyway.
    std::this_thread::sleep_for(300ms);
    // Still exactly 4 transfers are held after the pause, so no fifth transfer has started.
    EXPECT_EQ(hub->heldRequests(), 4u);
    EXPECT_EQ(fileRequests().size(), 0u);  // the hub records a request once it is answered
    hub->releaseHeld(1);
    // The release is taken up by the hub's own thread: wait until the released transfer is answered
    // before waiting for the next file to take its place.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fileRequests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // After one transfer is released and answered, another file starts at once, bringing the count
    // back to 4 held.
    ASSERT_TRUE(hub->waitForHeldRequests(4, 20s));  // the next file took the free place
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hub->heldRequests(), 4u);
    EXPECT_EQ(fileRequests().size(), 1u);
    // Releases more than the remaining nine, so every held and later transfer is answered without
    // further steps.
    hub->releaseHeld(100);
    running.thread.join();
    EXPECT_EQ(running.error, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(directory / ("voices/v" + std::to_string(i) + ".bin")));
    // Tasks start in list order.
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 10u);
    // Cutting the last five characters ("0.bin") leaves the path up to "voices/v", so only that
    // prefix of the first answered request is compared.
    EXPECT_EQ(requests[0].path.substr(0, voiceURL(0).size() - 5), voiceURL(0).substr(0, voiceURL(0).size() - 5));
    auto reports = progress.snapshot();
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(10, 10)}));
}

TEST_F(SubdirectoryDownloadTest, ZeroConcurrencyMeansOneFileAtATime) {
    hub->addRepository(voices(3));
    for (int i = 0; i < 3; ++i) hub->setStandingAnswer(voiceURL(i), fakehub::Answer::held());
    Running running;
    DownloadConfig config;
    // A limit of 0 behaves like a limit of 1: with 3 held files, only one is ever in flight.
    config.maxConcurrentFiles = 0;
    start(running, config);
    ASSERT_TRUE(hub->waitForHeldRequests(1, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hub->heldRequests(), 1u);
    hub->releaseHeld(100);
    running.thread.join();
    EXPECT_EQ(running.error, nullptr);
    EXPECT_EQ(fileRequests().size(), 3u);
}

TEST_F(SubdirectoryDownloadTest, FirstFailureCancelsTheOtherTransfers) {
    hub->addRepository(voices(10));
    // Files v0 to v2 are held open while v3 fails with 404; with a limit of 4, all four start
    // together.
    for (int i = 0; i < 3; ++i) hub->setStandingAnswer(voiceURL(i), fakehub::Answer::held());
    hub->setStandingAnswer(voiceURL(3), fakehub::Answer::withStatus(404, {{"Content-Type", "application/json"}}, "{}"));
    Running running;
    DownloadConfig config;
    config.maxConcurrentFiles = 4;
    start(running, config);
    running.thread.join();  // ends although the hub still holds three transfers
    // The error carries the downloadFailed case and the path of the file that failed.
    ASSERT_NE(running.error, nullptr);
    try {
        std::rethrow_exception(running.error);
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::downloadFailed);
        EXPECT_EQ(e.path(), "voices/v3.bin");
    }
    // Nothing is installed: the held files never complete, v3 failed, and the rest never started.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(fs::exists(directory / ("voices/v" + std::to_string(i) + ".bin"))) << i;
    for (const auto& r : hub->requests())
        for (int i = 4; i < 10; ++i) EXPECT_NE(r.path, voiceURL(i));
}

TEST_F(SubdirectoryDownloadTest, OfflineAndHostileListings) {
    hub->addRepository(voices(2));
    ModelHub::setOfflineMode(true);
    try {
        // Offline mode refuses before any request, and the error's operation names the repository,
        // the "ANE" variant and the sub-path.
        ModelHub::downloadSubdirectory(Repo::kokoroAne, "voices", directory);
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.operation(), "download(kokoro-82m-coreml/ANE/voices)");
    }
    EXPECT_TRUE(hub->requests().empty());
    ModelHub::setOfflineMode(false);

    // The hand-written listing includes an entry whose path climbs out of the destination with
    // "..".
    hub->enqueue("/api/models/Kestrow/kokoro-82m-coreml/tree/main/voices",
                 fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}},
                                             R"([{"type":"file","path":"voices/ok.bin","size":1},
                                                 {"type":"file","path":"voices/../../../escape.bin","size":1}])"));
    // The escaping path makes the whole download throw ModelPathError before it fetches any file
    // of the listing.
    EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "voices", directory / "models"), ModelPathError);
    // Nothing of this listing is fetched; a transfer the previous test cancelled that reaches the
    // shared hub only now is not counted here.
    EXPECT_TRUE(fileRequests().empty());
    // A sub-path that itself contains ".." is rejected the same way.
    EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "../voices", directory / "models"), ModelPathError);
}

}  // namespace
