#pragma once
// SHA1 digests: one-shot over bytes, text or a file, or streamed in pieces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/HashFunction.hpp"

namespace platform {

class SHA1 {
public:
    using Digest = platform::Digest<20>;

    SHA1();

    void update(std::span<const std::uint8_t> bytes) { function_.update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { function_.update(text.data(), text.size()); }
    void update(const void* data, std::size_t size) { function_.update(data, size); }
    void updateWithFile(const std::filesystem::path& path) { function_.updateWithFile(path); }
    // `beforePiece` runs before each piece of the file is read; what it throws ends the reading.
    void updateWithFile(const std::filesystem::path& path, const std::function<void()>& beforePiece) {
        function_.updateWithFile(path, beforePiece);
    }
    // The digest of everything fed so far; the hasher then starts over empty.
    Digest finalize();

    static Digest hash(std::span<const std::uint8_t> bytes);
    static Digest hash(std::string_view text);
    // Throws PlatformError (POSIX domain) when the file cannot be read.
    static Digest hashFile(const std::filesystem::path& path);

private:
    detail::HashFunction function_;
};

}  // namespace platform
