#include "tests/Support/TestMain/ProgramFolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/LockedTemporary.hpp"

namespace sonaric::testing {

namespace {

struct State {
    std::mutex mutex;
    std::filesystem::path inherited;
    std::filesystem::path folder;
    // Held while the program runs, and given up once the folder is removed.
    std::optional<platform::LockedTemporary> lock;
    pid_t owner = 0;
};

// Never destroyed: the removal runs from an exit handler and from the watchdog, after or beside the
// destruction of statics.
State& state() {
    static State* const instance = new State;
    return *instance;
}

std::filesystem::path temporaryFromEnvironment() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && value[0] == '/') return value;
    return "/tmp";
}

// Deeper than any folder a test makes; a bound, so that no chain of folders exhausts the stack.
constexpr int deepestFolder = 256;

// Removes `name` in the folder `parent` and, when it is a folder, everything in it. A symbolic link is
// removed itself, never followed. A folder a test left unreadable or unwritable is opened up first, so
// that a developer's run (not root) removes it as well.
void removeEntry(int parent, const char* name, int depth) noexcept {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
    struct stat status {};
    if (depth > deepestFolder || ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
        return;
    if ((status.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(parent, name, S_IRWXU, 0);
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    std::vector<std::string> names;
    try {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
    } catch (...) {
        // Out of memory: what was listed goes, the rest stays.
    }
    for (const auto& entry : names) removeEntry(folder, entry.c_str(), depth + 1);
    ::closedir(listing);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void removeAtExit() {
    removeProgramFolders();
}

// Removes the folders of `program` ("<program>-<UUID>") in `directory` that a program killed outright
// left, by LockedTemporary's rules: only a folder of this user, owner-only, whose lock can be taken at
// once (a live program holds its own), and nothing a link points at. What such a folder holds is
// whatever its tests made, all of which goes.
void sweepAbandonedFolders(const std::filesystem::path& directory, std::string_view program) noexcept {
    try {
        platform::LockedTemporary::Abandoned folders;
        folders.kind = platform::LockedTemporary::Kind::folder;
        folders.prefixes = {std::string(program) + "-"};
        folders.removeWhole = [](int parent, const std::string& name) { removeEntry(parent, name.c_str(), 0); };
        platform::LockedTemporary::sweep(directory, folders);
    } catch (...) {
        // Out of memory: the rest is left for the next run.
    }
}

}  // namespace

void makeProgramFolders(std::string_view program) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    s.inherited = temporaryFromEnvironment();
    sweepAbandonedFolders(s.inherited, program);
    try {
        s.lock.emplace(
            platform::LockedTemporary::make(platform::LockedTemporary::Kind::folder, s.inherited, std::string(program) + "-"));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot make the program's temporary folder in " + s.inherited.string() + ": " +
                                 error.what());
    }
    s.folder = s.lock->path();
    s.owner = ::getpid();
    std::atexit(removeAtExit);
    const auto home = s.folder / "home";
    if (::mkdir(home.c_str(), S_IRWXU) != 0)
        throw std::runtime_error("cannot make the program's home folder " + home.string() + ": " +
                                 std::strerror(errno));
    ::setenv("TMPDIR", s.folder.c_str(), 1);
    // GoogleTest's TempDir() prefers this one to TMPDIR.
    ::unsetenv("TEST_TMPDIR");
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
}

void removeProgramFolders() noexcept {
    auto& s = state();
    std::unique_lock lock(s.mutex, std::try_to_lock);
    // Held only while the folder is made; a watchdog that finds it held leaves the folder.
    if (!lock.owns_lock() || s.folder.empty() || s.owner != ::getpid()) return;
    const int parent = ::open(s.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    removeEntry(parent, s.folder.filename().c_str(), 0);
    ::close(parent);
    s.folder.clear();
    s.lock.reset();
}

std::filesystem::path inheritedTemporaryDirectory() {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    return s.inherited.empty() ? temporaryFromEnvironment() : s.inherited;
}

}  // namespace sonaric::testing
