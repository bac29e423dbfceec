// Installing the service's models from a local hub serving the tiny releases, and removing them:
// the progress scale, the marker written last, offline mode put back on every path, and removal that
// touches nothing but the models directory.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "HalvaneSpeech/ModelDownload.hpp"
#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"
#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One input fraction and the overall progress each phase is expected to report for it. The
// recogniser's phase maps 0 to 1 onto 0 to 0.85 and the diarizer's onto 0.85 to 0.99; any input
// below 0, NaN or negative infinity gives the phase's start, and any input above 1 gives its end.
struct ProgressCase {
    double fraction;
    double recognizer;
    double diarizer;
};

// Worked case: 0.5 gives 0.5 × 0.85 = 0.425 for the recogniser, and 0.85 + 0.5 × (0.99 − 0.85) =
// 0.92 for the diarizer.
TEST(DownloadProgressScale, MapsEachPhaseOntoItsShare) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ProgressCase> cases{
        {-0.5, 0.0, 0.85},
        {nan, 0.0, 0.85},
        {0.0, 0.0, 0.85},
        {0.5, 0.425, 0.92},
        {1.0, 0.85, 0.99},
        {2.5, 0.85, 0.99},
        {-std::numeric_limits<double>::infinity(), 0.0, 0.85},
    };
    // The input is streamed into each failure message so that a failing case can be told apart,
    // which matters for NaN because it equals nothing.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(recognizerDownloadProgress(c.fraction), c.recognizer) << c.fraction;
        EXPECT_DOUBLE_EQ(diarizerDownloadProgress(c.fraction), c.diarizer) << c.fraction;
    }
}

// Each test runs against the suite's local hub, which LocalHubSuite::SetUp has reset and
// republished. The fixture also points the registry at that hub, makes retries wait for nothing
// and starts with offline mode on, as the service runs. It remembers the earlier offline setting
// so TearDown can put it back.
class ModelDownload : public testing::LocalHubSuite {
protected:
    void SetUp() override {
        // This must run first: it resets the hub, which empties the request record the counting
        // helpers read, and publishes both repositories again after a test that changed the hub's
        // answers.
        LocalHubSuite::SetUp();
        sonaric::ModelRegistry::setBaseURL(hub->baseURL());
        sonaric::ModelRegistry::setRevisionOverrides({});
        // Retries still happen, but the sleep between them returns at once, so the cases that
        // exhaust retries finish quickly.
        sonaric::RetryPolicy::setSleepFunction([](double) {});
        // Offline mode is switched on here so that each test can check that downloadModels leaves
        // it on, whether it succeeds or fails.
        wasOffline = sonaric::ModelHub::offlineMode();
        sonaric::ModelHub::setOfflineMode(true);
    }
    // The paths of the files the hub served since its request number `before`.
    std::vector<std::string> filesFetchedSince(std::size_t before) const {
        // Only requests whose path holds "/resolve/" are counted, which are file transfers.
        // Listing requests under "/api/models/…/tree/" are left out. Counting from `before` limits
        // the result to one download call.
        std::vector<std::string> fetched;
        const auto requests = hub->requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            if (requests[i].path.find("/resolve/") != std::string::npos) fetched.push_back(requests[i].path);
        return fetched;
    }
    // Undoes SetUp so that later suites see the registry's default address and the offline mode
    // that was set before this test.
    void TearDown() override {
        sonaric::RetryPolicy::setSleepFunction(nullptr);
        sonaric::ModelRegistry::resetBaseURL();
        sonaric::ModelHub::setOfflineMode(wasOffline);
    }

    // Counts every file transfer in the hub's record since its last reset, across all download
    // calls of the test.
    std::size_t fileDownloads() const {
        std::size_t count = 0;
        for (const auto& request : hub->requests())
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    // A models directory whose parents do not exist yet.
    fs::path models() const { return scratch.path() / "support" / "HalvaneSpeech" / "Models"; }

    // The same number of bytes, every one different.
    static std::string otherBytes(const std::string& content) {
        // XOR with 0x5A changes every byte, because x ^ 0x5A equals x for no x, and it keeps the
        // length. For example, 'A' (0x41) becomes 0x1B.
        std::string other = content;
        for (char& c : other) c = static_cast<char>(c ^ 0x5A);
        return other;
    }
    // Changes the last bytes of a file in place: its size, all the offline status looks at, stays.
    static void overwriteInPlace(const fs::path& file) {
        // Opening with in and out together keeps the file's length; out alone would truncate it.
        // Seeking 4 back from the end assumes the file holds at least 4 bytes.
        std::fstream weights(file, std::ios::binary | std::ios::in | std::ios::out);
        weights.seekp(-4, std::ios::end);
        weights << "zzzz";
    }
    // Reads at most 1 << 24 bytes, which is 16 MiB.
    static std::string contentOf(const fs::path& file) { return platform::FileIO::readRegularFile(file, 1u << 24); }
    // Matches ".partial" anywhere in the full path string, so a folder with that name counts too.
    static bool anyPartialFile(const fs::path& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().string().find(".partial") != std::string::npos) return true;
        return false;
    }
    // From now on the hub's listing gives the recogniser's file `path` the SHA-256 of other bytes.
    void publishWrongIdentifier(const std::string& path) const {
        // Only the listing is changed; the hub still serves the true bytes. A served copy then
        // fails to match the new identifier, while the copy on disk matches what was published.
        const auto& repo = repositories->recognizer;
        // For "Decoder.mlmodelc/weights/weight.bin", this gives "Decoder.mlmodelc/weights", which
        // is the listing that names the file.
        const std::string folder = path.substr(0, path.rfind('/'));
        // A throwaway repository is used only to obtain the SHA-256 that the hub helper computes
        // for the changed bytes.
        fakehub::HubRepository other("Kestrow/other");
        other.addFile(path, otherBytes(repo.file(path)->content), true);
        nlohmann::json listing = nlohmann::json::array();
        for (const auto& text : repo.entriesAt(folder)) {
            auto entry = nlohmann::json::parse(text);
            // Only the named file's lfs oid is replaced; every other entry of the folder's listing
            // is passed through unchanged.
            if (entry["path"] == path) entry["lfs"]["oid"] = other.file(path)->sha256;
            listing.push_back(std::move(entry));
        }
        // The lambda ignores the request and always answers 200 with the same body, so every later
        // listing of this folder carries the wrong identifier.
        hub->setDynamicAnswer("/api/models/" + repo.id() + "/tree/" + repo.revision() + "/" + folder,
                              [body = listing.dump()](const std::string&) {
                                  return fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, body);
                              });
    }
    // This is the hub path the recogniser's file is served under, in the same form that
    // filesFetchedSince returns, so the two can be compared directly or used to override that one
    // file's answer.
    std::string recognizerFilePath(const std::string& path) const {
        return fakehub::FakeHub::resolvePath(repositories->recognizer.id(), path, repositories->recognizer.revision());
    }

    // A new fixture object is made for each test, so each test gets a fresh scratch folder.
    sonaric::testing::TemporaryDirectory scratch;
    bool wasOffline = false;
};

TEST_F(ModelDownload, InstallsBothRepositoriesWithProgressInPhasesAndTheMarkerLast) {
    // Each value and the marker state seen with it are appended under one lock, so the two vectors
    // keep matching indexes.
    std::mutex mutex;
    std::vector<double> values;
    std::vector<bool> markerSeen;
    downloadModels(models(), [&](double value) {
        std::lock_guard lock(mutex);
        values.push_back(value);
        // The marker's presence is sampled at every report, which shows whether it appeared before
        // or only at the final 1.0.
        markerSeen.push_back(fs::exists(models() / installMarkerName));
    });

    EXPECT_TRUE(installed(models()));
    EXPECT_EQ(platform::FileIO::readRegularFile(models() / installMarkerName, 4096), "v1-zarin-community1");
    EXPECT_TRUE(sonaric::ModelHub::offlineMode()) << "offline mode is back on";
    // The mode bits are masked with 0777. The models folder and both parents that the install
    // created must be private to the owner.
    for (const auto& folder : {models(), models().parent_path(), models().parent_path().parent_path()}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }

    // At least one report from each phase, plus the final 1.0.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_TRUE(markerSeen.back()) << "1.0 is sent only once the marker exists";
    // The recogniser's phase comes first and stays within 0 to 0.85, the diarizer's within 0.85 to
    // 0.99; neither sends 1.0.
    std::size_t i = 0;
    // The first loop walks the recogniser's reports while they stay at or below 0.85. The second
    // checks that the rest fall in 0.85 to 0.99 with no marker yet. Both stop before the last
    // value. Example: {0.2, 0.85, 0.9, 0.99, 1.0} leaves i at 2 after the first loop; the second
    // then checks 0.9 and 0.99 and stops at 1.0.
    for (; i + 1 < values.size() && values[i] <= 0.85; ++i) EXPECT_GE(values[i], 0.0);
    for (; i + 1 < values.size(); ++i) {
        EXPECT_GE(values[i], 0.85) << i;
        EXPECT_LE(values[i], 0.99) << i;
        EXPECT_FALSE(markerSeen[i]);
    }
    EXPECT_NE(std::find(values.begin(), values.end(), 0.85), values.end()) << "the recogniser phase ends at 0.85";
    EXPECT_DOUBLE_EQ(values[values.size() - 2], 0.99) << "the diarizer phase ends at 0.99";
    // Exactly one 1.0 shows that the phases cap their own reports and only the final step reports
    // completion.
    EXPECT_EQ(std::count(values.begin(), values.end(), 1.0), 1);
}

TEST_F(ModelDownload, WithEveryFilePresentOnlyTheMarkerIsWritten) {
    // The first download installs everything; removing only the marker then leaves every file in
    // place for the second call.
    downloadModels(models(), nullptr);
    fs::remove(models() / installMarkerName);
    ASSERT_FALSE(installed(models()));
    const auto before = fileDownloads();
    std::vector<double> values;
    downloadModels(models(), [&](double value) { values.push_back(value); });
    // The second call transfers no file, yet it still writes the marker and reports 1.0.
    EXPECT_EQ(fileDownloads(), before) << "nothing is fetched again";
    EXPECT_TRUE(installed(models()));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
}

TEST_F(ModelDownload, ADamagedInstallIsNotInstalledAndADownloadFetchesOnlyWhatItLacks) {
    downloadModels(models(), nullptr);
    ASSERT_TRUE(installed(models()));
    // One weight file of each repository: the recogniser's encoder, and the first diarizer bundle
    // that keeps its weights in a file.
    std::vector<fs::path> damaged = {recognizerFolder(models()) / "Encoder.mlmodelc/weights/weight.bin"};
    // Iteration order is unspecified, so the bundle taken is whichever one with a weight file the
    // directory walk reaches first.
    for (const auto& entry : fs::directory_iterator(diarizerFolder(models())))
        if (fs::exists(entry.path() / "weights/weight.bin")) {
            damaged.push_back(entry.path() / "weights/weight.bin");
            break;
        }
    // Both damage targets must exist, or the loop below would check only one repository.
    ASSERT_EQ(damaged.size(), 2u);
    for (const auto& file : damaged) {
        SCOPED_TRACE(file.string());
        // Each pass damages one file and the download inside the loop restores it, so every pass
        // starts from a complete install.
        ASSERT_TRUE(fs::remove(file));
        EXPECT_FALSE(installed(models())) << "the marker alone does not make an install";
        EXPECT_TRUE(fs::exists(models() / installMarkerName)) << "the marker keeps its meaning";

        // Every transcription would fail: the service says so before loading anything.
        ResidentRecognizer model([this] { return loadRecognizer(models()); }, cleanupRecognizer);
        EXPECT_THROW(model.get(), OfflineSpeechError);

        // The request count before the repairing download, which filesFetchedSince uses to look
        // only at what that download asked for.
        const auto before = hub->requests().size();
        std::vector<double> values;
        downloadModels(models(), [&](double value) { values.push_back(value); });
        const auto fetched = filesFetchedSince(before);
        ASSERT_EQ(fetched.size(), 1u) << "only the missing file is fetched";
        // Going up three levels from ".../Encoder.mlmodelc/weights/weight.bin" reaches the
        // repository folder. The relative path is therefore "Encoder.mlmodelc/weights/weight.bin",
        // and the fetched hub path must end with it. The same applies to a diarizer bundle's
        // weight file.
        EXPECT_TRUE(fetched[0].ends_with(fs::relative(file, file.parent_path().parent_path().parent_path()).string()))
            << fetched[0];
        EXPECT_TRUE(installed(models()));
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), 1.0);
        // The same object whose get threw before now loads, so a failed load does not stop a later
        // try. Unloading keeps the next pass from holding files that pass damages.
        EXPECT_NO_THROW(model.get());
        model.unload();
    }
}

TEST_F(ModelDownload, AnInstallAskedForAgainHealsAFileCutShortOrOverwrittenByFetchingOnlyIt) {
    downloadModels(models(), nullptr);
    ASSERT_TRUE(installed(models()));
    // One weight file of each repository: the recogniser's encoder, and the first diarizer bundle
    // that keeps its weights in a file.
    std::string diarizerWeights;
    // The first diarizer file, in the repository's own order, whose path ends in the weights file.
    // Its content serves as the reference for the damage below.
    for (const auto& [path, file] : repositories->diarizer.files())
        if (path.ends_with("/weights/weight.bin")) {
            diarizerWeights = path;
            break;
        }
    ASSERT_FALSE(diarizerWeights.empty());
    struct Target {
        const fakehub::HubRepository* repository;
        fs::path folder;
        std::string path;
    };
    const Target targets[] = {
        {&repositories->recognizer, recognizerFolder(models()), "Encoder.mlmodelc/weights/weight.bin"},
        {&repositories->diarizer, diarizerFolder(models()), diarizerWeights},
    };
    struct Damage {
        const char* name;
        bool cutShort;  // what the cheap status can tell; an overwritten file it cannot
    };
    // Two targets, each with two kinds of damage, make four passes. Each pass relies on the one
    // before it having restored the file.
    for (const auto& target : targets)
        for (const Damage damage : {Damage{"cut to half its size", true}, Damage{"overwritten in place", false}}) {
            SCOPED_TRACE(target.path + " " + damage.name);
            const fs::path file = target.folder / target.path;
            const std::string published = target.repository->file(target.path)->content;
            // This precondition confirms that the earlier pass left the published bytes in place.
            ASSERT_EQ(platform::FileIO::readRegularFile(file, 1u << 24), published);
            if (damage.cutShort) {
                // Half the published size: for 1000 bytes, the file keeps 500. The status sees
                // this because it compares sizes.
                fs::resize_file(file, published.size() / 2);
            } else {
                // The last weights change; the headers, and so the sizes, stay as they were.
                std::fstream weights(file, std::ios::binary | std::ios::in | std::ios::out);
                weights.seekp(-4, std::ios::end);
                weights << "zzzz";
            }
            // The status reads sizes only, so an overwrite of the same length still counts as
            // installed. The download, which checks against the hub's listing, must find it
            // anyway.
            EXPECT_EQ(installed(models()), !damage.cutShort)
                << "a file cut short is seen without the hub; the status reads no weights";

            const auto before = hub->requests().size();
            std::vector<double> values;
            downloadModels(models(), [&](double value) { values.push_back(value); });
            const auto fetched = filesFetchedSince(before);
            // Exactly one transfer, for the damaged file; no other file of either repository is
            // fetched again.
            ASSERT_EQ(fetched.size(), 1u) << "only the damaged file is fetched";
            EXPECT_EQ(fetched[0], fakehub::FakeHub::resolvePath(target.repository->id(), target.path,
                                                                target.repository->revision()));
            EXPECT_EQ(platform::FileIO::readRegularFile(file, 1u << 24), published);
            EXPECT_TRUE(installed(models()));
            ASSERT_FALSE(values.empty());
            EXPECT_EQ(values.back(), 1.0);
        }
    // After all four repairs, the recogniser still loads from the healed folder.
    ResidentRecognizer model([this] { return loadRecognizer(models()); }, cleanupRecognizer);
    EXPECT_NO_THROW(model.get());
    model.unload();
}

TEST_F(ModelDownload, WithoutTheHubAnInstallAskedForAgainGoesByTheFilesSizes) {
    downloadModels(models(), nullptr);
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    sonaric::ModelRegistry::setBaseURL(closedPort);
    // When the hub cannot be reached, a complete install is accepted on the files' presence and
    // sizes.
    EXPECT_NO_THROW(downloadModels(models(), nullptr)) << "a complete install stays installed";
    EXPECT_TRUE(installed(models()));

    const fs::path weights = recognizerFolder(models()) / "Encoder.mlmodelc/weights/weight.bin";
    // Halving the size is damage that the offline check does detect. Repairing it needs a
    // transfer, so the call must fail and the status must turn false.
    fs::resize_file(weights, fs::file_size(weights) / 2);
    EXPECT_ANY_THROW(downloadModels(models(), nullptr)) << "a file cut short needs the hub";
    EXPECT_FALSE(installed(models()));
    EXPECT_TRUE(sonaric::ModelHub::offlineMode());

    // With the hub reachable again, the same folder is repaired and counts as installed.
    sonaric::ModelRegistry::setBaseURL(hub->baseURL());
    downloadModels(models(), nullptr);
    EXPECT_TRUE(installed(models()));
}

TEST_F(ModelDownload, AFailedFirstInstallLeavesNoEmptyFolderBehind) {
    // The hub answers without the repositories, or is not there at all.
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    // Runs twice: first a hub that answers but has no repositories, then no hub at all.
    for (const bool hubGone : {false, true}) {
        SCOPED_TRACE(hubGone ? "hub not there" : "hub without the repositories");
        // The reset leaves the hub with no repositories; the fixture's SetUp is not run again
        // inside the loop.
        hub->reset();
        if (hubGone) sonaric::ModelRegistry::setBaseURL(closedPort);
        EXPECT_ANY_THROW(downloadModels(models(), nullptr));
        // "support" is the topmost folder this install created, so its absence means every folder
        // made on the way is gone.
        EXPECT_FALSE(fs::exists(scratch.path() / "support")) << "every folder the install made is gone";
        EXPECT_TRUE(sonaric::ModelHub::offlineMode());

        // A models folder that was there before stays, empty as it was.
        fs::create_directories(models());
        EXPECT_ANY_THROW(downloadModels(models(), nullptr));
        EXPECT_TRUE(fs::is_directory(models()));
        EXPECT_TRUE(fs::is_empty(models()));
        // Clears the folders and points the registry back at the local hub, so the next pass
        // starts from nothing.
        fs::remove_all(scratch.path() / "support");
        sonaric::ModelRegistry::setBaseURL(hub->baseURL());
    }
}

TEST_F(ModelDownload, TheMarkerNeedsEveryFileAndReplacesAnOldOne) {
    fs::create_directories(models());
    // With no models present, writing the marker must fail with the cocoa domain's no-such-file
    // code.
    try {
        writeInstallMarker(models());
        FAIL() << "no models, no marker";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa);
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileReadNoSuchFile);
    }
    EXPECT_FALSE(fs::exists(models() / installMarkerName));

    // Tiny models are written directly, without their marker, so writeInstallMarker has everything
    // it needs.
    testing::installTinyModels(models(), false);
    // A stale marker longer than the real one checks that the write replaces the whole file. An
    // exact match proves no tail of the old text remains.
    std::ofstream(models() / installMarkerName) << "stale and longer than the marker";
    writeInstallMarker(models());
    EXPECT_EQ(platform::FileIO::readRegularFile(models() / installMarkerName, 4096), "v1-zarin-community1");
}

// A marker refused says which file keeps the models from loading and why: the install's failure is
// logged with this text, where the bare error code read "The operation couldn’t be completed.".
TEST_F(ModelDownload, AMarkerRefusedNamesTheFileAtFaultAndWhy) {
    const fs::path marker = models() / installMarkerName;
    // Every refusal text starts with this prefix, followed by the reason for the damage.
    const std::string refused = "The install marker " + marker.string() + " is not written: ";
    fs::create_directories(models());
    try {
        writeInstallMarker(models());
        ADD_FAILURE() << "no models, yet a marker";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.errorDescription(), refused + recognizerFolder(models()).string() + " is missing");
    }

    downloadModels(models(), nullptr);
    const fs::path recognizer = recognizerFolder(models());
    const fs::path recognizerMarker = recognizer / sonaric::ModelHub::revisionMarkerName;
    const fs::path diarizerMarker = diarizerFolder(models()) / sonaric::ModelHub::revisionMarkerName;
    const std::string recognizerRevision = repositories->recognizer.revision();
    const std::string diarizerRevision = repositories->diarizer.revision();
    fs::path diarizerBundle;
    // There is no break here, so the bundle kept is the last one with a weight file that the
    // iteration reaches.
    for (const auto& entry : fs::directory_iterator(diarizerFolder(models())))
        if (fs::exists(entry.path() / "weights/weight.bin")) diarizerBundle = entry.path();
    ASSERT_FALSE(diarizerBundle.empty());
    const std::string notLoaded = ", so no load takes the files in ";
    // Each case names one damage, how to cause it and the exact reason expected after the common
    // prefix.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::string says;
    } cases[] = {
        {"the recogniser's revision marker naming another revision",
         [&] { platform::FileIO::writeFile(recognizerMarker, std::string(40, 'e') + "\n"); },
         recognizerMarker.string() + " names another revision than " + recognizerRevision +
             ", the one the service loads" + notLoaded + recognizer.string()},
        {"the recogniser's revision marker not text",
         [&] { platform::FileIO::writeFile(recognizerMarker, std::string("\xff\xfe\n")); },
         recognizerMarker.string() + " is not text, where it must name revision " + recognizerRevision + notLoaded +
             recognizer.string()},
        {"the recogniser's revision marker lost", [&] { fs::remove(recognizerMarker); },
         recognizerMarker.string() + " is missing or cannot be read, where it must name revision " +
             recognizerRevision + notLoaded + recognizer.string()},
        {"the diarizer's revision marker naming another revision",
         [&] { platform::FileIO::writeFile(diarizerMarker, std::string(40, 'e')); },
         diarizerMarker.string() + " names another revision than " + diarizerRevision + ", the one the service loads" +
             notLoaded + diarizerFolder(models()).string()},
        {"a recogniser bundle gone", [&] { fs::remove_all(recognizer / "Decoder.mlmodelc"); },
         recognizer.string() + " lacks [\"Decoder.mlmodelc\"]"},
        {"a recogniser weight file gone", [&] { fs::remove(recognizer / "Encoder.mlmodelc/weights/weight.bin"); },
         "the files of [\"Encoder.mlmodelc\"] in " + recognizer.string() + " are not all there"},
        {"a diarizer weight file gone", [&] { fs::remove(diarizerBundle / "weights/weight.bin"); },
         "the files of [\"" + diarizerBundle.filename().string() + "\"] in " + diarizerFolder(models()).string() +
             " are not all there"},
    };
    // Each case removes the marker so that writeInstallMarker has to try, damages one thing,
    // checks the refusal, and then reinstalls. The next case therefore starts from a complete
    // install.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        c.damage();
        try {
            writeInstallMarker(models());
            ADD_FAILURE() << "the marker was written";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa);
            EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileReadNoSuchFile);
            EXPECT_EQ(error.errorDescription(), refused + c.says);
        }
        // A refused marker leaves no file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(marker));
        downloadModels(models(), nullptr);
        ASSERT_TRUE(installed(models()));
    }
}

// An install over a recogniser folder of another revision while the hub cannot be reached: nothing
// can be fetched, and the failure says which file holds the install back.
TEST_F(ModelDownload, AnInstallOverAnotherRevisionWithoutTheHubSaysWhichFileHoldsItBack) {
    downloadModels(models(), nullptr);
    const fs::path revisionMarker = recognizerFolder(models()) / sonaric::ModelHub::revisionMarkerName;
    // 40 'e's form a revision different from the published one, so the recogniser folder now
    // belongs to another revision.
    platform::FileIO::writeFile(revisionMarker, std::string(40, 'e') + "\n");
    // Without the install marker, this call has to write the marker, and that is where the stale
    // revision is found.
    fs::remove(models() / installMarkerName);
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    sonaric::ModelRegistry::setBaseURL(closedPort);
    try {
        downloadModels(models(), nullptr);
        ADD_FAILURE() << "installed over another revision";
    } catch (...) {
        // failureCause gives the text the service logs for the caught exception. The text names
        // the revision marker, the revision the service loads, and the folder that no load will
        // take.
        EXPECT_EQ(failureCause(std::current_exception()),
                  "The install marker " + (models() / installMarkerName).string() + " is not written: " +
                      revisionMarker.string() + " names another revision than " + repositories->recognizer.revision() +
                      ", the one the service loads, so no load takes the files in " +
                      recognizerFolder(models()).string());
    }
    EXPECT_FALSE(installed(models()));
}

// A hub that answers, but not as a hub does: the framework's texts name the public hub whichever hub
// was asked, and the install's failure adds the one that was, so that its log line says which hub
// answered badly. A final "/" on the hub's address is kept as given, and every path asked of it
// begins with "//", which a hub does not list.
TEST_F(ModelDownload, AHubThatAnswersBadlyIsNamedBesideTheFailure) {
    // The listing path for the recogniser's repository; standing answers on it replace what the
    // hub would list.
    const std::string tree =
        "/api/models/" + repositories->recognizer.id() + "/tree/" + repositories->recognizer.revision();
    const std::string finalSlash = R"(, whose final "/" makes every path it is asked for begin with "//")";
    // Each case says whether an install exists first, whether the address ends with "/", what the
    // listing answers (or none for the real listing), and how the failure text must begin.
    const struct {
        const char* name;
        bool overAnInstall;
        bool finalSlash;
        std::optional<fakehub::Answer> listing;
        std::string says;
    } cases[] = {
        {"an address with a final /", false, true, std::nullopt, "Received an invalid response from Hugging Face."},
        {"an address with a final /, over an install", true, true, std::nullopt,
         "Could not check " + recognizerFolder(models()).string() +
             " against the hub: Received an invalid response from Hugging Face."},
        {"a listing that is not one", false, false,
         fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, R"({"entries":[]})"),
         "Received an invalid response from Hugging Face."},
        {"an error page", false, false, fakehub::Answer::html(500), "HuggingFace returned HTML instead of JSON for "},
        {"a rate limit", false, false,
         fakehub::Answer::withStatus(429, {{"Content-Type", "application/json"}}, R"({"error":"slow down"})"),
         "Hugging Face rate limit encountered: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from nothing on disk and a freshly published hub. The pre-install,
        // when there is one, goes through the plain address.
        fs::remove_all(scratch.path() / "support");
        hub->reset();
        repositories->publish(*hub);
        sonaric::ModelRegistry::setBaseURL(hub->baseURL());
        if (c.overAnInstall) downloadModels(models(), nullptr);
        // The final "/" is appended to the address the registry is given, and the failure text
        // must name that address as given.
        const std::string asked = hub->baseURL() + (c.finalSlash ? "/" : "");
        sonaric::ModelRegistry::setBaseURL(asked);
        if (c.listing) hub->setStandingAnswer(tree, *c.listing);
        const auto before = hub->requests().size();
        try {
            downloadModels(models(), nullptr);
            ADD_FAILURE() << "the install succeeded";
        } catch (...) {
            const std::string cause = failureCause(std::current_exception());
            // Only the start is compared, because the framework's text can go on to give details
            // of the answer.
            EXPECT_TRUE(cause.starts_with(c.says)) << cause;
            EXPECT_TRUE(cause.ends_with(" (the model hub asked: " + asked + (c.finalSlash ? finalSlash : "") + ")"))
                << cause;
        }
        const auto requests = hub->requests();
        ASSERT_GT(requests.size(), before);
        // The first request after the snapshot shows the address was used as given: it starts with
        // "//api/models/" exactly when the address ended with "/".
        EXPECT_EQ(requests[before].path.starts_with("//api/models/"), c.finalSlash) << requests[before].path;
        // A failed check over an existing install leaves it installed; a failed first install
        // leaves nothing installed.
        EXPECT_EQ(installed(models()), c.overAnInstall) << "an install that was there stays";
    }
    // Restores the plain address, so TearDown and later tests are not left with the last case's
    // address.
    sonaric::ModelRegistry::setBaseURL(hub->baseURL());
}

// Every failure to fetch the models names the hub that was asked, where the transport's own texts
// name none; and the page of a web server that is no hub is summed up by its first line, not pasted
// into the service's log whole.
TEST_F(ModelDownload, EveryFailureToFetchNamesTheHubAskedAndAPageIsNotPasted) {
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    const std::string tree =
        "/api/models/" + repositories->recognizer.id() + "/tree/" + repositories->recognizer.revision();
    // 500 'w's, far more than any summary may keep, so a pasted page shows up as a long run of
    // 'w'.
    const std::string body = std::string(500, 'w');
    const std::string page =
        "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body>" + body + "</body></html>\n";
    // A page whose first line is short is summed up by that whole line.
    const std::string pageSays = R"((rate limit or server issue): a page beginning "<!DOCTYPE html>")";
    // The address is the one to use, or none to use the local hub with `listing` as its listing
    // answer. hubNamed is how the text must name the hub; empty stands for the local hub's own
    // address.
    const struct {
        const char* name;
        std::optional<std::string> address;  // none: the local hub, answering the listing with `listing`
        std::optional<fakehub::Answer> listing;
        std::string says;
        std::string hubNamed;
    } cases[] = {
        {"no hub at the address", closedPort, std::nullopt, "Could not connect to the server.", closedPort},
        {"an empty address", "", std::nullopt, "unsupported URL", "an empty address"},
        {"a port out of range", "http://127.0.0.1:70000", std::nullopt, "unsupported URL", "http://127.0.0.1:70000"},
        {"a web server's page", std::nullopt,
         fakehub::Answer::withStatus(200, {{"Content-Type", "text/html; charset=utf-8"}}, page), pageSays, ""},
        {"a web server's missing page", std::nullopt,
         fakehub::Answer::withStatus(404, {{"Content-Type", "text/html"}}, page), pageSays, ""},
        {"a page on one long line", std::nullopt,
         fakehub::Answer::withStatus(200, {{"Content-Type", "text/html"}}, "<html><body>" + body + "</body></html>"),
         R"(a page beginning "<html><body>)" + std::string(48, 'w') + "\u2026\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch.path() / "support");
        hub->reset();
        repositories->publish(*hub);
        // Cases without an address go to the local hub, whose listing answer is then replaced by
        // the case's page.
        const std::string asked = c.address.value_or(hub->baseURL());
        sonaric::ModelRegistry::setBaseURL(asked);
        if (c.listing) hub->setStandingAnswer(tree, *c.listing);
        try {
            downloadModels(models(), nullptr);
            ADD_FAILURE() << "the install succeeded";
        } catch (...) {
            const std::string cause = failureCause(std::current_exception());
            EXPECT_NE(cause.find(c.says), std::string::npos) << cause;
            // An empty hubNamed means the failure must name the local hub's address.
            const std::string hubNamed = c.hubNamed.empty() ? hub->baseURL() : c.hubNamed;
            EXPECT_TRUE(cause.ends_with(" (the model hub asked: " + hubNamed + ")")) << cause;
            // A run of 49 'w's is more than the 48 the longest summary keeps, so finding one means
            // the body was pasted.
            EXPECT_EQ(cause.find(std::string(49, 'w')), std::string::npos) << "the page is pasted: " << cause;
            EXPECT_EQ(cause.find("</body>"), std::string::npos) << "the page is pasted: " << cause;
        }
        // Every case is a failed first install, so the folders it made must be gone.
        EXPECT_FALSE(fs::exists(scratch.path() / "support"));
    }
    sonaric::ModelRegistry::setBaseURL(hub->baseURL());
}

// While it lives, no file of this process can grow past zero bytes: every write of content fails
// (EFBIG), for root too, which permission bits would not stop. Lock files and folders can still be
// made, as in a folder whose files are all there and read-only.
class NoFileContentWrites {
public:
    // The current limit is saved before it is lowered, so the destructor can restore it. SIGXFSZ
    // is ignored, because its default action ends the process when a write passes the limit;
    // ignored, the write fails with EFBIG instead.
    NoFileContentWrites() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is set to zero. The hard limit stays as it was, so the destructor
        // can raise the soft limit again.
        struct rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // Restores the file-size limit first, then the signal handler, which undoes the constructor in
    // reverse order.
    ~NoFileContentWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // Copying is disabled so that exactly one object restores the saved limit and handler.
    NoFileContentWrites(const NoFileContentWrites&) = delete;
    NoFileContentWrites& operator=(const NoFileContentWrites&) = delete;

private:
    // The limits that were in force before this object lowered them.
    struct rlimit saved_ {};
    // The SIGXFSZ handler that was installed before, returned to the process on destruction.
    sighandler_t previous_ = SIG_DFL;
};

// A complete install where nothing can be written: asking for it again succeeds, since nothing
// needs writing; the marker is written only when it is missing or says something else.
TEST_F(ModelDownload, ACompleteInstallWhereNothingCanBeWrittenIsInstalledAgainWithoutAWrite) {
    downloadModels(models(), nullptr);
    const fs::path marker = models() / installMarkerName;
    // The marker's inode before the writes are blocked. The same inode afterwards shows the marker
    // file was not replaced by another.
    struct stat before {};
    ASSERT_EQ(::stat(marker.c_str(), &before), 0);
    {
        NoFileContentWrites unwritable;
        // The marker already has the right content, so nothing needs writing and the call succeeds
        // under the zero limit.
        EXPECT_NO_THROW(writeInstallMarker(models()));
        std::vector<double> values;
        EXPECT_NO_THROW(downloadModels(models(), [&](double value) { values.push_back(value); }));
        // The progress must be non-empty and end at 1.0, as in a successful install.
        EXPECT_FALSE(values.empty() || values.back() != 1.0) << "the install ends as a success does";
    }
    struct stat after {};
    ASSERT_EQ(::stat(marker.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the marker was not replaced";
    EXPECT_TRUE(installed(models()));

    // The condition is real: a marker that says something else needs a write, which fails there.
    for (const std::string stale : {"", "v1-zarin-community", "v1-zarin-community1\n", "v0-zarin-community1"}) {
        SCOPED_TRACE("marker \"" + stale + "\"");
        platform::FileIO::writeFile(marker, stale);
        {
            NoFileContentWrites unwritable;
            // Under the zero limit the needed write fails, and the failure surfaces as a
            // PlatformError.
            EXPECT_THROW(writeInstallMarker(models()), platform::PlatformError);
        }
        // Once the limit is lifted, the same call replaces the stale text with the exact marker
        // content.
        writeInstallMarker(models());
        EXPECT_EQ(platform::FileIO::readRegularFile(marker, 4096), installMarkerContent);
    }
}

// Writes the first bytes a transfer receives, then fails as a full disk does.
long noRoomLeft(int descriptor, const void* bytes, unsigned long count) {
    // Each write is capped at 64 bytes, so a transfer needs several calls to this writer.
    if (count > 64) count = 64;
    // The call counter is static, so it carries over from one install to the next and from one
    // case to the next.
    static std::atomic<int> calls{0};
    // Calls numbered 0, 2, 4, and so on write up to 64 bytes; odd calls and negative descriptors
    // fail with ENOSPC. A transfer therefore receives some bytes and then reports a full disk.
    if (descriptor >= 0 && calls++ % 2 == 0) return ::write(descriptor, bytes, count);
    errno = ENOSPC;
    return -1;
}

// A file on disk that disagrees with the listing and cannot be replaced fails the install, naming
// the file and why; it stays as it was, nothing of the attempt is left beside it, and an install
// once the cause is gone heals it. A lock path that is not a file fails it too: the check cannot be
// made safely.
TEST_F(ModelDownload, ARepairThatCannotBeMadeFailsTheInstallNamingTheFileAndWhy) {
    downloadModels(models(), nullptr);
    const std::string path = "Encoder.mlmodelc/weights/weight.bin";
    const fs::path weights = recognizerFolder(models()) / path;
    const std::string published = repositories->recognizer.file(path)->content;
    // The lock file sits beside the models, in the models folder. The last three cases put
    // something other than a file at this path.
    const fs::path lock = models() / ".parakeet-zarin.sonaric-lock";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string says;
    };
    // Three repairs that cannot finish, each with a different reason, and three lock paths of the
    // wrong kind. Each case has the text its failure must contain.
    const std::vector<Case> cases{
        {"the hub's copy disagrees with its listing",
         [&] {
             // The hub serves other bytes than its listing's SHA-256 describes for this file only,
             // so every copy it sends fails the check.
             hub->setStandingAnswer(recognizerFilePath(path),
                                    fakehub::Answer::withStatus(200, {{"Content-Type", "application/octet-stream"}},
                                                                otherBytes(published)));
         },
         weights.string() + " disagrees with the hub's listing and could not be replaced: the hub's copy disagrees "
                            "with the hub's own listing"},
        {"the hub drops every transfer",
         [&] { hub->setStandingAnswer(recognizerFilePath(path), fakehub::Answer::dropAfter(16)); },
         weights.string() + " disagrees with the hub's listing and could not be replaced: the transfers of its copy "
                            "failed"},
        {"no space is left", [&] { sonaric::detail::setPartialFileWriter(noRoomLeft); },
         weights.string() + " disagrees with the hub's listing and could not be replaced: no space is left on the "
                            "disk for its copy"},
        {"the lock path is a folder", [&] { fs::create_directory(lock); },
         lock.string() + " is a folder, not a file: remove it and install again"},
        {"the lock path is a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         lock.string() + " is a FIFO, not a file: remove it and install again"},
        {"the lock path is a link", [&] { fs::create_symlink(weights, lock); },
         lock.string() + " is a symbolic link, not a file: remove it and install again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwriting in place keeps the size, so the offline status still says installed while
        // the listing check disagrees.
        overwriteInPlace(weights);
        // The damaged bytes are kept so that a failed repair can be shown to leave them untouched.
        const std::string damaged = contentOf(weights);
        ASSERT_TRUE(installed(models())) << "the offline status cannot tell";
        c.arrange();
        std::vector<double> values;
        try {
            downloadModels(models(), [&](double value) { values.push_back(value); });
            ADD_FAILURE() << "the install succeeded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
        // The writer is reset after the try, so the healing install below and the later cases
        // write normally.
        sonaric::detail::setPartialFileWriter(nullptr);
        // A failed install reports no 1.0, even if some of its phases did progress.
        EXPECT_TRUE(std::find(values.begin(), values.end(), 1.0) == values.end()) << "no completion was reported";
        EXPECT_EQ(contentOf(weights), damaged) << "the file stays as it was";
        // What a dropped transfer received is kept for the next try to resume; nothing else is.
        if (c.name != "the hub drops every transfer") EXPECT_FALSE(anyPartialFile(models()));
        EXPECT_TRUE(sonaric::ModelHub::offlineMode());

        // Restores the hub's normal answers and removes the lock path. For a link, fs::remove
        // takes only the link, so the weights it points to stay.
        hub->reset();
        repositories->publish(*hub);
        fs::remove(lock);
        downloadModels(models(), nullptr);
        // The heal puts the published bytes back, so the next case's overwrite changes them again.
        EXPECT_EQ(contentOf(weights), published);
    }
}

// Only a hub that cannot be reached at all lets an install asked for again end as installed, with
// what the files pass offline; the service's log says that their content was not checked. A hub
// that answers but will not list the repository fails it.
TEST_F(ModelDownload, AnUnreachableHubLeavesACompleteInstallInstalledAndTheLogSaysItsContentWasNotChecked) {
    downloadModels(models(), nullptr);
    std::string closedPort;
    {
        fakehub::FakeHub gone;
        closedPort = gone.baseURL();
    }
    // An address with no server stands for a hub that cannot be reached at all.
    sonaric::ModelRegistry::setBaseURL(closedPort);
    // Log records are collected only while this sink exists; the filter below keeps just the
    // service's own subsystem.
    platform::logging::CaptureSink log;
    EXPECT_NO_THROW(downloadModels(models(), nullptr));
    EXPECT_TRUE(installed(models()));
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        if (record.subsystem == "com.ostrel.HalvaneSpeech") lines.push_back(record.message);
    // The exact line must appear, naming both repositories and saying they were checked only for
    // presence and size.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Installed without checking the content of parakeet-zarin and speaker-diarization: the model "
                        "hub could not be reached, so their files were checked only for presence and size, not "
                        "against the hub's listing"),
              lines.end())
        << ::testing::PrintToString(lines);

    sonaric::ModelRegistry::setBaseURL(hub->baseURL());
    // The hub is reachable, but it answers the recogniser's listing with 404. That is a hub that
    // answers and refuses, so the install must fail rather than fall back to the offline check.
    hub->setStandingAnswer(
        "/api/models/" + repositories->recognizer.id() + "/tree/" + repositories->recognizer.revision(),
        fakehub::Answer::withStatus(404, {{"Content-Type", "application/json"}},
                                    "{\"error\":\"Repository not found\"}"));
    try {
        downloadModels(models(), nullptr);
        ADD_FAILURE() << "a hub that answers but will not list ends the install";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what())
                      .find("Could not check " + recognizerFolder(models()).string() + " against the hub: "),
                  std::string::npos)
            << error.what();
    }
}

// With the recogniser's revision marker lost and a listing that disagrees with a bundle's file, the
// install fails, but nothing the listing names is taken away first: the bundle stays whole and a
// transcription still finds its models.
TEST_F(ModelDownload, ALostRevisionMarkerNeverCostsTheFilesTheListingNames) {
    downloadModels(models(), nullptr);
    const fs::path decoder = recognizerFolder(models()) / "Decoder.mlmodelc";
    // A snapshot of every regular file in the decoder bundle, so that after the failure any file
    // deleted or changed shows up.
    std::map<fs::path, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(decoder))
        if (entry.is_regular_file()) before[entry.path()] = contentOf(entry.path());
    ASSERT_TRUE(before.contains(decoder / "weights/weight.bin"));
    // With the revision marker gone, the folder no longer proves its revision. The listing then
    // disagrees with the decoder's weights, even though the weights on disk are the published
    // ones.
    ASSERT_TRUE(fs::remove(recognizerFolder(models()) / sonaric::ModelHub::revisionMarkerName));
    publishWrongIdentifier("Decoder.mlmodelc/weights/weight.bin");

    // The served copy cannot match the changed identifier, so the repair cannot finish and the
    // call throws.
    EXPECT_ANY_THROW(downloadModels(models(), nullptr));
    for (const auto& [file, content] : before) EXPECT_EQ(contentOf(file), content) << file;
    // Despite the failure, the status and a real load both find the models.
    EXPECT_TRUE(installed(models()));
    ResidentRecognizer model([this] { return loadRecognizer(models()); }, cleanupRecognizer);
    EXPECT_NO_THROW(model.get());
    model.unload();
}

// Something other than a file at the marker's name is never written over: the install says what
// stands there and what to do.
TEST_F(ModelDownload, AMarkerThatIsNotAFileIsNamedAndLeftAsItIs) {
    downloadModels(models(), nullptr);
    const fs::path marker = models() / installMarkerName;
    // A file outside the models folder that a link can point at; its content must survive every
    // case.
    const fs::path elsewhere = scratch.path() / "elsewhere";
    std::ofstream(elsewhere) << "someone else's";
    const struct {
        const char* kind;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(marker); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { fs::create_symlink(scratch.path() / "nothing", marker); }},
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, marker); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Clears whatever the previous case left at the marker's path before making this case's
        // object there.
        fs::remove(marker);
        c.make();
        // The object kind is read from the case, so the text must say "a folder", "a FIFO" or "a
        // symbolic link" exactly.
        const std::string says = marker.string() + " is " + c.kind + ", not a file: remove it and install again";
        try {
            writeInstallMarker(models());
            ADD_FAILURE() << "the marker was written";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.errorDescription(), says);
        }
        try {
            downloadModels(models(), nullptr);
            ADD_FAILURE() << "the install succeeded";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), says);
        }
        // nonFileKind reports the same kind that the texts use, so it also shows the object still
        // stands unchanged.
        EXPECT_EQ(sonaric::ModelHub::nonFileKind(marker), std::optional<std::string_view>(c.kind));
        EXPECT_EQ(contentOf(elsewhere), "someone else's");
        fs::remove(marker);
    }
    // With the odd object gone, a plain install writes the marker and succeeds.
    downloadModels(models(), nullptr);
    EXPECT_TRUE(installed(models()));
}

// Status says installed only when a transcription would find its models: a repository folder whose
// revision marker is gone or says something else holds nothing the loaders take.
TEST_F(ModelDownload, StatusSaysInstalledOnlyWhenATranscriptionWouldFindItsModels) {
    downloadModels(models(), nullptr);
    // True when the recogniser loader accepts the folder as it is now. The loader's options are
    // held fixed, so only the folder's content decides the result.
    const auto recognizerLoads = [&] {
        try {
            sonaric::AsrModels::load(recognizerFolder(models()), std::nullopt, sonaric::AsrModelVersion::zarin,
                                     sonaric::ParakeetEncoderPrecision::int8, std::nullopt, nullptr);
            return true;
        } catch (...) {
            return false;
        }
    };
    const auto diarizerLoads = [&] {
        try {
            // The diarizer loader is given the models folder, not the diarizer folder, and finds
            // its own folder inside it.
            sonaric::OfflineDiarizerModels::load(models(), std::nullopt, nullptr);
            return true;
        } catch (...) {
            return false;
        }
    };
    // The baseline: all three agree that the fresh install is usable before any case damages it.
    ASSERT_TRUE(installed(models()));
    ASSERT_TRUE(recognizerLoads());
    ASSERT_TRUE(diarizerLoads());
    const struct {
        const char* name;
        fs::path folder;
        std::optional<std::string> marker;  // none: removed
        std::function<bool()> loads;
    } cases[] = {
        {"the recogniser's marker lost", recognizerFolder(models()), std::nullopt, recognizerLoads},
        {"the recogniser's marker naming another revision", recognizerFolder(models()), std::string(40, 'e') + "\n",
         recognizerLoads},
        {"the recogniser's marker not text", recognizerFolder(models()), std::string("\xff\xfe\n"), recognizerLoads},
        {"the diarizer's marker lost", diarizerFolder(models()), std::nullopt, diarizerLoads},
        {"the diarizer's marker naming another revision", diarizerFolder(models()), std::string(40, 'e'),
         diarizerLoads},
    };
    // Each case saves the marker's content, damages or removes it, and checks that both the loader
    // and the status reject the folder. It then restores the marker and checks that the status
    // accepts the folder again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path marker = c.folder / sonaric::ModelHub::revisionMarkerName;
        const std::string kept = contentOf(marker);
        if (c.marker)
            platform::FileIO::writeFile(marker, *c.marker);
        else
            fs::remove(marker);
        EXPECT_FALSE(c.loads()) << "the loader takes the folder as it is";
        EXPECT_FALSE(installed(models()));
        // Restoring writes the saved bytes back, which also recreates a marker that the case
        // removed.
        platform::FileIO::writeFile(marker, kept);
        EXPECT_TRUE(installed(models()));
    }
}

TEST_F(ModelDownload, AFailedDownloadLeavesNoMarkerAndOfflineModeOn) {
    hub->reset();
    // The diarizer's repository is missing from the hub, so its phase fails after the recogniser's
    // phase has finished.
    hub->addRepository(repositories->recognizer);  // the diarizer's repository is missing
    EXPECT_ANY_THROW(downloadModels(models(), nullptr));
    EXPECT_FALSE(fs::exists(models() / installMarkerName));
    EXPECT_TRUE(sonaric::ModelHub::offlineMode());
    // A failed install keeps the recogniser files it fetched; only the marker is withheld.
    EXPECT_TRUE(sonaric::AsrModels::modelsExist(recognizerFolder(models()), sonaric::AsrModelVersion::zarin))
        << "what was fetched stays for the next try";
}

TEST_F(ModelDownload, ACancelledDownloadFailsAndLeavesNoMarkerAndOfflineModeOn) {
    // The diarizer's first file is held until the task is cancelled: the cancellation falls between
    // the two repositories' downloads.
    const auto diarizerFiles = [&] {
        std::vector<std::string> paths;
        for (const auto& [path, file] : repositories->diarizer.files())
            paths.push_back(
                fakehub::FakeHub::resolvePath(repositories->diarizer.id(), path, repositories->diarizer.revision()));
        return paths;
    }();
    // Every diarizer file is held, so the first request of that phase blocks whichever file it
    // asks for.
    for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, fakehub::Answer::held());
    auto task = platform::Task<>::detached([&] { downloadModels(models(), nullptr); });
    // Waits up to 60 seconds for one held request. This confirms the recogniser's phase is over
    // and the diarizer's has begun before the cancel.
    ASSERT_TRUE(hub->waitForHeldRequests(1, 60s));
    task.cancel();
    // Clearing the standing answers before releasing the held requests lets any later request for
    // these files be answered normally instead of being held again.
    for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, std::nullopt);
    hub->releaseHeld(diarizerFiles.size());
    // The task was cancelled, so its result is an error even though the released requests can now
    // be answered.
    EXPECT_ANY_THROW(task.value());
    EXPECT_FALSE(fs::exists(models() / installMarkerName));
    EXPECT_TRUE(sonaric::ModelHub::offlineMode());
}

TEST_F(ModelDownload, RemovalDeletesTheModelsDirectoryAndNothingElse) {
    testing::installTinyModels(models());
    // A file beside the models folder, inside the same parent, checks that removal stops at the
    // models folder.
    const fs::path sibling = models().parent_path() / "notes.txt";
    std::ofstream(sibling) << "mine";
    removeModels(models());
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(fs::exists(sibling));

    // Removing a folder that is not there is not an error, so removal can be asked for more than
    // once.
    removeModels(models());  // nothing there: success

    // A link standing in place of the directory goes, what it points to stays.
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep";
    // A directory link now stands where the models folder was, pointing at a folder outside it
    // that holds a file.
    fs::create_directory_symlink(elsewhere, models());
    removeModels(models());
    // symlink_status looks at the link itself, so a link left pointing anywhere would still be
    // found here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models())));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

}  // namespace
}  // namespace halvane::speech
