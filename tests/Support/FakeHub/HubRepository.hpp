#pragma once
// A model repository as a test fixture: files with their bytes, and the size, SHA-256 and git
// blob SHA-1 that the hub publishes for each, computed here from the bytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fakehub {

struct HubFile {
    std::string path;  // from the repository root, "/"-separated
    std::string content;
    bool lfs = true;  // large-file storage: published with its SHA-256; otherwise with its git blob SHA-1
    std::string sha256;
    std::string gitBlobSHA1;  // SHA-1 of "blob <size>\0" followed by the bytes

    std::int64_t size() const { return static_cast<std::int64_t>(content.size()); }
    // The strong entity tag the hub sends for the file.
    std::string etag() const { return "\"" + (lfs ? sha256 : gitBlobSHA1) + "\""; }
};

class HubRepository {
public:
    explicit HubRepository(std::string id, std::string revision = "main");

    const std::string& id() const noexcept { return id_; }
    const std::string& revision() const noexcept { return revision_; }

    // Adds or replaces a file; replacing changes its published identifiers and entity tag.
    HubRepository& addFile(std::string path, std::string content, bool lfs = true);
    // Adds every regular file below `folder` (a bundle written on disk) as "<prefix>/<relative path>",
    // or at its relative path when `prefix` is empty.
    HubRepository& addTree(const std::string& prefix, const std::filesystem::path& folder);
    HubRepository& removeFile(const std::string& path);
    const HubFile* file(const std::string& path) const;
    const std::map<std::string, HubFile>& files() const noexcept { return files_; }

    bool isDirectory(const std::string& path) const;
    // The tree-listing entries of one directory level ("" for the root), files and directories
    // in path order, each as the JSON text of one object. With `recursive`, every file and folder
    // below the directory, at any depth, in path order.
    std::vector<std::string> entriesAt(const std::string& directory, bool recursive = false) const;

private:
    std::string id_;
    std::string revision_;
    std::map<std::string, HubFile> files_;
};

// Bytes 0..n-1 of a reproducible pseudo-random sequence for the given seed.
std::string patternBytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace fakehub
