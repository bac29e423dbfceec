// Downloads checked against the hub's listing, installs that heal, and one installer at a time per
// folder: a finished file whose content disagrees with the published identifier is fetched whole once
// more and never placed; an install asked for again fetches the files of its folder that were cut
// short or overwritten; two installers of one folder take turns on its lock, which a killed holder
// does not keep.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/DownloadLock.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/LocalInventory.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace {

using namespace sonaric;
using namespace repotest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string checkedBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const std::string checkedWeights = checkedBundle + "/weights/weight.bin";

// How long a wait may last before the test counts as hung (a guard, not a measure).
constexpr auto waitGuard = 60s;

class DownloadIntegrityTest : public RepositoryTest {
protected:
    std::vector<fakehub::RecordedRequest> requestsOf(const fakehub::HubRepository& repo,
                                                     const std::string& path) const {
        return hub->requestsFor(fakehub::FakeHub::resolvePath(repo.id(), path, repo.revision()));
    }
    // True once `condition` holds; false when the hang guard passes first.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + waitGuard;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    static void expectNoPartialFiles(const fs::path& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
    // The same number of bytes, every one different.
    static std::string otherBytes(const std::string& content) {
        std::string other = content;
        for (char& c : other) c = static_cast<char>(c ^ 0x5A);
        return other;
    }
};

// ---- Every finished download is checked against the listing ----

TEST_F(DownloadIntegrityTest, AResumedFileWhosePartialHeldDamagedBytesIsFetchedWholeAgain) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    // A large-file-storage file (SHA-256) and a plain one (git blob identifier).
    for (const std::string& path : {checkedWeights, std::string("config.json")}) {
        SCOPED_TRACE(path);
        hub->reset();
        hub->addRepository(repo);
        log->clear();
        const fs::path models = directory / fs::path(path).filename();
        const fs::path folder = models / "silero-vad";
        const fakehub::HubFile& published = *repo.file(path);
        // An earlier run was cut off: its partial file holds the first half, one byte of it damaged
        // (never synced before the machine went down), and the validator of the hub's copy.
        std::string kept = published.content.substr(0, published.content.size() / 2);
        kept[1] = static_cast<char>(kept[1] ^ 0x01);
        writeFile(folder / (path + ".partial"), kept);
        writeFile(folder / (path + ".partial.etag"), published.etag());

        ModelHub::download(Repo::vad, models);

        EXPECT_EQ(readFile(folder / path), published.content);
        const auto requests = requestsOf(repo, path);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
        EXPECT_FALSE(requests[1].header("Range").has_value()) << "the second fetch is whole";
        EXPECT_TRUE(loggedContaining("Downloaded " + path + " does not match its published"));
        expectNoPartialFiles(folder);
    }
}

TEST_F(DownloadIntegrityTest, AServerSendingOtherBytesTwiceFailsAndNothingTakesTheFilesName) {
    auto repo = vadRepository();
    struct Case {
        std::string path;
        int wrongAnswers;
        std::string reason;  // empty: the download succeeds
    };
    const std::vector<Case> cases = {
        {checkedWeights, 1, ""},
        {checkedWeights, 2, "content does not match the published SHA-256"},
        {"config.json", 2, "content does not match the published git blob identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " wrong " + std::to_string(c.wrongAnswers) + "x");
        hub->reset();
        hub->addRepository(repo);
        const fs::path models = directory / ("case" + std::to_string(&c - cases.data()));
        const fs::path file = models / "silero-vad" / c.path;
        const std::string published = repo.file(c.path)->content;
        // Same size, an entity tag of its own, no HTML: only the content gives it away.
        for (int i = 0; i < c.wrongAnswers; ++i)
            hub->enqueue(fakehub::FakeHub::resolvePath(repo.id(), c.path),
                         fakehub::Answer::withStatus(200, {{"ETag", "\"other\""}}, otherBytes(published)));
        if (c.reason.empty()) {
            ModelHub::download(Repo::vad, models);
            EXPECT_EQ(readFile(file), published);
        } else {
            try {
                ModelHub::download(Repo::vad, models);
                FAIL() << "no error";
            } catch (const DownloadError& error) {
                EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
                EXPECT_EQ(error.path(), c.path);
                EXPECT_EQ(error.reason(), c.reason);
            }
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(fs::exists(file.string() + ".partial"));
            EXPECT_FALSE(fs::exists(file.string() + ".partial.etag"));
        }
        EXPECT_EQ(requestsOf(repo, c.path).size(), 2u);
    }
}

TEST_F(DownloadIntegrityTest, ASubdirectoryDownloadChecksItsFilesToo) {
    auto repo = eouRepository();
    hub->addRepository(repo);
    const std::string path = "160ms/tables.bin";
    for (int i = 0; i < 2; ++i)
        hub->enqueue(fakehub::FakeHub::resolvePath(repo.id(), path),
                     fakehub::Answer::withStatus(200, {{"ETag", "\"other\""}}, otherBytes(repo.file(path)->content)));
    try {
        ModelHub::downloadSubdirectory(Repo::parakeetEou160, "160ms", directory);
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        EXPECT_EQ(error.path(), path);
    }
    EXPECT_FALSE(fs::exists(directory / path));
    EXPECT_FALSE(fs::exists(directory / (path + ".partial")));
}

TEST_F(DownloadIntegrityTest, CheckingAFileStopsWhenItsTaskIsCancelled) {
    const fs::path file = directory / "large.bin";
    const std::string content(3u << 20, 'a');  // several pieces of the hash's reads
    writeFile(file, content);
    const RemoteFile entry{"large.bin", static_cast<std::int64_t>(content.size()),
                           RemoteFile::ContentID::lfsSHA256(std::string(64, '0'))};
    auto check = platform::Task<>::detached([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::sleep_for(1ms);
        return ModelHub::agreesWithListing(entry, file);
    });
    check.cancel();
    EXPECT_THROW(check.value(), platform::CancellationError);
}

// ---- An install asked for again heals its folder ----

TEST_F(DownloadIntegrityTest, AnInstallAskedForAgainFetchesExactlyTheFilesThatDisagreeWithTheListing) {
    const std::string revision(sonaric::revision(Repo::diarizer));
    const auto repo = diarizerRepository(revision);
    hub->addRepository(repo);
    struct Case {
        const char* name;
        std::string path;  // the damaged file; empty: nothing damaged
        std::function<void(const fs::path& file, const std::string& content)> damage;
    };
    const std::string weights = "Embedding.mlmodelc/weights/weight.bin";
    const std::vector<Case> cases = {
        {"nothing damaged", "", nullptr},
        {"a weight file cut to half its size", weights,
         [](const fs::path& file, const std::string& content) { fs::resize_file(file, content.size() / 2); }},
        {"a weight file overwritten in place", weights,
         [](const fs::path& file, const std::string& content) { writeFile(file, otherBytes(content)); }},
        {"a plain file overwritten in place", "plda-parameters.json",
         [](const fs::path& file, const std::string& content) { writeFile(file, otherBytes(content)); }},
        {"a weight file grown by a byte", weights,
         [](const fs::path& file, const std::string& content) { writeFile(file, content + "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path models = directory / ("case" + std::to_string(&c - cases.data()));
        const fs::path folder = models / "speaker-diarization";
        ModelHub::download(Repo::diarizer, models, "offline");
        ASSERT_EQ(readFile(folder / ".sonaric-revision"), revision + "\n");
        if (c.damage) c.damage(folder / c.path, repo.file(c.path)->content);
        const auto before = fileRequests().size();

        ModelHub::download(Repo::diarizer, models, "offline");

        const auto requests = fileRequests();
        std::vector<std::string> fetched;
        for (auto i = before; i < requests.size(); ++i) fetched.push_back(requests[i].path);
        if (c.path.empty()) {
            EXPECT_TRUE(fetched.empty());
        } else {
            ASSERT_EQ(fetched.size(), 1u) << "only the damaged file is fetched";
            EXPECT_EQ(fetched[0], fakehub::FakeHub::resolvePath(repo.id(), c.path, revision));
            EXPECT_EQ(readFile(folder / c.path), repo.file(c.path)->content);
        }
        EXPECT_EQ(readFile(folder / ".sonaric-revision"), revision + "\n");
        expectNoPartialFiles(folder);
    }
}

// ---- One installer at a time per folder ----

TEST_F(DownloadIntegrityTest, TwoInstallersOfOneFolderTakeTurnsAndBothSucceed) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    // The first file of the listing is held until the second installer has got as far as it can.
    const std::string held = fakehub::FakeHub::resolvePath(repo.id(), "config.json");
    hub->setStandingAnswer(held, fakehub::Answer::held());
    auto first = platform::Task<>::detached([&] { ModelHub::download(Repo::vad, directory); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, waitGuard));
    auto second = platform::Task<>::detached([&] { ModelHub::download(Repo::vad, directory); });
    // It waits for the folder's lock; without one it would ask for the same file, into the same
    // partial file.
    const bool reached =
        eventually([&] { return loggedContaining("Waiting for another download into") || hub->heldRequests() >= 2; });
    hub->setStandingAnswer(held, std::nullopt);
    hub->releaseAllHeld();
    ASSERT_TRUE(reached);
    EXPECT_NO_THROW(first.value());
    EXPECT_NO_THROW(second.value());

    const fs::path folder = directory / "silero-vad";
    for (const std::string& path : {std::string("config.json"), checkedBundle + "/coremldata.bin",
                                   checkedBundle + "/metadata.json", checkedBundle + "/model.mil", checkedWeights}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(requestsOf(repo, path).size(), 1u) << "the second installer finds the file complete";
        EXPECT_EQ(readFile(folder / path), repo.file(path)->content);
    }
    expectNoPartialFiles(folder);
    EXPECT_FALSE(fs::exists(ModelHub::downloadLockFile(folder))) << "a lock let go leaves no file";
}

TEST_F(DownloadIntegrityTest, ALockWhoseHolderIsKilledIsLetGo) {
    const fs::path folder = directory / "models" / "silero-vad";
    const fs::path lockFile = ModelHub::downloadLockFile(folder);
    fs::create_directories(lockFile.parent_path());
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const char* lockPath = lockFile.c_str();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the child of a threaded process.
        const int descriptor = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0 || ::flock(descriptor, LOCK_EX) != 0) ::_exit(1);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        while (::read(hold[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child holds the lock";

    auto waiter = platform::Task<>::detached([&] { ModelHub::DownloadLock lock(folder); });
    const bool waited = eventually([&] { return loggedContaining("Waiting for another download into"); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(hold[1]);
    ASSERT_TRUE(waited) << "a held lock is waited for";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NO_THROW(waiter.value()) << "taken once its holder is gone";
    EXPECT_FALSE(fs::exists(lockFile)) << "the file the killed holder left goes with the next release";
}

TEST_F(DownloadIntegrityTest, AWaitForTheLockEndsWhenTheTaskIsCancelled) {
    const fs::path folder = directory / "models" / "silero-vad";
    auto holder = std::make_unique<ModelHub::DownloadLock>(folder);
    auto waiter = platform::Task<>::detached([&] { ModelHub::DownloadLock lock(folder); });
    ASSERT_TRUE(eventually([&] { return loggedContaining("Waiting for another download into"); }));
    waiter.cancel();
    EXPECT_THROW(waiter.value(), platform::CancellationError);
    EXPECT_TRUE(fs::exists(holder->file())) << "the holder keeps its lock";
    holder.reset();
    EXPECT_FALSE(fs::exists(ModelHub::downloadLockFile(folder)));
    // Free again: taken at once, by a thread of the same process too.
    ModelHub::DownloadLock again(folder);
}

TEST_F(DownloadIntegrityTest, TheLockFileLiesBesideTheFolderAndIsNoModelFile) {
    EXPECT_EQ(ModelHub::downloadLockFile("/m/models/silero-vad"), fs::path("/m/models/.silero-vad.sonaric-lock"));
    EXPECT_EQ(ModelHub::downloadLockFile("/m/models/silero-vad/"), fs::path("/m/models/.silero-vad.sonaric-lock"));
    EXPECT_EQ(ModelHub::downloadLockFile("/m/a/../models/ls-eend/ami"),
              fs::path("/m/models/ls-eend/.ami.sonaric-lock"));
    EXPECT_EQ(ModelHub::downloadLockFile("/"), fs::path("/.sonaric-lock"));
    EXPECT_TRUE(ModelHub::downloadLockFile("relative").is_absolute());
    EXPECT_TRUE(ModelHub::isDownloadLockName(".ami.sonaric-lock"));
    EXPECT_FALSE(ModelHub::isDownloadLockName("ami.sonaric-lock"));
    EXPECT_FALSE(ModelHub::isDownloadLockName("weights.bin"));

    // A folder nested in an unmarked repository folder of a pinned revision: its lock is not among
    // the files the reconciliation would judge (and delete).
    const std::string revision(sonaric::revision(Repo::diarizer));
    const fs::path repository = directory / "speaker-diarization";
    writeFile(repository / "plda-parameters.json", "{}");
    ModelHub::DownloadLock nested(repository / "variant");
    ASSERT_TRUE(fs::exists(repository / ".variant.sonaric-lock"));
    const auto inventory = ModelHub::localInventory(repository, revision);
    ASSERT_TRUE(inventory.has_value());
    EXPECT_EQ(inventory->files, (std::set<std::string>{"plda-parameters.json"}));

    // Something else at the lock's name is refused at once, never waited on or written over.
    const fs::path blocked = directory / "blocked";
    ASSERT_EQ(::mkfifo(ModelHub::downloadLockFile(blocked).c_str(), 0600), 0);
    EXPECT_THROW(ModelHub::DownloadLock lock(blocked), platform::PlatformError);
    fs::create_symlink(directory / "elsewhere", ModelHub::downloadLockFile(directory / "linked"));
    EXPECT_THROW(ModelHub::DownloadLock lock(directory / "linked"), platform::PlatformError);
    EXPECT_FALSE(fs::exists(directory / "elsewhere"));

    // A read-only models folder: nothing can be locked, nor written, there; a complete install in it
    // still goes through.
    if (::geteuid() != 0) {
        const fs::path readOnly = directory / "read-only";
        fs::create_directories(readOnly / "silero-vad");
        fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_NO_THROW(ModelHub::DownloadLock lock(readOnly / "silero-vad"));
        EXPECT_FALSE(fs::exists(ModelHub::downloadLockFile(readOnly / "silero-vad")));
        fs::permissions(readOnly, fs::perms::owner_all);
    }
}

}  // namespace
