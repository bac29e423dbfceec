/*
 * Keeps a repository's files in a map ordered by path, and derives from each file's bytes the
 * hashes the fake hub publishes. Directories and tree listings come from the set of paths.
 * Directories are never stored: a path is a directory when some file lies below it. addFile is
 * where identifiers are computed, and addTree feeds it from disk. patternBytes makes reproducible
 * test content.
 */
#include "tests/Support/FakeHub/HubRepository.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"

namespace fakehub {

HubRepository::HubRepository(std::string id, std::string revision)
    : id_(std::move(id)), revision_(std::move(revision)) {}

HubRepository& HubRepository::addTree(const std::string& prefix, const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // generic_string gives "/"-separated paths on every platform, matching the keys that
        // file() and entriesAt() look up.
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        addFile(prefix.empty() ? relative : prefix + "/" + relative, std::move(content));
    }
    return *this;
}

HubRepository& HubRepository::addFile(std::string path, std::string content, bool lfs) {
    HubFile file;
    file.path = path;
    file.content = std::move(content);
    file.lfs = lfs;
    file.sha256 = platform::SHA256::hash(file.content).hexString();
    platform::SHA1 blob;
    // Git's blob hash covers "blob <size>" and a NUL before the bytes; for empty content, that is
    // "blob 0" and the NUL alone.
    blob.update("blob " + std::to_string(file.content.size()));
    // The NUL is passed as a one-byte view, because a plain "\0" literal would be taken as an
    // empty string.
    blob.update(std::string_view("\0", 1));
    blob.update(file.content);
    file.gitBlobSHA1 = blob.finalize().hexString();
    files_[path] = std::move(file);
    return *this;
}

HubRepository& HubRepository::removeFile(const std::string& path) {
    files_.erase(path);
    return *this;
}

const HubFile* HubRepository::file(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

bool HubRepository::isDirectory(const std::string& path) const {
    // The root always exists, even with no files. Otherwise, the trailing slash keeps "a" from
    // matching a file at "ab/x".
    if (path.empty()) return true;
    std::string prefix = path + "/";
    for (const auto& [p, f] : files_)
        if (p.starts_with(prefix)) return true;
    return false;
}

std::vector<std::string> HubRepository::entriesAt(const std::string& directory, bool recursive) const {
    std::string prefix = directory.empty() ? "" : directory + "/";
    std::set<std::string> directories;
    std::vector<std::pair<std::string, std::string>> entries;  // (path, json)
    const auto addDirectory = [&](const std::string& dir) {
        // The set keeps a directory that is reached through several files to a single entry.
        if (!directories.insert(dir).second) return;
        nlohmann::ordered_json entry = {
            {"type", "directory"}, {"oid", platform::SHA1::hash(dir).hexString()}, {"size", 0}, {"path", dir}};
        entries.emplace_back(dir, entry.dump());
    };
    for (const auto& [path, file] : files_) {
        if (!path.starts_with(prefix)) continue;
        std::string rest = path.substr(prefix.size());
        auto slash = rest.find('/');
        // Example at the root with a file "a/b/c.bin": the first slash yields directory "a".
        // Without recursion, the file itself is skipped; with recursion, the loop adds "a/b" and
        // then the file.
        if (slash != std::string::npos) {
            addDirectory(prefix + rest.substr(0, slash));
            if (!recursive) continue;
            for (auto next = rest.find('/', slash + 1); next != std::string::npos; next = rest.find('/', next + 1))
                addDirectory(prefix + rest.substr(0, next));
        }
        nlohmann::ordered_json entry = {
            {"type", "file"}, {"oid", file.gitBlobSHA1}, {"size", file.size()}, {"path", path}};
        if (file.lfs) entry["lfs"] = {{"oid", file.sha256}, {"size", file.size()}, {"pointerSize", 134}};
        entries.emplace_back(path, entry.dump());
    }
    // Sorting the (path, JSON) pairs interleaves files and directories in path order.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> result;
    for (auto& [p, json] : entries) result.push_back(std::move(json));
    return result;
}

std::string patternBytes(std::size_t n, std::uint32_t seed) {
    std::string bytes(n, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    // Each step is a 32-bit xorshift of the state, and its low byte becomes the next output. So
    // equal seeds give equal bytes, and a shorter result is a prefix of a longer one.
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

}  // namespace fakehub
