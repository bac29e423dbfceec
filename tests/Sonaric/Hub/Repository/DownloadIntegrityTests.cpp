// Downloads checked against the hub's listing, installs that heal, and one installer at a time per
// folder: a finished file whose content disagrees with the published identifier is fetched whole once
// more and never placed; an install asked for again fetches the files of its folder that were cut
// short or overwritten; two installers of one folder take turns on its lock, which a killed holder
// does not keep.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/DownloadLock.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/LocalInventory.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace {

using namespace sonaric;
using namespace repotest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes from the calling thread's effective capabilities the one that lets root pass over file
// permissions. Capabilities are the thread's own (the raw system call, not a library that would
// spread the change to every thread), so the rest of the program keeps it.
bool withoutPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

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
    // Waits for `task` no longer than the hang guard. One still running then fails the test with
    // `failure` and is cancelled (a wait for a lock ends with that), its held requests let go, so that
    // a lock never released fails by its name rather than by the test runner's time limit.
    static void finishWithinGuard(const platform::Task<>& task, const std::string& failure) {
        if (!eventually([&] { return task.isFinished(); })) {
            ADD_FAILURE() << failure;
            task.cancel();
            hub->releaseHeld(1000);
        }
        task.wait();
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

    // One of the two roads that install files, into a folder that carries its revision's marker, so
    // that an install asked for again checks the files on disk against the listing.
    struct Road {
        std::string name;
        fakehub::HubRepository repo;
        std::function<void(const fs::path& models)> install;
        fs::path folder;        // below the models directory: where a hub path P lies (as folder / P)
        fs::path marked;        // below the models directory: the folder that carries the revision's marker
        std::string weights;    // a large-file-storage file (published with its SHA-256)
        std::string plain;      // a file published with its git blob identifier
        std::string emptyFile;  // a file listed with size 0; empty when the road has none
        fs::path onDisk(const fs::path& models, const std::string& path) const { return models / folder / path; }
        std::string marker(const fs::path& models) const { return readFile(models / marked / ".sonaric-revision"); }
    };
    // The speaker diarizer's repository (pinned) through the repository download, and a folder of the
    // synthesis repository (pinned here by a revision override) through the sub-directory download.
    std::vector<Road> roads() const {
        const std::string kokoroCommit = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
        ModelRegistry::setRevisionOverrides({{"Kestrow/kokoro-82m-coreml", kokoroCommit}});
        fakehub::HubRepository voices("Kestrow/kokoro-82m-coreml", kokoroCommit);
        voices.addFile("voices/af_heart.bin", fakehub::patternBytes(3000, 41));
        voices.addFile("voices/names.json", "{\"af_heart\":\"Heart\"}", false);
        voices.addFile("voices/silence.txt", "", false);
        voices.addFile("other/x.bin", "x");
        return {
            {"repository download", diarizerRepository(std::string(sonaric::revision(Repo::diarizer))),
             [](const fs::path& models) { ModelHub::download(Repo::diarizer, models, "offline"); },
             "speaker-diarization", "speaker-diarization", "Embedding.mlmodelc/weights/weight.bin",
             "plda-parameters.json", ""},
            {"sub-directory download", voices,
             [](const fs::path& models) { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models / "kokoro"); },
             "kokoro", "kokoro/voices", "voices/af_heart.bin", "voices/names.json", "voices/silence.txt"},
        };
    }
    // A hub that serves the road's repository and nothing else, and the road's files installed into
    // `models` (emptied first).
    static void installAfresh(const Road& road, const fs::path& models) {
        hub->reset();
        hub->addRepository(road.repo);
        fs::remove_all(models);
        road.install(models);
    }
    // The hub paths of the files fetched since `before` requests.
    std::vector<std::string> fetchedSince(std::size_t before) const {
        const auto requests = fileRequests();
        std::vector<std::string> fetched;
        for (auto i = before; i < requests.size(); ++i) fetched.push_back(requests[i].path);
        return fetched;
    }
    // From now on the hub's listing of the folder holding `path` gives that file `identifier` in place
    // of its own (its SHA-256 for a large-file-storage file, else its git blob identifier).
    static void publishIdentifier(const fakehub::HubRepository& repo, const std::string& path,
                                  const std::string& identifier) {
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        nlohmann::json listing = nlohmann::json::array();
        for (const auto& text : repo.entriesAt(folder)) {
            auto entry = nlohmann::json::parse(text);
            if (entry["path"] == path) (entry.contains("lfs") ? entry["lfs"]["oid"] : entry["oid"]) = identifier;
            listing.push_back(std::move(entry));
        }
        hub->setDynamicAnswer(
            "/api/models/" + repo.id() + "/tree/" + repo.revision() + (folder.empty() ? "" : "/" + folder),
            [body = listing.dump()](const std::string&) {
                return fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, body);
            });
    }
    // What the speech service's status asks of the diarizer's folder: every file loading it reads.
    static bool diarizerInstalled(const fs::path& models) {
        return ModelHub::missingInstalledFiles(ModelNames::requiredModelNames(Repo::diarizer, "offline"),
                                               models / "speaker-diarization")
            .empty();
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
        {checkedWeights, 2,
         "the hub's file disagrees with its own listing: content does not match the published SHA-256"},
        {"config.json", 2,
         "the hub's file disagrees with its own listing: content does not match the published git blob identifier"},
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

TEST_F(DownloadIntegrityTest, WithoutAWellFormedIdentifierAFileIsJudgedByItsTypeAndExactSize) {
    const fs::path file = directory / "file.bin";
    writeFile(file, "12345");
    fs::create_directories(directory / "folder");
    fs::create_symlink(file, directory / "link.bin");
    const std::string sha256 = "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5";  // of "12345"
    const auto upperCased = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        const char* name;
        std::int64_t size;
        std::optional<RemoteFile::ContentID> id;
        fs::path at;
        bool agrees;
    };
    const std::vector<Case> cases = {
        {"no identifier, the listed size", 5, std::nullopt, file, true},
        {"no identifier, a shorter file than listed", 6, std::nullopt, file, false},
        {"no identifier, a longer file than listed", 4, std::nullopt, file, false},
        {"no identifier, no size published", -1, std::nullopt, file, true},
        {"no identifier, a folder", -1, std::nullopt, directory / "folder", false},
        {"no identifier, a link to the file", 5, std::nullopt, directory / "link.bin", false},
        {"no identifier, nothing there", 5, std::nullopt, directory / "none.bin", false},
        {"a SHA-256 a digit short, the listed size", 5, RemoteFile::ContentID::lfsSHA256(sha256.substr(1)), file, true},
        {"a SHA-256 a digit short, a longer file than listed", 4, RemoteFile::ContentID::lfsSHA256(sha256.substr(1)),
         file, false},
        {"an empty git blob identifier, the listed size", 5, RemoteFile::ContentID::gitBlobSHA1(""), file, true},
        {"a SHA-256 with a non-hexadecimal digit, another size", 6,
         RemoteFile::ContentID::lfsSHA256("z" + sha256.substr(1)), file, false},
        {"a well-formed SHA-256 in capitals", 5, RemoteFile::ContentID::lfsSHA256(upperCased(sha256)), file, true},
        {"a well-formed SHA-256 of other content", 5, RemoteFile::ContentID::lfsSHA256(std::string(64, 'a')), file,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelHub::agreesWithListing(RemoteFile{"file.bin", c.size, c.id}, c.at), c.agrees);
    }
    // The test of an unmarked cache keeps only what it can prove: no identifier, or a malformed one,
    // proves nothing.
    EXPECT_FALSE(ModelHub::localFileMatches(5, RemoteFile::ContentID::lfsSHA256(sha256.substr(1)), file));
    EXPECT_TRUE(ModelHub::localFileMatches(5, RemoteFile::ContentID::lfsSHA256(sha256), file));
}

// ---- An install asked for again heals its folder ----

TEST_F(DownloadIntegrityTest, AnInstallAskedForAgainFetchesExactlyTheFilesThatDisagreeWithTheListing) {
    using Damage = std::function<void(const fs::path& file, const std::string& content)>;
    struct Case {
        const char* name;
        std::string Road::*file;  // the damaged file; null: nothing damaged
        Damage damage;
        bool fetched = true;  // false: put right without the hub (an empty file)
    };
    const std::vector<Case> cases = {
        {"nothing damaged", nullptr, nullptr},
        {"a weight file cut to half its size", &Road::weights,
         [](const fs::path& file, const std::string& content) { fs::resize_file(file, content.size() / 2); }},
        {"a weight file overwritten in place, its length kept", &Road::weights,
         [](const fs::path& file, const std::string& content) { writeFile(file, otherBytes(content)); }},
        {"a plain file overwritten in place, its length kept", &Road::plain,
         [](const fs::path& file, const std::string& content) { writeFile(file, otherBytes(content)); }},
        {"a weight file grown by a byte", &Road::weights,
         [](const fs::path& file, const std::string& content) { writeFile(file, content + "x"); }},
        {"an empty file given bytes", &Road::emptyFile,
         [](const fs::path& file, const std::string&) { writeFile(file, "not empty"); }, false},
    };
    for (const auto& road : roads()) {
        for (const auto& c : cases) {
            const std::string path = c.file ? road.*c.file : std::string();
            if (c.file && path.empty()) continue;
            SCOPED_TRACE(road.name + ": " + c.name);
            const fs::path models = directory / (road.folder.string() + std::to_string(&c - cases.data()));
            installAfresh(road, models);
            ASSERT_EQ(road.marker(models), road.repo.revision() + "\n");
            if (c.damage) c.damage(road.onDisk(models, path), road.repo.file(path)->content);
            const auto before = fileRequests().size();

            road.install(models);

            const auto fetched = fetchedSince(before);
            if (path.empty() || !c.fetched) {
                EXPECT_TRUE(fetched.empty());
            } else {
                EXPECT_EQ(fetched, std::vector<std::string>{fakehub::FakeHub::resolvePath(road.repo.id(), path,
                                                                                          road.repo.revision())})
                    << "only the damaged file is fetched";
            }
            if (!path.empty()) {
                EXPECT_EQ(readFile(road.onDisk(models, path)), road.repo.file(path)->content);
            }
            EXPECT_EQ(road.marker(models), road.repo.revision() + "\n");
            expectNoPartialFiles(models);
        }
    }
}

// ---- A repair never loses the file it repairs ----

TEST_F(DownloadIntegrityTest, AFileBeingRepairedStaysReadableUntilItsCheckedCopyTakesItsPlace) {
    for (const auto& road : roads()) {
        SCOPED_TRACE(road.name);
        const fs::path models = directory / road.folder;
        installAfresh(road, models);
        const fs::path file = road.onDisk(models, road.weights);
        const std::string published = road.repo.file(road.weights)->content;
        writeFile(file, otherBytes(published));
        // The new copy is on its way (the hub holds its answer) while another reader looks.
        const std::string request = fakehub::FakeHub::resolvePath(road.repo.id(), road.weights, road.repo.revision());
        hub->setStandingAnswer(request, fakehub::Answer::held());
        auto repair = platform::Task<>::detached([&] { road.install(models); });
        const bool fetching = hub->waitForHeldRequests(1, waitGuard);
        const bool readable = fs::is_regular_file(file);
        const std::string seen = readFile(file);
        hub->setStandingAnswer(request, std::nullopt);
        hub->releaseHeld(100);
        finishWithinGuard(repair, "the repair did not finish");
        ASSERT_TRUE(fetching);
        EXPECT_TRUE(readable) << "the file is missing while its copy is fetched";
        EXPECT_EQ(seen, otherBytes(published)) << "the old file, untouched, until the copy is checked";
        EXPECT_NO_THROW(repair.value());
        EXPECT_EQ(readFile(file), published);
        expectNoPartialFiles(models);
    }
}

TEST_F(DownloadIntegrityTest, AMalformedIdentifierCountsAsUnpublishedAndOnlyTheSizeIsChecked) {
    struct Variant {
        const char* name;
        std::function<std::string(const std::string& identifier)> malform;
    };
    const std::vector<Variant> variants = {
        {"one digit short", [](const std::string& id) { return id.substr(1); }},
        {"one digit long", [](const std::string& id) { return id + "0"; }},
        {"a digit that is not hexadecimal", [](const std::string& id) { return "g" + id.substr(1); }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const auto& road : roads()) {
        for (const std::string Road::*file : {&Road::weights, &Road::plain}) {
            const std::string& path = road.*file;
            const fakehub::HubFile& published = *road.repo.file(path);
            const std::string identifier = published.lfs ? published.sha256 : published.gitBlobSHA1;
            for (const auto& v : variants) {
                // The file on disk as installed, and once cut short: the size still tells.
                for (const bool cutShort : {false, true}) {
                    SCOPED_TRACE(road.name + ", " + path + ": " + v.name + (cutShort ? ", the file cut short" : ""));
                    const fs::path models = directory / "models";
                    installAfresh(road, models);
                    log->clear();
                    const fs::path onDisk = road.onDisk(models, path);
                    if (cutShort) fs::resize_file(onDisk, published.content.size() / 2);
                    const auto before = fileRequests().size();
                    publishIdentifier(road.repo, path, v.malform(identifier));

                    EXPECT_NO_THROW(road.install(models));

                    EXPECT_EQ(fetchedSince(before).size(), cutShort ? 1u : 0u);
                    EXPECT_EQ(readFile(onDisk), published.content);
                    EXPECT_TRUE(loggedContaining("The hub's listing gives " + path + " a malformed "));
                    if (road.folder == "speaker-diarization") {
                        EXPECT_TRUE(diarizerInstalled(models));
                    }
                    expectNoPartialFiles(models);
                }
            }
        }
    }
}

TEST_F(DownloadIntegrityTest, AnIdentifierNoCopyMatchesFailsTheInstallAndLeavesTheFileAsItWas) {
    for (const auto& road : roads()) {
        for (const std::string Road::*file : {&Road::weights, &Road::plain}) {
            const std::string& path = road.*file;
            const fakehub::HubFile& published = *road.repo.file(path);
            SCOPED_TRACE(road.name + ", " + path);
            const fs::path models = directory / "models";
            installAfresh(road, models);
            const auto before = fileRequests().size();
            // Well formed, of the file's kind, and the identifier of other content.
            fakehub::HubRepository other("Kestrow/other");
            other.addFile(path, otherBytes(published.content), published.lfs);
            publishIdentifier(road.repo, path,
                              published.lfs ? other.file(path)->sha256 : other.file(path)->gitBlobSHA1);
            try {
                road.install(models);
                ADD_FAILURE() << "no error";
            } catch (const DownloadError& error) {
                EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
                EXPECT_EQ(error.path(), path);
                EXPECT_TRUE(error.reason().starts_with("the hub's file disagrees with its own listing"))
                    << error.reason();
            }
            EXPECT_EQ(readFile(road.onDisk(models, path)), published.content) << "the file on disk as it was";
            EXPECT_EQ(fetchedSince(before).size(), 2u) << "fetched, then fetched whole once more";
            if (road.folder == "speaker-diarization") {
                EXPECT_TRUE(diarizerInstalled(models));
            }
            expectNoPartialFiles(models);
        }
    }
}

TEST_F(DownloadIntegrityTest, SomethingOtherThanAFileAtAFilesNameIsNeverReplaced) {
    for (const auto& road : roads()) {
        SCOPED_TRACE(road.name);
        const fs::path models = directory / road.folder;
        installAfresh(road, models);
        const fs::path file = road.onDisk(models, road.weights);
        // A link to a copy of the file kept elsewhere: it disagrees (a link is not the file), and
        // replacing it would not be the download's to do.
        const fs::path elsewhere = directory / (road.folder.string() + "-kept.bin");
        fs::rename(file, elsewhere);
        fs::create_symlink(elsewhere, file);
        const auto before = fileRequests().size();

        EXPECT_THROW(road.install(models), platform::PlatformError);

        ASSERT_TRUE(fs::is_symlink(file)) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(file), elsewhere);
        EXPECT_EQ(readFile(elsewhere), road.repo.file(road.weights)->content);
        EXPECT_TRUE(fetchedSince(before).empty());
    }
}

// A folder that lost its revision marker is reconciled against the listing: what the listing names
// is replaced only by a checked copy renamed over it, so a hub whose copy disagrees with its own
// listing costs nothing that was on disk. What the listing does not name still goes.
TEST_F(DownloadIntegrityTest, AFolderThatLostItsMarkerKeepsEveryListedFileUntilItsCheckedCopyIsIn) {
    for (const auto& road : roads()) {
        SCOPED_TRACE(road.name);
        const fs::path models = directory / "models";
        installAfresh(road, models);
        const fs::path folder = models / road.marked;
        const fs::path weights = road.onDisk(models, road.weights);
        const std::string published = road.repo.file(road.weights)->content;
        // Every file as it was installed, by path, to see that none was taken away.
        std::map<fs::path, std::string> installed;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != ".sonaric-revision")
                installed[entry.path()] = readFile(entry.path());
        ASSERT_TRUE(fs::remove(folder / ".sonaric-revision"));
        writeFile(folder / "unlisted.txt", "not the hub's");
        writeFile(weights.parent_path() / "unlisted.bin", "not the hub's either");

        // The hub lists the weights with another identifier (well formed, of the file's kind), and
        // no copy it serves matches it.
        fakehub::HubRepository other("Kestrow/other");
        other.addFile(road.weights, otherBytes(published), true);
        publishIdentifier(road.repo, road.weights, other.file(road.weights)->sha256);
        try {
            road.install(models);
            ADD_FAILURE() << "no error";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
            EXPECT_EQ(error.path(), road.weights);
        }
        for (const auto& [path, content] : installed) EXPECT_EQ(readFile(path), content) << path;
        EXPECT_FALSE(fs::exists(folder / "unlisted.txt"));
        EXPECT_FALSE(fs::exists(weights.parent_path() / "unlisted.bin"));
        if (road.folder == "speaker-diarization") {
            EXPECT_TRUE(diarizerInstalled(models));
        }
        expectNoPartialFiles(models);

        // With the marker gone and a file overwritten in place, the hub's own listing restores it,
        // and only it.
        hub->reset();
        hub->addRepository(road.repo);
        ASSERT_TRUE(fs::remove(folder / ".sonaric-revision"));
        writeFile(weights, otherBytes(published));
        const auto before = fileRequests().size();
        road.install(models);
        EXPECT_EQ(fetchedSince(before).size(), 1u);
        EXPECT_EQ(readFile(weights), published);
        EXPECT_EQ(road.marker(models), road.repo.revision() + "\n");
    }
}

// Writes the first bytes a transfer receives, then fails as a full disk does, with the error the
// test sets.
struct FullDisk {
    static inline std::atomic<long> room{0};
    static inline std::atomic<int> error{ENOSPC};
    static long write(int descriptor, const void* bytes, unsigned long count) {
        const long now = std::min<long>(room.load(), static_cast<long>(count));
        if (now <= 0) {
            errno = error.load();
            return -1;
        }
        room -= now;
        return ::write(descriptor, bytes, static_cast<std::size_t>(now));
    }
};

// A transfer that fails for want of space leaves nothing behind: its partial file is what filled
// the disk (or the user's quota), and kept for a resume it would keep it full.
TEST_F(DownloadIntegrityTest, ATransferThatRunsOutOfSpaceLeavesNoPartialFileBehind) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    const struct {
        const char* name;
        int error;
    } fullness[] = {{"a full disk", ENOSPC}, {"a full quota", EDQUOT}};
    for (const auto& full : fullness) {
        for (const long room : {0L, 1000L}) {
            SCOPED_TRACE(std::string(full.name) + ", room for " + std::to_string(room) + " bytes");
            fs::remove_all(directory / "silero-vad");
            FullDisk::room = room;
            FullDisk::error = full.error;
            sonaric::detail::setPartialFileWriter(FullDisk::write);
            try {
                ModelHub::download(Repo::vad, directory);
                ADD_FAILURE() << "no error";
            } catch (const platform::PlatformError& error) {
                EXPECT_TRUE(
                    platform::chainContains(std::make_exception_ptr(error), platform::ErrorDomain::posix, full.error))
                    << error.what();
            }
            sonaric::detail::setPartialFileWriter(nullptr);
            expectNoPartialFiles(directory);
        }
    }
    ModelHub::download(Repo::vad, directory);
    EXPECT_EQ(readFile(directory / "silero-vad" / checkedWeights), repo.file(checkedWeights)->content);
}

// Something other than a file at a lock's name fails the download, saying what it is: the folder
// is not guarded, and going on would let two installers undo each other's transfers.
TEST_F(DownloadIntegrityTest, ALockPathThatIsNotAFileFailsTheDownloadSayingWhatItIs) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    const fs::path lock = ModelHub::downloadLockFile(directory / "silero-vad");
    const struct {
        const char* kind;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { fs::create_symlink(directory / "elsewhere", lock); }},
        {"a symbolic link", [&] { fs::create_symlink(directory / "silero-vad" / checkedWeights, lock); }},
    };
    ModelHub::download(Repo::vad, directory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        c.make();
        try {
            ModelHub::download(Repo::vad, directory);
            ADD_FAILURE() << "no error";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.errorDescription(),
                      lock.string() + " is " + c.kind + ", not a file: remove it and install again");
        }
        EXPECT_EQ(ModelHub::nonFileKind(lock), std::optional<std::string_view>(c.kind)) << "left as it was";
        EXPECT_FALSE(fs::exists(directory / "elsewhere"));
        EXPECT_EQ(readFile(directory / "silero-vad" / checkedWeights), repo.file(checkedWeights)->content);
        fs::remove(lock);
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
    hub->releaseHeld(100);
    const fs::path folder = directory / "silero-vad";
    const std::string lock = ModelHub::downloadLockFile(folder).string();
    finishWithinGuard(first, "the first installer did not finish while it held the lock " + lock);
    finishWithinGuard(second, "the second installer never got the lock " + lock);
    ASSERT_TRUE(reached);
    EXPECT_NO_THROW(first.value());
    EXPECT_NO_THROW(second.value());

    for (const std::string& path : {std::string("config.json"), checkedBundle + "/coremldata.bin",
                                    checkedBundle + "/metadata.json", checkedBundle + "/model.mil", checkedWeights}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(requestsOf(repo, path).size(), 1u) << "the second installer finds the file complete";
        EXPECT_EQ(readFile(folder / path), repo.file(path)->content);
    }
    expectNoPartialFiles(folder);
    EXPECT_FALSE(fs::exists(ModelHub::downloadLockFile(folder))) << "a lock let go leaves no file";
}

TEST_F(DownloadIntegrityTest, TheRepositoryAndSubdirectoryRoadsIntoOneRepositoryTakeTurns) {
    // One file at a time, so that each road has exactly one transfer under way when it is held.
    DownloadConfig oneAtATime;
    oneAtATime.maxConcurrentFiles = 1;
    using Install = std::function<void(const fs::path& models)>;
    const Install vadWhole = [](const fs::path& models) { ModelHub::download(Repo::vad, models); };
    const Install vadFolder = [=](const fs::path& models) {
        ModelHub::downloadSubdirectory(Repo::vad, "other.mlmodelc", models / "silero-vad", oneAtATime);
    };
    // The way a family fetches a few top-level files of a repository it also fetches by folder.
    const Install vadRoot = [=](const fs::path& models) {
        ModelHub::downloadSubdirectory(Repo::vad, "", models / "silero-vad", oneAtATime, nullptr,
                                       [](const std::string& path) { return path != "README.md"; });
    };
    const Install eouWhole = [](const fs::path& models) { ModelHub::download(Repo::parakeetEou160, models); };
    const Install eouFolder = [=](const fs::path& models) {
        ModelHub::downloadSubdirectory(Repo::parakeetEou160, "160ms", models / "parakeet-eou-streaming", oneAtATime);
    };
    // The files of the top level that a repository in a sub-path lies in, and nothing below it.
    const Install eouTop = [=](const fs::path& models) {
        ModelHub::downloadSubdirectory(Repo::parakeetEou160, "", models / "parakeet-eou-streaming", oneAtATime,
                                       nullptr, [](const std::string& path) { return path != "vocab.json"; });
    };
    struct Case {
        const char* name;
        Install first, second;
        fakehub::HubRepository repo;
    };
    const std::vector<Case> cases = {
        {"a repository, then one of its folders", vadWhole, vadFolder, vadRepository()},
        {"a folder, then its repository", vadFolder, vadWhole, vadRepository()},
        {"a repository's root, then one of its folders", vadRoot, vadFolder, vadRepository()},
        {"a repository in a sub-path, then the same folder by sub-directory", eouWhole, eouFolder, eouRepository()},
        {"a repository in a sub-path, then the top level it lies in", eouWhole, eouTop, eouRepository()},
        {"the top level, then a repository in a sub-path of it", eouTop, eouWhole, eouRepository()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->reset();
        hub->addRepository(c.repo);
        log->clear();
        const fs::path models = directory / ("case" + std::to_string(&c - cases.data()));
        // Every transfer waits until the test lets it go: the first road holds one, and a second road
        // that did not wait for the first would hold another.
        for (const auto& [path, file] : c.repo.files())
            hub->setStandingAnswer(fakehub::FakeHub::resolvePath(c.repo.id(), path), fakehub::Answer::held());
        auto first = platform::Task<>::detached([&] { c.first(models); });
        ASSERT_TRUE(hub->waitForHeldRequests(1, waitGuard));
        auto second = platform::Task<>::detached([&] { c.second(models); });
        const bool settled = eventually(
            [&] { return loggedContaining("Waiting for another download into") || hub->heldRequests() >= 2; });
        const std::size_t transfers = hub->heldRequests();
        for (const auto& [path, file] : c.repo.files())
            hub->setStandingAnswer(fakehub::FakeHub::resolvePath(c.repo.id(), path), std::nullopt);
        hub->releaseHeld(1000);
        finishWithinGuard(first, "the first download did not finish");
        finishWithinGuard(second, "the second download did not finish");
        ASSERT_TRUE(settled);
        EXPECT_EQ(transfers, 1u) << "the second download waits for the first";
        EXPECT_TRUE(loggedContaining("Waiting for another download into"));
        EXPECT_NO_THROW(first.value());
        EXPECT_NO_THROW(second.value());
        expectNoPartialFiles(models);
    }
}

TEST_F(DownloadIntegrityTest, ALockWhoseHolderIsKilledIsLetGo) {
    const fs::path folder = directory / "models" / "silero-vad";
    const fs::path lockFile = ModelHub::downloadLockFile(folder);
    fs::create_directories(lockFile.parent_path());
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const char* lockPath = lockFile.c_str();
    const pid_t child = testsupport::startProcess([&] {
        // Only system calls here: the child of a threaded process.
        const int descriptor = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0 || ::flock(descriptor, LOCK_EX) != 0) ::_exit(1);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        while (::read(hold[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    });
    ASSERT_GE(child, 0);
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

// A holder removes its lock file as it lets go, and a waiter may have opened that file just before:
// the lock it then gets is on a file no longer at the name, which the next installer never opens. It
// locks the file standing at the name instead, so the next installer waits for it. The waiter is held
// in that window, its file open and the lock refused, by the holder keeping the lock until the waiter
// has said it waits.
TEST_F(DownloadIntegrityTest, AWaiterWhoseFileWasRemovedAsItsHolderLetGoStillExcludesTheNextInstaller) {
    const fs::path folder = directory / "models" / "silero-vad";
    const std::string lockFile = ModelHub::downloadLockFile(folder).string();
    auto holder = std::make_unique<ModelHub::DownloadLock>(folder);
    std::atomic<bool> secondHolds{false}, thirdHolds{false}, letGo{false};
    auto second = platform::Task<>::detached([&] {
        ModelHub::DownloadLock lock(folder);
        secondHolds = true;
        eventually([&] { return letGo.load(); });
    });
    const bool secondWaited = eventually([&] { return loggedContaining("Waiting for another download into"); });
    holder.reset();
    const bool secondTookOver = eventually([&] { return secondHolds.load(); });
    log->clear();
    auto third = platform::Task<>::detached([&] {
        ModelHub::DownloadLock lock(folder);
        thirdHolds = true;
    });
    const bool thirdSettled =
        eventually([&] { return loggedContaining("Waiting for another download into") || thirdHolds.load(); });
    const bool thirdWentAhead = thirdHolds.load();
    letGo = true;
    finishWithinGuard(second, "the second holder did not let go of " + lockFile);
    finishWithinGuard(third, "the third installer never got the lock " + lockFile);
    ASSERT_TRUE(secondWaited) << "the second installer did not wait for the first";
    ASSERT_TRUE(secondTookOver) << "the second installer did not take the lock once the first let go";
    ASSERT_TRUE(thirdSettled);
    EXPECT_FALSE(thirdWentAhead) << "the third installer took " << lockFile
                                 << " while the second held a lock on the file its holder had removed";
    EXPECT_NO_THROW(second.value());
    EXPECT_NO_THROW(third.value());
    EXPECT_FALSE(fs::exists(lockFile)) << "a lock let go leaves no file";
}

// Holds one installer's thread (the one that marks itself) in the lock's window between taking the
// lock on the file it opened and checking that the name still names that file, and tells the test
// whether it was refused the lock again after that.
class HeldBeforeTheNameCheck {
public:
    HeldBeforeTheNameCheck() {
        std::lock_guard lock(mutex);
        waitedOnce = arrived = released = refusedAfterwards = false;
        ModelHub::DownloadLock::setSeamHook(&atSeam);
    }
    ~HeldBeforeTheNameCheck() {
        ModelHub::DownloadLock::setSeamHook(nullptr);
        release();
    }
    HeldBeforeTheNameCheck(const HeldBeforeTheNameCheck&) = delete;
    HeldBeforeTheNameCheck& operator=(const HeldBeforeTheNameCheck&) = delete;

    // Marks the calling thread as the one held, for as long as the mark lives (task threads are reused).
    struct Mark {
        Mark() { marked = true; }
        ~Mark() { marked = false; }
    };

    // Each true once it happened; false when the hang guard passed first.
    bool waited() { return waitFor(waitedOnce); }
    bool arrivedAtTheCheck() { return waitFor(arrived); }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // True once the held thread was refused the lock after its release, or `instead` holds.
    bool refusedAfterRelease(const std::function<bool()>& instead) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, waitGuard, [&] { return refusedAfterwards || instead(); });
        return refusedAfterwards;
    }
    // Wakes the test's wait for `instead` of refusedAfterRelease (taken under the lock, so that the
    // wake cannot fall between the test's look and its wait).
    void notify() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

private:
    static void atSeam(const fs::path&, ModelHub::DownloadLock::Seam seam) {
        if (!marked) return;
        std::unique_lock lock(mutex);
        if (seam == ModelHub::DownloadLock::Seam::refused) {
            (arrived ? refusedAfterwards : waitedOnce) = true;
        } else if (!arrived) {
            arrived = true;
            changed.notify_all();
            changed.wait(lock, [] { return released; });
        }
        changed.notify_all();
    }
    bool waitFor(const bool& flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, waitGuard, [&] { return flag; });
    }

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool waitedOnce = false, arrived = false, released = false, refusedAfterwards = false;
    static inline thread_local bool marked = false;
};

// The holder removes its lock file as it lets go, and a waiter that had opened that file gets its
// lock on a file no longer at the name. If a third installer has meanwhile made a new file at the
// name and locked it, the waiter must not go ahead on the removed file (two installs into one
// folder at once): it finds the name naming another file and waits for that file's lock. The seam
// holds the waiter between its lock and its check while the third makes and locks the new file.
TEST_F(DownloadIntegrityTest, AWaiterWhoseRemovedFileANewInstallerReplacedWaitsForTheNewOne) {
    const fs::path folder = directory / "models" / "silero-vad";
    const std::string lockFile = ModelHub::downloadLockFile(folder).string();
    HeldBeforeTheNameCheck seam;
    auto holder = std::make_unique<ModelHub::DownloadLock>(folder);
    std::atomic<bool> waiterHolds{false}, waiterLetGo{false}, thirdHolds{false}, thirdLetGo{false};
    auto waiter = platform::Task<>::detached([&] {
        {
            HeldBeforeTheNameCheck::Mark mark;
            ModelHub::DownloadLock lock(folder);
            waiterHolds = true;
            seam.notify();
            eventually([&] { return waiterLetGo.load(); });
        }
    });
    const bool waited = seam.waited();
    holder.reset();
    const bool arrived = seam.arrivedAtTheCheck();
    auto third = platform::Task<>::detached([&] {
        ModelHub::DownloadLock lock(folder);
        thirdHolds = true;
        eventually([&] { return thirdLetGo.load(); });
    });
    const bool thirdLocked = eventually([&] { return thirdHolds.load(); });
    seam.release();
    const bool waiterRefused = seam.refusedAfterRelease([&] { return waiterHolds.load(); });
    const bool bothHeld = waiterHolds.load() && thirdHolds.load();
    thirdLetGo = true;
    finishWithinGuard(third, "the third installer did not let go of " + lockFile);
    waiterLetGo = true;
    finishWithinGuard(waiter, "the waiter never got the lock " + lockFile);
    ASSERT_TRUE(waited) << "the waiter did not wait for the holder";
    ASSERT_TRUE(arrived) << "the waiter did not take a lock once the holder let go";
    ASSERT_TRUE(thirdLocked) << "the third installer did not lock the file it made at " << lockFile;
    EXPECT_FALSE(bothHeld) << "the waiter went ahead on the file its holder had removed while the third installer "
                              "held the lock on the new file at "
                           << lockFile;
    EXPECT_TRUE(waiterRefused) << "the waiter did not wait for the lock on the new file at " << lockFile;
    EXPECT_NO_THROW(waiter.value());
    EXPECT_NO_THROW(third.value());
    EXPECT_FALSE(fs::exists(lockFile)) << "a lock let go leaves no file";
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
    using Folders = std::vector<fs::path>;
    EXPECT_EQ(ModelHub::DownloadLocks::lockedFolders("/m/models/kokoro", "/m/models/kokoro/voices/x"),
              (Folders{"/m/models/kokoro", "/m/models/kokoro/voices", "/m/models/kokoro/voices/x"}));
    EXPECT_EQ(ModelHub::DownloadLocks::lockedFolders("/m/models/kokoro", "/m/models/kokoro/"),
              (Folders{"/m/models/kokoro"}));
    EXPECT_EQ(ModelHub::DownloadLocks::lockedFolders("/m/models/kokoro", "/m/models/other"),
              (Folders{"/m/models/other"}));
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
}

TEST_F(DownloadIntegrityTest, AReadOnlyModelsFolderIsLockedByNoOneAndACompleteInstallThereGoesThrough) {
    auto repo = vadRepository();
    hub->addRepository(repo);
    const fs::path readOnly = directory / "read-only";
    ModelHub::download(Repo::vad, readOnly);
    const auto before = fileRequests().size();
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Root passes over permissions; a thread without that capability meets them as anyone does, so
    // the folder refuses a new file to this test as root too (capabilities belong to the thread).
    std::thread withoutOverride([&] {
        ASSERT_TRUE(withoutPermissionOverride()) << "cannot drop the capability to pass over permissions";
        const fs::path probe = readOnly / "probe";
        const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const int error = errno;
        if (made >= 0) ::close(made);
        ASSERT_LT(made, 0) << "the folder took a new file: it is not read-only to this thread";
        ASSERT_EQ(error, EACCES);

        EXPECT_NO_THROW(ModelHub::DownloadLock lock(readOnly / "silero-vad"));
        EXPECT_TRUE(loggedContaining("Cannot make the download lock " +
                                     ModelHub::downloadLockFile(readOnly / "silero-vad").string()));
        EXPECT_NO_THROW(ModelHub::download(Repo::vad, readOnly));
    });
    withoutOverride.join();
    fs::permissions(readOnly, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(fileRequests().size(), before) << "nothing is fetched for a complete install";
    EXPECT_FALSE(fs::exists(ModelHub::downloadLockFile(readOnly / "silero-vad")));
    EXPECT_EQ(readFile(readOnly / "silero-vad" / checkedWeights), repo.file(checkedWeights)->content);
}

}  // namespace
