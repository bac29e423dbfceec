// Small file-system steps and the POSIX errors they report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"

using namespace platform;
using foundation_test::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Output errors are not checked, so callers must make sure the parent folder already exists.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `step`, which must throw a POSIX-domain PlatformError with `code` and `path`.
template <typename Step>
void expectPosixError(Step&& step, int code, const fs::path& path) {
    // A step that returns normally records a non-fatal failure; an exception of another type is
    // not caught here and fails the test from outside.
    try {
        step();
        ADD_FAILURE() << "no error for " << path;
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::posix);
        EXPECT_EQ(error.code(), code) << error.what();
        // The error's path must equal the expected path exactly as a string, so the reported path
        // has to be the one that was passed in, unchanged.
        EXPECT_EQ(error.filePath(), path.string());
    }
}

}  // namespace

// itemExists does not follow links. The dangling link counts even though its target "gone" does
// not, and a path running through a regular file gives false rather than an error.
TEST(FileManager, ItemExistsCountsDanglingLinksAndNothingElse) {
    ScratchFolder folder;
    writeText(folder / "file", "x");
    fs::create_directory(folder / "dir");
    fs::create_symlink(folder / "gone", folder / "dangling");
    EXPECT_TRUE(FileManager::itemExists(folder / "file"));
    EXPECT_TRUE(FileManager::itemExists(folder / "dir"));
    EXPECT_TRUE(FileManager::itemExists(folder / "dangling"));
    EXPECT_FALSE(FileManager::itemExists(folder / "gone"));
    EXPECT_FALSE(FileManager::itemExists(folder / "file" / "below"));
}

TEST(FileManager, CreatesDirectoriesWithOrWithoutIntermediates) {
    ScratchFolder folder;
    FileManager::createDirectory(folder / "a/b/c");
    EXPECT_TRUE(fs::is_directory(folder / "a/b/c"));
    FileManager::createDirectory(folder / "a/b/c");  // an existing directory is fine
    fs::create_directory_symlink(folder / "a", folder / "link");
    FileManager::createDirectory(folder / "link");  // so is a link to one

    FileManager::createDirectory(folder / "a/single", false);
    EXPECT_TRUE(fs::is_directory(folder / "a/single"));
    // Without intermediates, an existing directory is an EEXIST error and a missing parent gives
    // ENOENT; both errors name the requested path.
    expectPosixError([&] { FileManager::createDirectory(folder / "a/single", false); }, EEXIST, folder / "a/single");
    expectPosixError([&] { FileManager::createDirectory(folder / "x/y", false); }, ENOENT, folder / "x/y");

    // A file in the way is never taken for a directory.
    writeText(folder / "file", "x");
    // The file must survive both failed calls, as the last check confirms.
    expectPosixError([&] { FileManager::createDirectory(folder / "file"); }, ENOTDIR, folder / "file");
    EXPECT_THROW(FileManager::createDirectory(folder / "file/below"), PlatformError);
    EXPECT_TRUE(fs::is_regular_file(folder / "file"));
}

TEST(FileManager, RemovesItemsWithoutFollowingLinks) {
    ScratchFolder folder;
    fs::create_directories(folder / "tree/sub");
    writeText(folder / "tree/sub/f", "x");
    fs::create_directory(folder / "kept");
    writeText(folder / "kept/g", "y");
    fs::create_directory_symlink(folder / "kept", folder / "tree/link");
    fs::create_directory_symlink(folder / "kept", folder / "top-link");

    FileManager::removeItem(folder / "top-link");
    EXPECT_FALSE(FileManager::itemExists(folder / "top-link"));
    // tree holds a link to kept, and removal must delete the link itself rather than descend into
    // kept, so kept/g survives.
    FileManager::removeItem(folder / "tree");
    EXPECT_FALSE(FileManager::itemExists(folder / "tree"));
    EXPECT_TRUE(fs::is_regular_file(folder / "kept/g"));
    FileManager::removeItem(folder / "missing");  // nothing to remove is no failure

    // Mode 0500 leaves the folder readable and searchable but not writable, so its entry inner
    // cannot be unlinked and removal fails with EACCES. Mode 0700 is then restored so
    // ScratchFolder can clean up.
    if (::geteuid() != 0) {  // root removes anything
        fs::create_directories(folder / "locked/inner");
        ::chmod((folder / "locked").c_str(), 0500);
        expectPosixError([&] { FileManager::removeItem(folder / "locked"); }, EACCES, folder / "locked");
        ::chmod((folder / "locked").c_str(), 0700);
    }
}

TEST(FileManager, CreatesEmptyFilesReplacingNothing) {
    ScratchFolder folder;
    // Returns true only when it created the file. An existing file is left unchanged (still 7
    // bytes, the length of "content"), and a missing parent folder gives false, not an exception.
    EXPECT_TRUE(FileManager::createEmptyFile(folder / "new"));
    EXPECT_EQ(fs::file_size(folder / "new"), 0u);
    writeText(folder / "full", "content");
    EXPECT_FALSE(FileManager::createEmptyFile(folder / "full"));
    EXPECT_EQ(fs::file_size(folder / "full"), 7u);
    EXPECT_FALSE(FileManager::createEmptyFile(folder / "no-folder/new"));
}

TEST(FileManager, MovesItemsReplacingAFile) {
    ScratchFolder folder;
    writeText(folder / "from", "new");
    writeText(folder / "to", "old");
    // The move replaces the existing file at the destination.
    FileManager::moveItem(folder / "from", folder / "to");
    EXPECT_FALSE(FileManager::itemExists(folder / "from"));
    std::ifstream in(folder / "to");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

    // The error names the destination.
    expectPosixError([&] { FileManager::moveItem(folder / "missing", folder / "dest"); }, ENOENT, folder / "dest");
    fs::create_directories(folder / "busy/inner");
    // Moving a file onto a directory that holds an entry fails with EISDIR, again reported against
    // the destination.
    expectPosixError([&] { FileManager::moveItem(folder / "to", folder / "busy"); }, EISDIR, folder / "busy");
}

TEST(FileManager, AttributesOfItemsWithoutFollowingLinks) {
    ScratchFolder folder;
    // A missing item yields nullopt instead of an error; other failures, such as the EACCES below,
    // still throw.
    EXPECT_EQ(FileManager::attributesOfItemIfExists(folder / "none"), std::nullopt);
    writeText(folder / "f", "12345");
    auto attributes = FileManager::attributesOfItemIfExists(folder / "f");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->type, fs::file_type::regular);
    EXPECT_EQ(attributes->size, 5);

    // A path through a file names nothing.
    EXPECT_EQ(FileManager::attributesOfItemIfExists(folder / "f" / "below"), std::nullopt);
    fs::create_directory(folder / "d");
    EXPECT_EQ(FileManager::attributesOfItemIfExists(folder / "d")->type, fs::file_type::directory);
    fs::create_symlink(folder / "f", folder / "link");
    // The link is reported as a symlink, so attributes describe the link itself, not f.
    EXPECT_EQ(FileManager::attributesOfItemIfExists(folder / "link")->type, fs::file_type::symlink);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(FileManager::attributesOfItemIfExists(folder / "fifo")->type, fs::file_type::fifo);

    if (::geteuid() != 0) {
        fs::create_directory(folder / "closed");
        writeText(folder / "closed/x", "x");
        ::chmod((folder / "closed").c_str(), 0600);  // no search permission
        // Without search permission on its folder the child cannot be looked up, which is an
        // EACCES error rather than nullopt; root skips this because it bypasses the check.
        expectPosixError([&] { FileManager::attributesOfItemIfExists(folder / "closed/x"); }, EACCES,
                         folder / "closed/x");
        ::chmod((folder / "closed").c_str(), 0700);
    }
}
