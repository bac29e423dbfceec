// Temporary files and folders owned by a lock: what a killed process left is swept, what a live one
// holds never is, and nothing but what a maker makes is touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/LockedTemporary.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

using namespace platform;
using foundation_test::ScratchFolder;

namespace {

namespace fs = std::filesystem;
using Kind = LockedTemporary::Kind;

// Another process holding the lock on `path`, as the maker's process does, until it is killed. The
// child makes only system calls: it is forked from a process that may have threads.
class LockingProcess {
public:
    explicit LockingProcess(const fs::path& path) {
        const char* name = path.c_str();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = testsupport::startProcess([&] {
            ::close(ready[0]);
            const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const char answer = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            for (;;) ::pause();
        });
        ::close(ready[1]);
        char answer = '0';
        while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        locked_ = pid_ > 0 && answer == '1';
    }
    ~LockingProcess() { kill(); }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;

    bool locked() const { return locked_; }
    // As the out-of-memory killer ends a process: nothing of it runs again.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

struct Maker {
    const char* what;
    Kind kind;
    const char* suffix;
};
const Maker makers[] = {{"files", Kind::file, ".raw"}, {"folders", Kind::folder, ""}};

LockedTemporary::Abandoned sweptOf(const Maker& maker) {
    LockedTemporary::Abandoned what;
    what.kind = maker.kind;
    what.prefixes = {"work-", "other-work-"};
    what.suffix = maker.suffix;
    if (maker.kind == Kind::folder) what.contents = {"samples.raw", "notes.txt"};
    return what;
}

void writeNote(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// What a maker left behind once its process is gone: made as it makes it, with what it puts there.
fs::path leftBehind(const Maker& maker, const fs::path& directory, const std::string& prefix = "work-") {
    fs::path path;
    {
        const auto made = LockedTemporary::make(maker.kind, directory, prefix, maker.suffix);
        path = made.path();
    }
    if (maker.kind == Kind::folder) writeNote(path / "samples.raw", "samples");
    return path;
}

TEST(LockedTemporary, ASweepRemovesWhatAKilledProcessLeftAndKeepsWhatALiveOneHolds) {
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.what);
        ScratchFolder folder;
        const auto killed = leftBehind(maker, folder.path());
        const auto otherPrefix = leftBehind(maker, folder.path(), "other-work-");
        const auto held = leftBehind(maker, folder.path());
        LockingProcess killedOwner(killed);
        LockingProcess otherOwner(otherPrefix);
        LockingProcess liveOwner(held);
        ASSERT_TRUE(killedOwner.locked() && otherOwner.locked() && liveOwner.locked());
        killedOwner.kill();
        otherOwner.kill();
        const auto live = LockedTemporary::make(maker.kind, folder.path(), "work-", maker.suffix);
        if (maker.kind == Kind::folder) writeNote(live.path() / "notes.txt", "notes");

        LockedTemporary::sweep(folder.path(), sweptOf(maker));
        EXPECT_FALSE(fs::exists(fs::symlink_status(killed))) << "left by a killed process";
        EXPECT_FALSE(fs::exists(fs::symlink_status(otherPrefix))) << "the second prefix";
        EXPECT_TRUE(fs::exists(held)) << "held by another live process";
        EXPECT_TRUE(fs::exists(live.path())) << "held by this process";
        if (maker.kind == Kind::folder) {
            EXPECT_TRUE(fs::exists(live.path() / "notes.txt"));
        }

        // Its owner ends: it is abandoned now, and the next sweep takes it.
        liveOwner.kill();
        LockedTemporary::sweep(folder.path(), sweptOf(maker));
        EXPECT_FALSE(fs::exists(held));
        EXPECT_TRUE(fs::exists(live.path()));
    }
}

// A folder whose users put what they like in it is taken whole by the sweep's remover, once it has
// passed the same rules; without one it would be kept for what it holds.
TEST(LockedTemporary, AFolderSweptWholeGoesWithWhatItsUsersPutThere) {
    const Maker folders{"folders", Kind::folder, ""};
    ScratchFolder folder;
    const auto killed = leftBehind(folders, folder.path());
    fs::create_directory(killed / "made-by-a-test");
    writeNote(killed / "made-by-a-test" / "anything.txt", "anything");
    const auto held = leftBehind(folders, folder.path());
    LockingProcess killedOwner(killed);
    LockingProcess liveOwner(held);
    ASSERT_TRUE(killedOwner.locked() && liveOwner.locked());
    killedOwner.kill();

    auto what = sweptOf(folders);
    LockedTemporary::sweep(folder.path(), what);
    EXPECT_TRUE(fs::exists(killed / "made-by-a-test" / "anything.txt")) << "kept for what it holds without a remover";

    std::vector<std::string> removed;
    what.removeWhole = [&](int, const std::string& name) {
        removed.push_back(name);
        fs::remove_all(folder.path() / name);
    };
    LockedTemporary::sweep(folder.path(), what);
    EXPECT_EQ(removed, std::vector<std::string>{killed.filename().string()}) << "only the abandoned one, once";
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
    EXPECT_TRUE(fs::exists(held)) << "held by a live process";
}

TEST(LockedTemporary, WhatIsMadeIsOwnerOnlyAndNamedByAnIdentifier) {
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.what);
        ScratchFolder folder;
        const mode_t old = ::umask(0277);  // would take the owner's own write and search bits
        std::optional<LockedTemporary> made;
        try {
            made.emplace(LockedTemporary::make(maker.kind, folder.path(), "work-", maker.suffix));
        } catch (...) {
            ::umask(old);
            throw;
        }
        ::umask(old);
        const std::string name = made->path().filename().string();
        ASSERT_TRUE(name.starts_with("work-") && name.ends_with(maker.suffix)) << name;
        const std::string identifier = name.substr(5, name.size() - 5 - std::string(maker.suffix).size());
        ASSERT_TRUE(UUID::fromString(identifier).has_value()) << name;
        EXPECT_EQ(UUID::fromString(identifier)->uuidString(), identifier);
        struct stat status {};
        ASSERT_EQ(::lstat(made->path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, maker.kind == Kind::file ? 0600u : 0700u);
        EXPECT_EQ(maker.kind == Kind::file ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode), true);
        // Locked: another open description cannot take the lock.
        const int other = ::open(made->path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    ScratchFolder folder;
    try {
        LockedTemporary::make(Kind::file, folder / "missing", "work-", ".raw");
        ADD_FAILURE() << "made in a folder that does not exist";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_TRUE(error.filePath().value_or("").starts_with((folder / "missing" / "work-").string()));
    }
}

TEST(LockedTemporary, OnlyWhatAMakerMakesIsSwept) {
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.what);
        ScratchFolder folder;
        const bool folders = maker.kind == Kind::folder;
        const std::string suffix = maker.suffix;
        std::string lowerCase = UUID().uuidString();
        for (auto& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        struct Kept {
            std::string what;
            fs::path path;
        };
        std::vector<Kept> kept;
        // An entry of the maker's kind, as a maker leaves it, under `name` with `mode`.
        const auto entry = [&](const std::string& what, const std::string& name, fs::perms mode) {
            const auto path = folder / name;
            if (folders) {
                fs::create_directory(path);
                writeNote(path / "samples.raw", "samples");
            } else {
                writeNote(path, "samples");
            }
            fs::permissions(path, mode, fs::perm_options::replace);
            kept.push_back({what, path});
            return path;
        };
        const auto ownerOnly = folders ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
        const auto fresh = [&] { return "work-" + UUID().uuidString() + suffix; };
        entry("a lower-case identifier", "work-" + lowerCase + suffix, ownerOnly);
        entry("no identifier", "work-backup" + suffix, ownerOnly);
        entry("another prefix", "play-" + UUID().uuidString() + suffix, ownerOnly);
        if (!suffix.empty()) entry("another suffix", "work-" + UUID().uuidString() + ".wav", ownerOnly);
        entry("an identifier followed by more", "work-" + UUID().uuidString() + suffix + "~", ownerOnly);
        entry("readable by others", fresh(), ownerOnly | fs::perms::group_read | fs::perms::others_read);
        if (folders) {
            writeNote(entry("something its maker does not put there", fresh(), ownerOnly) / "other.txt", "x");
            fs::create_directory(entry("a folder among what it holds", fresh(), ownerOnly) / "notes.txt");
        }
        // Of the other kind, under a name of this one.
        const auto otherKind = folder / fresh();
        if (folders) {
            writeNote(otherKind, "samples");
            fs::permissions(otherKind, fs::perms::owner_all, fs::perm_options::replace);
        } else {
            fs::create_directory(otherKind);
            fs::permissions(otherKind, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
        kept.push_back({"the other kind", otherKind});
        const auto fifo = folder / fresh();
        ASSERT_EQ(::mkfifo(fifo.c_str(), folders ? 0700 : 0600), 0);
        kept.push_back({"a FIFO", fifo});
        const auto target = entry("what a link points to", "elsewhere" + suffix, ownerOnly);
        const auto link = folder / fresh();
        fs::create_symlink(target, link);
        kept.push_back({"a link named as the maker names", link});
        if (::geteuid() == 0) {
            // Only root can make an entry of another user; the sweep runs as its own user everywhere.
            const auto foreign = entry("another user's", fresh(), ownerOnly);
            ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
        }

        LockedTemporary::sweep(folder.path(), sweptOf(maker));
        for (const auto& [what, path] : kept) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << what;
            if (folders && fs::is_directory(fs::symlink_status(path)) && path != otherKind) {
                EXPECT_TRUE(fs::exists(path / "samples.raw")) << what;
            }
        }
        EXPECT_TRUE(fs::exists(folders ? target / "samples.raw" : target));
    }
}

// A sweep of another process may meet what was made in the moment before its lock is taken. That one
// goes; the maker makes another and keeps it.
TEST(LockedTemporary, WhatIsSweptBeforeItsLockIsTakenIsMadeAgain) {
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.what);
        ScratchFolder folder;
        std::vector<fs::path> made;
        const auto kept =
            LockedTemporary::make(maker.kind, folder.path(), "work-", maker.suffix, [&](const fs::path& path) {
                made.push_back(path);
                if (made.size() == 1) LockedTemporary::sweep(folder.path(), sweptOf(maker));
            });
        ASSERT_EQ(made.size(), 2u);
        EXPECT_FALSE(fs::exists(made[0])) << "swept before its lock";
        EXPECT_EQ(kept.path(), made[1]);
        LockedTemporary::sweep(folder.path(), sweptOf(maker));
        EXPECT_TRUE(fs::exists(kept.path())) << "locked: kept";
    }
}

}  // namespace
