#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Resources.hpp"

using namespace platform;
using foundation_test::ScopedEnvironment;
using foundation_test::ScratchFolder;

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

TEST(Resources, BuildTreeProgramsUseTheSourceTree) {
    const char* source = std::getenv("SONARIC_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    {
        ScopedEnvironment env("SONARIC_RESOURCES_DIR", std::nullopt);
        EXPECT_TRUE(std::filesystem::equivalent(Resources::directory(), std::filesystem::path(source) / "Resources"));
        EXPECT_TRUE(Resources::find("README.md").has_value());
    }
    // A relative override is ignored rather than resolved against whatever the working folder is.
    ScopedEnvironment env("SONARIC_RESOURCES_DIR", "relative/folder");
    EXPECT_TRUE(std::filesystem::equivalent(Resources::directory(), std::filesystem::path(source) / "Resources"));
}

TEST(Resources, MissingOverrideFolderIsAnError) {
    ScopedEnvironment env("SONARIC_RESOURCES_DIR", "/nonexistent/sonaric-resources");
    EXPECT_THROW(Resources::directory(), PlatformError);
    EXPECT_THROW(Resources::find("x"), PlatformError);
}
