/*
 * Keeps one scratch folder per process. mkdtemp fills in the XXXXXX and creates the folder
 * owner-only, and the folder is removed when its static object is destroyed.
 */
#include "tests/Support/Scratch/ScratchFolder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sonaric::testing {

namespace {

class ScratchFolder {
public:
    ScratchFolder() : owner_(::getpid()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonaric-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the test scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        // A forked child holds a copy of this static, so only the creating process removes the
        // folder.
        if (::getpid() != owner_) return;
        // Errors are dropped, so the destructor never throws during exit.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    pid_t owner_;
    std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& processScratchFolder() {
    // Destroyed at exit after every static made later, which may still hold files inside it.
    static const ScratchFolder folder;
    return folder.path();
}

}  // namespace sonaric::testing
