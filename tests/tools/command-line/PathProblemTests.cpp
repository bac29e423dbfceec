// What the tools say is wrong with a path they could not read or write: what stands there, a folder
// on the way that is missing or is a file, else what the system's error means; nothing where the
// platform's own text already says it all.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tools/PathProblem.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::tools::describePathError;
using halvane::tools::pathProblem;
using halvane::tools::PathUse;

class PathProblem : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(scratch_ / "folder");
        platform::FileIO::writeFile(scratch_ / "file", "x");
        ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
        fs::create_symlink(scratch_ / "file", scratch_ / "link-to-file");
        fs::create_symlink(scratch_ / "folder", scratch_ / "link-to-folder");
    }
    std::string at(const std::string& name) const { return (scratch_ / name).string(); }

    foundation_test::ScratchFolder scratch_;
};

TEST_F(PathProblem, SaysWhatIsWrongWithThePathForEachUse) {
    const struct {
        std::string path;
        PathUse use;
        int systemError;
        std::string reason;
    } cases[] = {
        // What stands in the file's place.
        {at("folder"), PathUse::read, EISDIR, "it is a folder, not a regular file"},
        {at("folder"), PathUse::write, EISDIR, "it is a folder, not a regular file"},
        {at("fifo"), PathUse::read, EINVAL, "it is a FIFO, not a regular file"},
        {"/dev/null", PathUse::read, EINVAL, "it is a device, not a regular file"},
        // A read follows links; an atomic write refuses them.
        {at("link-to-folder"), PathUse::read, EISDIR, "it is a folder, not a regular file"},
        {at("link-to-file"), PathUse::write, EEXIST, "it is a symbolic link, not a regular file"},
        {at("link-to-folder"), PathUse::write, EEXIST, "it is a symbolic link, not a regular file"},
        // What stands in a folder's place.
        {at("file"), PathUse::folder, ENOTDIR, "it is a file, not a folder"},
        {at("fifo"), PathUse::folder, ENOTDIR, "it is a FIFO, not a folder"},
        {at("link-to-folder"), PathUse::folder, 0, ""},
        // The folders on the way: the highest one missing is named, or a file standing for one.
        {at("no-such/x.npy"), PathUse::read, ENOENT, "no such folder: " + at("no-such")},
        {at("no-such/deeper/x.npy"), PathUse::read, ENOENT, "no such folder: " + at("no-such")},
        {at("no-such/deeper/x.png"), PathUse::write, ENOENT, "no such folder: " + at("no-such")},
        {at("file/x.png"), PathUse::write, ENOTDIR, at("file") + " is a file, not a folder"},
        {at("file/deeper/x.png"), PathUse::read, ENOTDIR, at("file") + " is a file, not a folder"},
        {at("file/outputs"), PathUse::folder, ENOTDIR, at("file") + " is a file, not a folder"},
        // A folder to be made makes the missing ones above it: they are nothing wrong.
        {at("no-such/deeper"), PathUse::folder, 0, ""},
        // Nothing to add to the platform's "no such file" or to a failure the path does not show.
        {at("missing.npy"), PathUse::read, ENOENT, ""},
        {at("file"), PathUse::read, 0, ""},
        // Else the system's error, in words.
        {at("file"), PathUse::read, EACCES, "permission denied"},
        {at("folder/x.png"), PathUse::write, EACCES, "permission denied"},
        {at("folder/x.png"), PathUse::write, EPERM, "permission denied"},
        {at("folder/x.png"), PathUse::write, EROFS, "the file system is read-only"},
        {at("folder/x.png"), PathUse::write, ENOSPC, "no space left on the device"},
        {at("folder/x.png"), PathUse::write, ENAMETOOLONG, "file name too long"},
        {at("folder"), PathUse::folder, EACCES, "permission denied"},
        // Every folder on the way is there, yet nothing can be made in it.
        {"/proc/x.png", PathUse::write, ENOENT, "the folder /proc takes no new files"},
        {"/proc", PathUse::folder, ENOENT, "the folder /proc takes no new files"},
        {"/proc/outputs/deeper", PathUse::folder, ENOENT, "the folder /proc takes no new files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " (use " + std::to_string(static_cast<int>(c.use)) + ", system error " +
                     std::to_string(c.systemError) + ")");
        EXPECT_EQ(pathProblem(c.path, c.use, c.systemError), c.reason);
    }
}

// A name without a folder is in the current one, which is there.
TEST_F(PathProblem, ANameWithoutAFolderIsInTheCurrentOne) {
    const fs::path before = fs::current_path();
    fs::current_path(scratch_.path());
    EXPECT_EQ(pathProblem("folder", PathUse::write, EISDIR), "it is a folder, not a regular file");
    EXPECT_EQ(pathProblem("missing.npy", PathUse::read, ENOENT), "");
    EXPECT_EQ(pathProblem("x.png", PathUse::write, ENOENT), "the folder . takes no new files");
    fs::current_path(before);
}

// The reason goes before the platform's text, which stays whole; with no reason, the text alone.
TEST_F(PathProblem, TheReasonStandsBesideThePlatformsText) {
    const auto folder = platform::PlatformError::fileWriting(EISDIR, at("folder"));
    EXPECT_EQ(describePathError(folder, at("folder"), PathUse::write),
              "it is a folder, not a regular file (" + folder.errorDescription() + ")");
    // The system's error is the one under the platform's.
    const auto denied = platform::PlatformError::fileWriting(EACCES, at("folder/x.png"));
    EXPECT_EQ(describePathError(denied, at("folder/x.png"), PathUse::write),
              "permission denied (" + denied.errorDescription() + ")");
    const auto missing = platform::PlatformError::fileReading(ENOENT, at("missing.npy"));
    EXPECT_EQ(describePathError(missing, at("missing.npy"), PathUse::read), missing.errorDescription());
    // An error with no system error under it adds nothing the path does not show.
    const platform::PlatformError bare(std::string(platform::ErrorDomain::cocoa),
                                       platform::CocoaErrorCode::fileWriteUnknown);
    EXPECT_EQ(describePathError(bare, at("folder/x.png"), PathUse::write), bare.errorDescription());
}

}  // namespace
