/*
 * Tests how Resources picks its data folder: from an absolute environment override, from the
 * source tree for code run out of the build tree, and from install locations otherwise. Lookups by
 * relative path must stay inside the chosen folder. ScopedEnvironment is given either a value or
 * std::nullopt for one block, and ScratchFolder supplies a temporary folder. The last test drives
 * searchedFolders directly with made-up file and program paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Resources.hpp"

using namespace platform;
using foundation_test::ScopedEnvironment;
using foundation_test::ScratchFolder;

// find gives no value for a missing file and for any path that is empty, absolute or leaves the
// folder through '..'. path throws fileReadNoSuchFile for the missing file instead.
TEST(Resources, EnvironmentOverride) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "lexicon");
    FileIO::writeFile(folder / "lexicon" / "en.txt", "hello");
    ScopedEnvironment env("SONARIC_RESOURCES_DIR", folder.path().string());
    EXPECT_EQ(Resources::directory(), folder.path());
    EXPECT_EQ(Resources::find("lexicon/en.txt"), folder / "lexicon" / "en.txt");
    EXPECT_EQ(Resources::path("lexicon"), folder / "lexicon");
    EXPECT_FALSE(Resources::find("lexicon/fr.txt").has_value());
    for (const char* escaping : {"../etc/passwd", "lexicon/../../x", "/etc/passwd", ""})
        EXPECT_FALSE(Resources::find(escaping).has_value()) << escaping;
    try {
        Resources::path("lexicon/fr.txt");
        ADD_FAILURE() << "found a missing resource";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadNoSuchFile));
    }
}

// With the override cleared, this test program, built in the build tree, resolves to
// <source>/Resources. equivalent compares the files themselves, not how the paths are spelled.
TEST(Resources, BuildTreeProgramsUseTheSourceTree) {
    const char* source = SONARIC_TEST_SOURCE_DIR;
    {
        ScopedEnvironment env("SONARIC_RESOURCES_DIR", std::nullopt);
        EXPECT_TRUE(std::filesystem::equivalent(Resources::directory(), std::filesystem::path(source) / "Resources"));
        EXPECT_TRUE(Resources::find("README.md").has_value());
    }
    // A relative override is ignored rather than resolved against whatever the working folder is.
    ScopedEnvironment env("SONARIC_RESOURCES_DIR", "relative/folder");
    EXPECT_TRUE(std::filesystem::equivalent(Resources::directory(), std::filesystem::path(source) / "Resources"));
}

// An absolute override naming a missing folder throws rather than falling back, from directory and
// from find alike.
TEST(Resources, MissingOverrideFolderIsAnError) {
    ScopedEnvironment env("SONARIC_RESOURCES_DIR", "/nonexistent/sonaric-resources");
    EXPECT_THROW(Resources::directory(), PlatformError);
    EXPECT_THROW(Resources::find("x"), PlatformError);
}

namespace {

// weakly_canonical resolves symlinks and '..' in the existing part of the path, so each expected
// build path has one form however the build names it.
std::filesystem::path canonicalFolder(const char* folder) {
    return std::filesystem::weakly_canonical(folder);
}

// Where the lookup of code loaded from `object` in the program `executable` goes: the source tree alone
// from the build tree, the places of an install alone otherwise.
struct LoadedFrom {
    // A label printed when this row fails.
    std::string road;
    std::filesystem::path object;
    std::filesystem::path executable;
    // The folders searchedFolders must return, in this order.
    std::vector<std::filesystem::path> expected;
};

}  // namespace

// A row expects the source tree alone when the loaded code's file lies in the build tree, even
// when reached through a symlink. Install rows expect <prefix>/<datadir>/sonaric first, then the
// configured install folder. When the code's file is unknown, the lookup uses the program's prefix
// instead.
TEST(Resources, OnlyCodeRunningFromTheBuildTreeReadsTheSourceTree) {
    ScratchFolder scratch;
    const std::filesystem::path source = std::filesystem::path(SONARIC_TEST_SOURCE_DIR) / "Resources";
    const std::filesystem::path buildTree = canonicalFolder(SONARIC_TEST_BUILD_DIR);
    const std::filesystem::path buildLibrary = canonicalFolder(SONARIC_TEST_BUILD_LIBRARY_DIR);
    const std::filesystem::path configured(SONARIC_TEST_INSTALL_RESOURCES_DIR);
    // /proc/self/exe names this test program's real file, which works on Linux only.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    ASSERT_TRUE(std::filesystem::is_directory(buildLibrary)) << buildLibrary;
    // The link lets one row reach the build library through a path outside the build tree.
    std::filesystem::create_directory_symlink(buildLibrary, scratch / "linked-build");
    // An install of this configuration: <prefix>/<libdir>/libSonaric and <prefix>/<datadir>/sonaric.
    const auto library = [](const std::filesystem::path& prefix) {
        return prefix / SONARIC_TEST_INSTALL_LIBDIR / "libSonaric.so.0";
    };
    const auto installed = [](const std::filesystem::path& prefix) {
        return (prefix / SONARIC_TEST_INSTALL_DATADIR / "sonaric").lexically_normal();
    };
    const std::filesystem::path prefix = scratch / "prefix";
    // A staged install inside the build tree still counts as an install, not as the build.
    const std::filesystem::path staged = buildTree / "stage" / "usr";

    const std::vector<LoadedFrom> roads = {
        {"a program built here holding the layers", self, self, {source}},
        {"libSonaric where the build put it",
         buildLibrary / "libSonaric.so.0.1.0",
         prefix / "bin" / "program",
         {source}},
        {"libSonaric where the build put it, named through a link",
         scratch / "linked-build" / "libSonaric.so.0.1.0",
         self,
         {source}},
        {"an installed libSonaric", library(prefix), prefix / "bin" / "HalvaneSpeech", {installed(prefix), configured}},
        {"an installed libSonaric in a program built here", library(prefix), self, {installed(prefix), configured}},
        {"an install staged inside the build tree",
         library(staged),
         staged / "bin" / "HalvaneSpeech",
         {installed(staged), configured}},
        {"an installed program holding the layers",
         prefix / "bin" / "program",
         prefix / "bin" / "program",
         {prefix / "share" / "sonaric", configured}},
        {"code whose file is unknown", {}, prefix / "bin" / "program", {prefix / "share" / "sonaric", configured}},
    };
    for (const auto& road : roads) {
        const auto folders = Resources::searchedFolders(road.object, road.executable);
        EXPECT_EQ(folders, road.expected) << road.road;
    }
}
