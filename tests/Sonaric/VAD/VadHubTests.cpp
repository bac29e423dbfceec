// Loading both detectors through a local fake hub: into a caller's models folder and into the
// default models root, recovering from a broken cache, refusing to download while offline, and the
// FSMN detector's download with its "already present" shortcut.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/VAD/FsmnVadManager.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/VAD/VadTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so the fake hub serves exactly what was written to disk. It
// also lets a repaired model file be compared against the junk written over it.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below `root` as a hub file of the same relative path.
void addTree(fakehub::HubRepository& repository, const fs::path& root) {
    // Walks every depth below root and skips directories. generic_string gives forward-slash
    // paths, so hub file names match the layout on disk on any platform.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            repository.addFile(fs::relative(entry.path(), root).generic_string(), contents(entry.path()));
}

// XDG_DATA_HOME pointed at a folder for one scope.
class DataHome {
public:
    // The old value is read before setenv overwrites it. The destructor can then put it back.
    explicit DataHome(const fs::path& folder) : previous_(platform::ProcessInfo::environmentValue("XDG_DATA_HOME")) {
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    // Restores the saved value, or removes the variable if it had none, so later tests see the
    // original environment.
    ~DataHome() {
        if (previous_)
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

private:
    // Empty when XDG_DATA_HOME was unset at construction.
    std::optional<std::string> previous_;
};

// The hub, the staged bundles and both repositories are built once for the whole suite and shared.
// Each test gets its own models folder and log capture. Each test also gets a fresh route to the
// hub.
class VadHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        hub = new fakehub::FakeHub();
        staging = new sonaric::testing::TemporaryDirectory();
        // The bundles are written to disk first and then copied into hub repositories, so the hub
        // serves real model folders.
        vadtest::writeSileroBundle(staging->path() / "silero");
        vadtest::writeFsmnBundles(staging->path() / "fsmn");
        silero = new fakehub::HubRepository("Kestrow/silero-vad-coreml");
        addTree(*silero, staging->path() / "silero");
        silero->addFile("README.md", "# not needed", false);
        fsmn = new fakehub::HubRepository("Kestrow/fsmn-vad-coreml");
        addTree(*fsmn, staging->path() / "fsmn");
    }

    // reset empties the hub, so both repositories are added back for every test. After a reset,
    // requests also count from zero, which the second-detector check relies on.
    void SetUp() override {
        hub->reset();
        hub->addRepository(*silero);
        hub->addRepository(*fsmn);
        route = std::make_unique<tinydiarizer::HubRoute>(*hub);
    }
    // The route is dropped before the next test's SetUp creates a new one.
    void TearDown() override { route.reset(); }

    // rfind with position 0 succeeds only when start is a prefix of the message.
    bool logged(const std::string& category, const std::string& start) const {
        for (const auto& message : log.messages(category))
            if (message.rfind(start, 0) == 0) return true;
        return false;
    }

    // Only requests whose path contains "/resolve/" are counted as file downloads. Other hub
    // requests do not change the count.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub->requests())
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    static inline sonaric::testing::TemporaryDirectory* staging = nullptr;
    static inline fakehub::HubRepository* silero = nullptr;
    static inline fakehub::HubRepository* fsmn = nullptr;
    std::unique_ptr<tinydiarizer::HubRoute> route;
    sonaric::testing::TemporaryDirectory models;
    testsupport::LogCapture log;
};

const std::string sileroBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

TEST_F(VadHubTest, LoadsIntoTheCallersModelsFolder) {
    VadManager vad(VadConfig::defaultConfig(), models.path());
    EXPECT_TRUE(vad.isAvailable());
    // The caller's folder gets a Models/silero-vad subfolder holding the bundle.
    EXPECT_TRUE(fs::exists(models / "Models" / "silero-vad" / sileroBundle / "model.mil"));
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_TRUE(logged("VadManager", "VAD model loaded successfully"));
    EXPECT_TRUE(logged("VadManager", "VAD system initialized in "));
    const auto results = vad.process(vadtest::toneBursts(8192, {{4096, 8192}}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].probability(), 1.0f);

    // A second detector finds everything in place.
    hub->reset();
    hub->addRepository(*silero);
    VadManager again(VadConfig::defaultConfig(), models.path());
    // Every file is already on disk, so the second constructor downloads nothing.
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(VadHubTest, LoadsIntoTheDefaultModelsRoot) {
    DataHome home(models / "data");
    VadManager vad;
    EXPECT_TRUE(vad.isAvailable());
    // Without a folder argument, models go under $XDG_DATA_HOME/Sonaric/Models.
    EXPECT_TRUE(fs::exists(models / "data" / "Sonaric" / "Models" / "silero-vad" / sileroBundle));
}

TEST_F(VadHubTest, ABrokenCacheIsDeletedAndDownloadedOnce) {
    VadManager first(VadConfig::defaultConfig(), models.path());
    const fs::path program = models / "Models" / "silero-vad" / sileroBundle / "model.mil";
    // Corrupts the cached program so that loading it fails while the folder still looks complete.
    std::ofstream(program, std::ios::trunc) << "not a program";
    hub->reset();
    hub->addRepository(*silero);
    // Clearing the log means the "First load failed" message can only come from the second
    // constructor.
    log.clear();
    VadManager vad(VadConfig::defaultConfig(), models.path());
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_TRUE(logged("DownloadUtils", "First load failed: "));
    EXPECT_GT(fileRequests(), 0u);
    // The bad file was replaced by a fresh download.
    EXPECT_NE(contents(program), "not a program");
}

TEST_F(VadHubTest, OfflineWithoutModelsFails) {
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), models.path()), DownloadError);
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_FALSE(fs::exists(models / "Models" / "silero-vad" / sileroBundle));
}

TEST_F(VadHubTest, AMissingRepositoryFailsTheConstructor) {
    hub->reset();
    // After reset the hub holds no repositories, so the download cannot succeed.
    EXPECT_ANY_THROW(VadManager(VadConfig::defaultConfig(), models.path()));
}

TEST_F(VadHubTest, FsmnDownloadsOnceIntoTheModelsRoot) {
    DataHome home(models / "data");
    const auto manager = FsmnVadManager::load();
    const fs::path folder = models / "data" / "Sonaric" / "Models" / "fsmn-vad";
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_TRUE(logged("FsmnVadModels", "Downloading FSMN-VAD models from HuggingFace..."));
    EXPECT_TRUE(logged("FsmnVadModels", "Loaded FSMN-VAD models"));
    // Frames are 160 samples, so the tone from 16000 to 48000 covers frames 100 to 300. That gives
    // the same {790, 3130} segment as the frame-score test.
    EXPECT_EQ(manager->detect(vadtest::toneBursts(128000, {{16000, 48000}})),
              (std::vector<FsmnVadSegment>{{790, 3130}}));

    const std::size_t before = fileRequests();
    // The models from the first load are already in place, so download returns the folder without
    // requesting any files.
    EXPECT_EQ(FsmnVadModels::download(), folder);
    EXPECT_TRUE(logged("FsmnVadModels", "FSMN-VAD models already present at: " + folder.string()));
    EXPECT_EQ(fileRequests(), before);

    // Forced: the folder goes and everything comes again.
    std::ofstream(folder / "stray.txt") << "left over";
    // A forced download deletes the folder first, so the stray file disappears and fresh file
    // requests are made.
    EXPECT_EQ(FsmnVadModels::download(true), folder);
    EXPECT_GT(fileRequests(), before);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_NO_THROW(FsmnVadModels::downloadAndLoad());
}

}  // namespace
}  // namespace sonaric
