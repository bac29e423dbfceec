/*
 * Checks where the model store lives and how its caches are cleared. defaultModelsRootDirectory
 * gives $XDG_DATA_HOME/Sonaric/Models, else $HOME/.local/share/Sonaric/Models, else
 * $TMPDIR/Sonaric/Models when HOME is unset, "/" or relative. ModelHub::clearCache deletes one
 * repository's folder under a given directory. ModelHub::clearAllCaches deletes the data-side
 * models root and the sonaric folder in both the XDG cache home and HOME/.cache, logging one info
 * message each time. Each test runs in the TemporaryHome fixture and reads log output through a
 * CaptureSink made before the call under test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Logging/UnifiedLog.hpp"
#include "ScopedEnvironment.hpp"
#include "Sonaric/Hub/Catalogue/ModelHubCache.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// A private temporary directory that stands in for the user's home; HOME, XDG_DATA_HOME and TMPDIR
// point into it for the test's duration, so nothing outside it can be touched.
class TemporaryHome : public ::testing::Test {
protected:
    // Members initialise in declaration order, so root_ exists before the three overrides build
    // their values from it; data_ removes XDG_DATA_HOME so the default root comes from HOME unless
    // a test sets it again.
    TemporaryHome()
        : root_(makeRoot()),
          home_("HOME", (root_ / "home").string()),
          data_("XDG_DATA_HOME", std::nullopt),
          tmp_("TMPDIR", (root_ / "tmp").string()) {
        // Only home and tmp are created; data and cache folders stay absent until a test touches
        // them, which lets the first test check that computing a root creates nothing.
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
    }
    ~TemporaryHome() override {
        // The error_code overload keeps the destructor from throwing; a removal that fails is
        // simply left behind.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static fs::path makeRoot() {
        std::string pattern = (fs::temp_directory_path() / "sonaric-catalogue-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in the buffer with a unique suffix and creates that
        // directory, so the returned string is a real, new path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        // The ofstream is a temporary, so the one-byte file is flushed and closed at the end of
        // this statement.
        std::ofstream(file) << "x";
    }

    fs::path home() const { return root_ / "home"; }
    // The root the code must pick when XDG_DATA_HOME is unset, as the fixture arranges.
    fs::path modelsRoot() const { return home() / ".local" / "share" / "Sonaric" / "Models"; }

    fs::path root_;
    ScopedEnvironment home_;
    ScopedEnvironment data_;
    ScopedEnvironment tmp_;
};

// Keeps only info-level records of one category, in capture order, so tests can compare exact
// message sequences.
std::vector<std::string> infoMessages(const platform::logging::CaptureSink& sink, const std::string& category) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records())
        if (record.category == category && record.type == platform::logging::LogType::info)
            messages.push_back(record.message);
    return messages;
}

}  // namespace

TEST_F(TemporaryHome, ModelsRootUnderApplicationSupport) {
    EXPECT_EQ(defaultModelsRootDirectory(), modelsRoot());
    ScopedEnvironment xdg("XDG_DATA_HOME", (root_ / "data").string());
    EXPECT_EQ(defaultModelsRootDirectory(), root_ / "data" / "Sonaric" / "Models");
    EXPECT_FALSE(fs::exists(root_ / "data")) << "the root is only computed";
}

TEST_F(TemporaryHome, ModelsRootFallsBackToTheTemporaryDirectory) {
    for (std::optional<std::string> home :
         {std::optional<std::string>(), std::optional<std::string>("/"), std::optional<std::string>("relative")}) {
        // For example HOME=relative must give root_/tmp/Sonaric/Models, the same as an unset HOME.
        ScopedEnvironment noHome("HOME", home);
        fs::path root = defaultModelsRootDirectory();
        EXPECT_EQ(root, root_ / "tmp" / "Sonaric" / "Models") << home.value_or("<unset>");
    }
}

TEST_F(TemporaryHome, ClearCacheRemovesOnlyTheRepositoryFolder) {
    fs::path models = root_ / "models";
    touch(models / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "model.mil");
    touch(models / "ls-eend" / "ami" / "100ms" / "ls_eend_ami_100ms.mlmodelc" / "model.mil");
    touch(models / "ls-eend" / "ch" / "x.bin");
    touch(models / "kokoro" / "G2PEncoder.mlmodelc" / "model.mil");

    // The sink is made before the first clear, so the emptiness check at the end covers all four
    // calls.
    platform::logging::CaptureSink sink;
    // Repo::vad's folder is silero-vad; clearing it must leave other families such as kokoro in
    // place.
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(models / "silero-vad"));
    EXPECT_TRUE(fs::exists(models / "kokoro" / "G2PEncoder.mlmodelc"));

    // A variant folder goes; its family folder and sibling variants stay.
    ModelHub::clearCache(Repo::lseendAmi, models);
    EXPECT_FALSE(fs::exists(models / "ls-eend" / "ami"));
    EXPECT_TRUE(fs::exists(models / "ls-eend" / "ch" / "x.bin"));

    // Never downloaded: nothing happens, nothing is logged.
    ModelHub::clearCache(Repo::chatterbox, models);
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_TRUE(fs::exists(models / "kokoro"));
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(TemporaryHome, ClearCacheFollowsNoLinkAndRefusesAnEmptyDirectory) {
    fs::path models = root_ / "models";
    fs::path outside = root_ / "outside";
    touch(outside / "keep.bin");
    fs::create_directories(models);
    // models/kokoro is a link to a directory outside the store; clearing removes the link itself
    // and leaves the target's files.
    fs::create_directory_symlink(outside, models / "kokoro");
    ModelHub::clearCache(Repo::kokoro, models);
    EXPECT_FALSE(fs::exists(models / "kokoro"));
    EXPECT_TRUE(fs::exists(outside / "keep.bin")) << "the link was followed";

    // With no directory the folder name alone would be taken relative to the working directory.
    fs::path cwd = fs::current_path();
    // The working directory is process-wide, so it is saved first and put back before the test
    // ends.
    fs::current_path(root_);
    touch(root_ / "kokoro" / "keep.bin");
    // An empty directory argument must do nothing, even though a kokoro folder sits in the working
    // directory.
    ModelHub::clearCache(Repo::kokoro, "");
    EXPECT_TRUE(fs::exists(root_ / "kokoro" / "keep.bin"));
    fs::current_path(cwd);
}

TEST_F(TemporaryHome, ClearAllCachesRemovesBothCachesAndLogs) {
    touch(modelsRoot() / "kokoro" / "G2PEncoder.mlmodelc" / "model.mil");
    touch(home() / ".cache" / "sonaric" / "Models" / "kokoro" / "x.bin");
    touch(home() / ".local" / "share" / "Sonaric" / "settings.json");
    touch(home() / ".cache" / "other" / "keep.bin");
    // The TMPDIR fallback root is not a cache of the current home and must survive.
    touch(root_ / "tmp" / "Sonaric" / "Models" / "keep.bin");

    platform::logging::CaptureSink sink;
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(modelsRoot()));
    EXPECT_FALSE(fs::exists(home() / ".cache" / "sonaric"));
    EXPECT_TRUE(fs::exists(home() / ".local" / "share" / "Sonaric" / "settings.json"));
    EXPECT_TRUE(fs::exists(home() / ".cache" / "other" / "keep.bin"));
    EXPECT_TRUE(fs::exists(root_ / "tmp" / "Sonaric" / "Models" / "keep.bin"));
    EXPECT_EQ(infoMessages(sink, "DownloadUtils"), std::vector<std::string>{"All model caches cleared"});

    // Nothing left to remove: it still logs.
    sink.clear();
    ModelHub::clearAllCaches();
    EXPECT_EQ(infoMessages(sink, "DownloadUtils"), std::vector<std::string>{"All model caches cleared"});
}

TEST_F(TemporaryHome, ClearAllCachesFollowsXdgDataHome) {
    // Only the root the variable names is cleared; the HOME-based root keeps its files.
    ScopedEnvironment xdg("XDG_DATA_HOME", (root_ / "data").string());
    touch(root_ / "data" / "Sonaric" / "Models" / "x.bin");
    touch(modelsRoot() / "keep.bin");
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(root_ / "data" / "Sonaric" / "Models"));
    EXPECT_TRUE(fs::exists(modelsRoot() / "keep.bin"));
}

TEST_F(TemporaryHome, ClearAllCachesWithoutAUsableHomeTouchesNothing) {
    touch(root_ / "tmp" / "Sonaric" / "Models" / "keep.bin");
    // HOME=/ leaves no usable home, so nothing is cleared, not even the TMPDIR fallback root, yet
    // the message is still logged.
    ScopedEnvironment noHome("HOME", "/");
    platform::logging::CaptureSink sink;
    ModelHub::clearAllCaches();
    EXPECT_TRUE(fs::exists(root_ / "tmp" / "Sonaric" / "Models" / "keep.bin"));
    EXPECT_EQ(infoMessages(sink, "DownloadUtils"), std::vector<std::string>{"All model caches cleared"});
}

TEST_F(TemporaryHome, ClearAllCachesFollowsXdgCacheHomeAndKeepsItsOtherFolders) {
    ScopedEnvironment xdg("XDG_CACHE_HOME", (root_ / "cache").string());
    touch(root_ / "cache" / "sonaric" / "Models" / "kokoro" / "x.bin");
    touch(root_ / "cache" / "other" / "keep.bin");
    touch(home() / ".cache" / "sonaric" / "Models" / "old.bin");
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(root_ / "cache" / "sonaric"));
    EXPECT_FALSE(fs::exists(home() / ".cache" / "sonaric")) << "the folder from before the variable is a cache too";
    EXPECT_TRUE(fs::exists(root_ / "cache" / "other" / "keep.bin"));
}
