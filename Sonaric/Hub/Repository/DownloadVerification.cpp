#include "Sonaric/Hub/Repository/DownloadVerification.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"

namespace sonaric {

std::string hexEncodedString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

namespace ModelHub {

namespace {

// Feeds the file to `update` in reads of `hashReadSize` bytes. Throws file errors.
template <typename Update>
void readInPieces(const std::filesystem::path& file, Update&& update) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::PlatformError::posix(errno, file.string());
    std::vector<std::uint8_t> buffer(hashReadSize);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw platform::PlatformError::posix(saved, file.string());
        }
        if (n == 0) break;
        update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace

std::string sha256Hex(const std::filesystem::path& file) {
    platform::SHA256 hasher;
    readInPieces(file, [&](const std::uint8_t* data, std::size_t size) { hasher.update(data, size); });
    auto digest = hasher.finalize();
    return hexEncodedString(std::span<const std::uint8_t>(digest.bytes));
}

std::string sha1Hex(const std::filesystem::path& file, platform::SHA1& hasher) {
    readInPieces(file, [&](const std::uint8_t* data, std::size_t size) { hasher.update(data, size); });
    auto digest = hasher.finalize();
    return hexEncodedString(std::span<const std::uint8_t>(digest.bytes));
}

bool containsNonHexCharacter(std::string_view text) noexcept {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
    return false;
}

bool localFileMatches(std::int64_t size, const std::optional<RemoteFile::ContentID>& contentID,
                      const std::filesystem::path& file) {
    if (!contentID) return false;
    auto attributes = platform::FileManager::attributesOfItemIfExists(file);
    if (!attributes) return false;
    if (attributes->type != std::filesystem::file_type::regular) return false;
    if (!attributes->size) return false;
    const std::int64_t localSize = *attributes->size;
    if (size >= 0 && localSize != size) return false;

    // Identifiers are hexadecimal in any case; anything malformed is a mismatch, never an error.
    std::string expected = contentID->value;
    for (char& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool isSHA1 = contentID->kind == RemoteFile::ContentID::Kind::gitBlobSHA1;
    if (expected.size() != (isSHA1 ? 40u : 64u)) return false;
    if (containsNonHexCharacter(expected)) return false;

    std::string actual;
    try {
        if (isSHA1) {
            platform::SHA1 hasher;
            std::string header = "blob " + std::to_string(localSize);
            hasher.update(header);
            hasher.update(std::string_view("\0", 1));
            actual = sha1Hex(file, hasher);
        } else {
            actual = sha256Hex(file);
        }
    } catch (...) {
        if (isFileNotFoundError(std::current_exception())) return false;
        throw;
    }
    return actual == expected;
}

}  // namespace ModelHub

}  // namespace sonaric
