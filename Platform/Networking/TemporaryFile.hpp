#pragma once
// A file that belongs to whoever holds this value and is removed when the value is dropped,
// unless its owner moved the file elsewhere or released it first.

#include <filesystem>

namespace platform {

class TemporaryFile {
public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() { reset(); }
    TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TemporaryFile& operator=(TemporaryFile&& other) noexcept {
        if (this != &other) {
            reset();
            path_ = std::move(other.path_);
            other.path_.clear();
        }
        return *this;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Gives up ownership: the file stays where it is.
    std::filesystem::path release() noexcept {
        auto path = std::move(path_);
        path_.clear();
        return path;
    }
    void reset() noexcept {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
            path_.clear();
        }
    }

private:
    std::filesystem::path path_;
};

}  // namespace platform
