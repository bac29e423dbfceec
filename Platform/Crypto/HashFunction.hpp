#pragma once
// The streaming machinery that SHA256 and SHA1 share: an OpenSSL digest context fed in pieces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace platform::detail {

class HashFunction {
public:
    enum class Algorithm { sha256, sha1 };

    explicit HashFunction(Algorithm algorithm);
    ~HashFunction();
    HashFunction(HashFunction&&) noexcept;
    HashFunction& operator=(HashFunction&&) noexcept;
    HashFunction(const HashFunction&);  // copies the running state, as a value-type hasher does
    HashFunction& operator=(const HashFunction&);

    void update(const void* data, std::size_t size);
    // Writes the digest to `out` (exactly the algorithm's size) and starts over.
    void finalize(std::span<std::uint8_t> out);
    // Feeds a whole file, read in large pieces so memory stays flat for any size. Only a regular file
    // (symbolic links followed) is read, and only as long as it was when opened: a FIFO or device is
    // refused (PlatformError 256) without waiting on it.
    void updateWithFile(const std::filesystem::path& path);
    // The same, calling `beforePiece` before each piece is read: what it throws (a cancellation,
    // say) ends the reading, the file closed, so that hashing gigabytes can be given up part-way.
    void updateWithFile(const std::filesystem::path& path, const std::function<void()>& beforePiece);

private:
    Algorithm algorithm_;
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace platform::detail
