/*
 * Tests the shared text-to-speech front-end types: the TTSError cases with their texts and
 * equality, the compute-unit preset spellings in both directions, the backend set and recommended
 * voice, the pass-through text normalizer, and how the cache folder is resolved and created. The
 * cache tests set HOME and XDG_CACHE_HOME through scoped environment guards, so every case puts
 * the variables back when it ends, and a scratch folder serves as the home.
 * TtsCacheDirectory::location() only resolves a path, ensure() also creates it,
 * defaultTtsModelsDirectory() makes and returns its Models folder, and
 * withoutEmptyFoldersOnFailure wraps work that may create folders under it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/NemoTextNormalizer.hpp"
#include "Sonaric/TTS/FrontEnd/TTSError.hpp"
#include "Sonaric/TTS/FrontEnd/TtsBackend.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/FrontEnd/TtsComputeUnitPreset.hpp"
#include "Sonaric/TTS/FrontEnd/TtsConstants.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

using foundation_test::ScopedEnvironment;

// Sets HOME for the object's lifetime through ScopedEnvironment; the tests pass std::nullopt where
// they mean HOME unset.
class ScopedHome : public ScopedEnvironment {
public:
    explicit ScopedHome(std::optional<std::string> value) : ScopedEnvironment("HOME", std::move(value)) {}
};

class CacheDirectoryTest : public ::testing::Test {
protected:
    foundation_test::ScratchFolder scratch_;
    // Initialised from scratch_, so scratch_ must stay declared above it: members are built in
    // declaration order, and reordering them would read the path of an unbuilt folder.
    const fs::path home_ = scratch_.path();
};

}  // namespace

// errorDescription() and what() give the same human text, while describing() quotes the argument
// and escapes inner quotes. For example, processingFailed("bad \"text\"") describes as
// processingFailed("bad \"text\"") with each inner quote preceded by a backslash.
TEST(TTSError, DescriptionsAndValueText) {
    struct Case {
        TTSError error;
        TTSError::Case c;
        const char* description;
        const char* describing;
    };
    const Case cases[] = {
        {TTSError::downloadFailed("HTTP 404"), TTSError::Case::downloadFailed, "Download failed: HTTP 404",
         "downloadFailed(\"HTTP 404\")"},
        {TTSError::corruptedModel("kokoro"), TTSError::Case::corruptedModel, "Model kokoro is corrupted",
         "corruptedModel(\"kokoro\")"},
        {TTSError::modelNotFound("x"), TTSError::Case::modelNotFound, "Model x not found", "modelNotFound(\"x\")"},
        {TTSError::processingFailed("bad \"text\""), TTSError::Case::processingFailed,
         "Processing failed: bad \"text\"", "processingFailed(\"bad \\\"text\\\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.c);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.describing(), c.describing);
    }
    // Equality needs both the same case and the same argument text.
    EXPECT_EQ(TTSError::modelNotFound("a"), TTSError::modelNotFound("a"));
    EXPECT_FALSE(TTSError::modelNotFound("a") == TTSError::corruptedModel("a"));
    EXPECT_FALSE(TTSError::modelNotFound("a") == TTSError::modelNotFound("b"));
}

// The table rows are in the order of ttsComputeUnitPresetAllCases, so index k checks both the
// enumeration order and each mapping. default_ and aneTailGpu map to no single MLComputeUnits
// value.
TEST(TtsComputeUnitPreset, RawAndCommandLineValues) {
    using P = TtsComputeUnitPreset;
    using U = coreml::MLComputeUnits;
    struct Case {
        P preset;
        const char* raw;
        const char* cli;
        std::optional<U> units;
    };
    const Case cases[] = {
        {P::default_, "default", "default", std::nullopt},
        {P::allAne, "allAne", "all-ane", U::cpuAndNeuralEngine},
        {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", U::cpuAndGPU},
        {P::cpuOnly, "cpuOnly", "cpu-only", U::cpuOnly},
        {P::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // ASSERT rather than EXPECT, so the indexed loop never reads past the end of the shorter
    // sequence.
    ASSERT_EQ(ttsComputeUnitPresetAllCases.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(ttsComputeUnitPresetAllCases[k], c.preset);
        EXPECT_EQ(rawValue(c.preset), c.raw);
        EXPECT_EQ(cliValue(c.preset), c.cli);
        EXPECT_EQ(uniformUnits(c.preset), c.units);
        EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
        EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.cli), c.preset);
    }
    // Raw lookup is exact: the command-line spelling, a changed letter case and an empty string
    // all give nullopt.
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("AllAne"), std::nullopt);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(""), std::nullopt);
}

// Command-line lookup lower-cases its input and accepts aliases ("ANE", "neural-engine", "gpu",
// "cpu", "M5"). Surrounding spaces are kept and so fail, and an underscore spelling or a bare
// "all" matches nothing.
TEST(TtsComputeUnitPreset, CommandLineSpellingsAreLowerCasedNotTrimmed) {
    using P = TtsComputeUnitPreset;
    struct Case {
        const char* text;
        std::optional<P> preset;
    };
    const Case cases[] = {
        {"ANE", P::allAne},         {"neural-engine", P::allAne}, {"Neural-Engine", P::allAne},
        {"gpu", P::cpuAndGpu},      {"CpuAndGpu", P::cpuAndGpu},  {"cpu", P::cpuOnly},
        {"cpuonly", P::cpuOnly},    {"M5", P::aneTailGpu},        {"aneTailGpu", P::aneTailGpu},
        {"DEFAULT", P::default_},   {" cpu", std::nullopt},       {"cpu ", std::nullopt},
        {"cpu_only", std::nullopt}, {"", std::nullopt},           {"all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.text), c.preset) << c.text;
}

// The ten enumerators land in a hash set, and a size of 10 shows that no two compare equal.
TEST(TtsBackendAndConstants, Values) {
    const std::unordered_set<TtsBackend> backends{
        TtsBackend::pocketTts,        TtsBackend::kokoroAne, TtsBackend::styletts2, TtsBackend::supertonic3,
        TtsBackend::luxtts,           TtsBackend::neuTts,    TtsBackend::prosel,    TtsBackend::chatterbox,
        TtsBackend::chatterboxTindel, TtsBackend::ferrady};
    EXPECT_EQ(backends.size(), 10u);
    EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
}

TEST(NemoTextNormalizer, PassesTextThroughAndMatchesCodesExactly) {
    using NemoTextNormalizer::Language;
    // No normalizer is available, so normalize returns its input unchanged for every language.
    EXPECT_FALSE(NemoTextNormalizer::isAvailable());
    for (auto language : NemoTextNormalizer::languageAllCases)
        EXPECT_EQ(NemoTextNormalizer::normalize("12 apples", language), "12 apples");
    const std::pair<const char*, Language> codes[] = {
        {"en", Language::english}, {"zh", Language::mandarin}, {"ja", Language::japanese}, {"fr", Language::french},
        {"es", Language::spanish}, {"de", Language::german},   {"hi", Language::hindi}};
    for (const auto& [code, language] : codes) {
        EXPECT_EQ(NemoTextNormalizer::rawValue(language), code);
        EXPECT_EQ(NemoTextNormalizer::languageFromRawValue(code), language);
    }
    // Language codes match only exactly: upper case and region suffixes give nullopt.
    EXPECT_EQ(NemoTextNormalizer::languageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(NemoTextNormalizer::languageFromRawValue("en-US"), std::nullopt);
}

TEST_F(CacheDirectoryTest, FollowsTheUserCacheFolderWithItsStandardFallback) {
    ScopedHome home(home_.string());
    // XDG_CACHE_HOME counts only when it is an absolute path; else the folder is <home>/.cache.
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, home_ / ".cache" / "sonaric"},
        {"", home_ / ".cache" / "sonaric"},
        {"relative/cache", home_ / ".cache" / "sonaric"},
        {(home_ / "xdg").string(), home_ / "xdg" / "sonaric"},
        {(home_ / "xdg" / "").string(), home_ / "xdg" / "sonaric"},
        {(home_ / ".cache").string(), home_ / ".cache" / "sonaric"},
    };
    for (const auto& c : cases) {
        // Scoped per iteration, so each case starts from its own XDG value and restores the
        // previous one afterwards.
        ScopedEnvironment xdg("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(TtsCacheDirectory::location(), c.expected) << c.xdg.value_or("<unset>");
        EXPECT_FALSE(fs::exists(c.expected)) << "location() creates nothing";
        const fs::path cache = TtsCacheDirectory::ensure();
        EXPECT_EQ(cache, c.expected);
        EXPECT_TRUE(fs::is_directory(cache));
        // A second call finds it and creates nothing more.
        fs::create_directories(cache / "Models" / "kokoro");
        EXPECT_EQ(TtsCacheDirectory::ensure(), cache);
        EXPECT_TRUE(fs::is_directory(cache / "Models" / "kokoro"));
        EXPECT_EQ(defaultTtsModelsDirectory(), cache / "Models");
        // Removing the cache matters: the next case checks that location() finds nothing on disk,
        // and a leftover folder would also be read as holding models.
        fs::remove_all(cache);
    }
}

TEST_F(CacheDirectoryTest, AnUnusableHomeIsAnErrorUnlessTheCacheVariableNamesTheFolder) {
    // Unset, empty, relative and root HOME values are all unusable.
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("relative"), std::optional<std::string>("/")}) {
        ScopedHome home(bad);
        {
            ScopedEnvironment xdg("XDG_CACHE_HOME", std::nullopt);
            EXPECT_THROW(TtsCacheDirectory::location(), platform::PlatformError) << bad.value_or("<unset>");
            EXPECT_THROW(TtsCacheDirectory::ensure(), platform::PlatformError) << bad.value_or("<unset>");
        }
        // With an absolute cache variable, HOME is never consulted, so even a bad one resolves.
        ScopedEnvironment xdg("XDG_CACHE_HOME", (home_ / "xdg").string());
        EXPECT_EQ(TtsCacheDirectory::location(), home_ / "xdg" / "sonaric") << bad.value_or("<unset>");
    }
}

TEST_F(CacheDirectoryTest, ModelsDownloadedUnderHomeBeforeTheVariableStayInUseUntilMoved) {
    ScopedHome home(home_.string());
    // A Models folder under the old home location pins the cache there even with XDG_CACHE_HOME
    // set, and ensure() does not create the XDG folder.
    fs::create_directories(home_ / ".cache" / "sonaric" / "Models" / "kokoro-82m-coreml");
    ScopedEnvironment xdg("XDG_CACHE_HOME", (home_ / "xdg").string());
    EXPECT_EQ(TtsCacheDirectory::ensure(), home_ / ".cache" / "sonaric");
    EXPECT_FALSE(fs::exists(home_ / "xdg"));

    // Once the folder is in the new place (moved, or made there), the variable counts.
    fs::create_directories(home_ / "xdg");
    fs::rename(home_ / ".cache" / "sonaric", home_ / "xdg" / "sonaric");
    EXPECT_EQ(TtsCacheDirectory::ensure(), home_ / "xdg" / "sonaric");
    fs::create_directories(home_ / ".cache" / "sonaric");
    EXPECT_EQ(TtsCacheDirectory::ensure(), home_ / "xdg" / "sonaric");
}

TEST_F(CacheDirectoryTest, AnOldFolderWithoutSynthesisModelsDoesNotHoldTheVariableBack) {
    ScopedHome home(home_.string());
    ScopedEnvironment xdg("XDG_CACHE_HOME", (home_ / "xdg").string());
    // What other caches leave in the old folder (the compute layouts, an empty folder, a stray file
    // named like the models folder) is no synthesis download: the variable counts.
    const fs::path old = home_ / ".cache" / "sonaric";
    // Only a directory named Models in the old folder holds the variable back. Another cache's
    // subfolder, or a plain file called Models, does not.
    fs::create_directories(old / "coreml-layouts");
    EXPECT_EQ(TtsCacheDirectory::location(), home_ / "xdg" / "sonaric");
    std::ofstream(old / "Models") << "not a folder";
    EXPECT_EQ(TtsCacheDirectory::location(), home_ / "xdg" / "sonaric");
    fs::remove(old / "Models");
    // The models folder is created under the XDG location, and nothing is made in the old one.
    EXPECT_EQ(defaultTtsModelsDirectory(), home_ / "xdg" / "sonaric" / "Models");
    EXPECT_FALSE(fs::exists(old / "Models")) << "nothing is made in the old folder";

    // Old synthesis models do hold it, as long as the new folder is not there yet.
    fs::remove_all(home_ / "xdg");
    fs::create_directories(old / "Models");
    EXPECT_EQ(TtsCacheDirectory::location(), old);
}

TEST_F(CacheDirectoryTest, AFailedFirstPreparationLeavesNoEmptyFolderMadeForIt) {
    ScopedHome home(home_.string());
    // Unset here, so the cache resolves to home/.cache/sonaric.
    ScopedEnvironment xdg("XDG_CACHE_HOME", std::nullopt);
    const fs::path cache = home_ / ".cache" / "sonaric";
    // Wraps a step so that it runs first and then throws runtime_error("offline"), simulating work
    // that fails partway.
    const auto failing = [](const std::function<void()>& before) {
        return [before] {
            before();
            throw std::runtime_error("offline");
        };
    };
    struct Case {
        const char* name;
        bool existedBefore;
        std::function<void()> work;
        bool throws;
        bool cacheRemains;
    };
    // If the work throws, folders created during it that end up empty are removed and the
    // exception passes through. A kept file, a folder present beforehand, or success leaves the
    // cache in place.
    const Case cases[] = {
        {"failure after making the models folders", false,
         failing([] { fs::create_directories(defaultTtsModelsDirectory() / "kokoro-82m-coreml" / "ANE"); }), true,
         false},
        {"failure after a file was kept", false,
         failing([] { std::ofstream(defaultTtsModelsDirectory() / "kept.bin") << "x"; }), true, true},
        {"failure in a folder that was there before", true, failing([] { (void)defaultTtsModelsDirectory(); }), true,
         true},
        {"success", false, [] { (void)defaultTtsModelsDirectory(); }, false, true},
    };
    for (const auto& c : cases) {
        // Each case starts without the cache; existedBefore then recreates it empty.
        fs::remove_all(cache);
        if (c.existedBefore) fs::create_directories(cache);
        if (c.throws)
            EXPECT_THROW(TtsCacheDirectory::withoutEmptyFoldersOnFailure(c.work), std::runtime_error) << c.name;
        else
            EXPECT_NO_THROW(TtsCacheDirectory::withoutEmptyFoldersOnFailure(c.work)) << c.name;
        EXPECT_EQ(fs::exists(cache), c.cacheRemains) << c.name;
    }
    // A synthesis cache folder that was there before its models folder (other caches live in it): the
    // models folder the failed work made goes, the cache folder and what it held stay.
    fs::remove_all(cache);
    // The cache folder predates the work, so only the emptied Models tree created by the failed
    // work is removed, while layouts stays.
    fs::create_directories(cache / "layouts");
    EXPECT_THROW(TtsCacheDirectory::withoutEmptyFoldersOnFailure(cases[0].work), std::runtime_error);
    EXPECT_FALSE(fs::exists(cache / "Models"));
    EXPECT_TRUE(fs::is_directory(cache / "layouts"));
    // A cache folder that existed before keeps everything but the synthesis folder's empty folders.
    fs::remove_all(home_ / ".cache");
    // home/.cache exists but sonaric does not, so the whole sonaric tree made by the work goes and
    // the sibling folder stays.
    fs::create_directories(home_ / ".cache" / "other");
    EXPECT_THROW(TtsCacheDirectory::withoutEmptyFoldersOnFailure(cases[0].work), std::runtime_error);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::is_directory(home_ / ".cache" / "other"));
}

TEST_F(CacheDirectoryTest, ModelsDirectoryIsCreatedWithItsParents) {
    ScopedHome home(home_.string());
    // Creates the cache folder and its parents in one call.
    const fs::path models = defaultTtsModelsDirectory();
    EXPECT_EQ(models, home_ / ".cache" / "sonaric" / "Models");
    EXPECT_TRUE(fs::is_directory(models));
}

TEST_F(CacheDirectoryTest, AnythingAtThePathCountsAsPresent) {
    ScopedHome home(home_.string());
    fs::create_directories(home_ / ".cache");
    { std::ofstream(home_ / ".cache" / "sonaric") << "not a folder"; }
    EXPECT_EQ(TtsCacheDirectory::ensure(), home_ / ".cache" / "sonaric");
    EXPECT_TRUE(fs::is_regular_file(home_ / ".cache" / "sonaric"));
    // The models folder cannot be made below a file: the file system's error comes through.
    EXPECT_THROW(defaultTtsModelsDirectory(), platform::PlatformError);
}

TEST_F(CacheDirectoryTest, BadHomeOrBlockedPathFails) {
    {
        ScopedHome home(std::nullopt);
        EXPECT_THROW(TtsCacheDirectory::ensure(), platform::PlatformError);
    }
    {
        ScopedHome home(std::string("relative/home"));
        EXPECT_THROW(TtsCacheDirectory::ensure(), platform::PlatformError);
    }
    {
        ScopedHome home(std::string("/"));
        // A root HOME is rejected by path resolution before any folder is made.
        EXPECT_THROW(defaultTtsModelsDirectory(), platform::PlatformError);
    }
    {
        // A file where a parent folder belongs: creating the folder fails with the file system's error.
        ScopedHome home(home_.string());
        { std::ofstream(home_ / ".cache") << "a file"; }
        EXPECT_THROW(TtsCacheDirectory::ensure(), platform::PlatformError);
        EXPECT_TRUE(fs::is_regular_file(home_ / ".cache"));
    }
}

TEST_F(CacheDirectoryTest, ConcurrentCallersAllSucceed) {
    ScopedHome home(home_.string());
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    // Eight threads race to create the same folders. Each writes only its own failures slot, so
    // the vector is never written concurrently at one index, and it is read only after every join.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            try {
                defaultTtsModelsDirectory();
            } catch (...) {
                failures[t] = 1;
            }
        });
    for (auto& thread : threads) thread.join();
    for (int failed : failures) EXPECT_EQ(failed, 0);
    EXPECT_TRUE(fs::is_directory(home_ / ".cache" / "sonaric" / "Models"));
}
