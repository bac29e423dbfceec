#include "Sonaric/FormOptions/ZimS1FormsPackage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

// Links may point anywhere, so a hostile package could make the copy descend without end or multiply
// one directory through many links; both are refused long before any real model gets near them.
constexpr std::size_t maximumDepth = 64;
constexpr std::size_t maximumItems = 100000;

void check(const std::error_code& error, const fs::path& path) {
    if (error) throw platform::PlatformError::posix(error.value(), path.string());
}

fs::path resolvingLinks(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    // A path that does not resolve stays as it is; compiling it reports what is wrong.
    return error ? path : resolved;
}

std::string lastPathComponent(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text).filename().native();
}

bool holdsSymbolicLink(const fs::path& root) {
    std::error_code error;
    fs::recursive_directory_iterator items(root, error);
    if (error) return false;
    for (auto end = fs::recursive_directory_iterator(); items != end; items.increment(error)) {
        if (error) return false;  // the enumeration ends here
        const bool link = items->is_symlink(error);
        check(error, items->path());
        if (link) return true;
    }
    return false;
}

void copyTree(const fs::path& from, const fs::path& to, const std::set<std::string>& visited, std::size_t& items) {
    if (++items > maximumItems) throw ZimS1FormsError::invalidModel("Package holds too many items");
    std::error_code error;
    const fs::path real = fs::canonical(from, error);
    check(error, from);
    const auto status = fs::status(real, error);
    check(error, real);
    if (fs::is_directory(status)) {
        if (visited.contains(real.native()))
            throw ZimS1FormsError::invalidModel("Package contains a symbolic-link cycle");
        if (visited.size() >= maximumDepth) throw ZimS1FormsError::invalidModel("Package is nested too deeply");
        auto inner = visited;
        inner.insert(real.native());
        if (!fs::create_directory(to, error)) check(error ? error : std::make_error_code(std::errc::file_exists), to);
        fs::directory_iterator entries(real, error);
        check(error, real);
        for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
            check(error, real);
            copyTree(entries->path(), to / entries->path().filename(), inner, items);
        }
        check(error, real);
        return;
    }
    // A link may name a device or a pipe, which would feed the copy without end.
    if (!fs::is_regular_file(status)) throw platform::PlatformError::notRegularFile(real.string());
    fs::copy_file(real, to, fs::copy_options::none, error);
    check(error, to);
}

}  // namespace

ZimS1FormsPackage ZimS1FormsPackage::stage(const fs::path& package) {
    const fs::path resolved = resolvingLinks(package);
    if (!holdsSymbolicLink(resolved)) return {resolved, std::nullopt};

    const fs::path temporaryDirectory = platform::Directories::temporaryDirectory() / platform::UUID().uuidString();
    std::error_code error;
    fs::create_directories(temporaryDirectory.parent_path(), error);
    check(error, temporaryDirectory.parent_path());
    // Owner-only: the copy may hold copies of whatever the package's links point to.
    if (::mkdir(temporaryDirectory.c_str(), 0700) != 0)
        throw platform::PlatformError::posix(errno, temporaryDirectory.string());
    ZimS1FormsPackage staged{temporaryDirectory / lastPathComponent(package), temporaryDirectory};
    try {
        copyResolvingLinks(resolved, staged.url, {});
    } catch (...) {
        staged.removeTemporaryDirectory();
        throw;
    }
    return staged;
}

void ZimS1FormsPackage::removeTemporaryDirectory() const noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

void ZimS1FormsPackage::copyResolvingLinks(const fs::path& from, const fs::path& to,
                                           const std::set<std::string>& visited) {
    std::size_t items = 0;
    copyTree(from, to, visited, items);
}

}  // namespace sonaric
