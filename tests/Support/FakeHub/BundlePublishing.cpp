/*
 * Writes a compiled bundle into its own numbered folder under the staging directory and hands that
 * folder's tree to a hub repository under the given repository path.
 */
#include "tests/Support/FakeHub/BundlePublishing.hpp"

#include <atomic>

namespace fakehub {

std::filesystem::path publishBundle(HubRepository& repository, const std::string& path,
                                    const coreml::BundleWriter& writer, const std::filesystem::path& staging) {
    // Shared by every call in the process, so two bundles with the same file name never share a
    // staging folder.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path name = std::filesystem::path(path).filename();
    const std::filesystem::path folder = staging / ("published-" + std::to_string(counter++));
    std::filesystem::create_directories(folder);
    const auto bundle = writer.writeCompiled(folder / name);
    repository.addTree(path, bundle);
    return bundle;
}

}  // namespace fakehub
