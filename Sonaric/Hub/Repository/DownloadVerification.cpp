#include "Sonaric/Hub/Repository/DownloadVerification.hpp"

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"

namespace sonaric {

std::string hexEncodedString(std::span<const std::uint8_t> bytes) {
    return platform::hexString(bytes);
}

namespace ModelHub {

namespace {

void stopIfCancelled() {
    platform::Task<>::checkCancellation();
}

}  // namespace

std::string sha256Hex(const std::filesystem::path& file) {
    platform::SHA256 hasher;
    hasher.updateWithFile(file, stopIfCancelled);
    return hasher.finalize().hexString();
}

std::string sha1Hex(const std::filesystem::path& file, platform::SHA1& hasher) {
    hasher.updateWithFile(file, stopIfCancelled);
    return hasher.finalize().hexString();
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

bool agreesWithListing(const RemoteFile& entry, const std::filesystem::path& file) {
    if (entry.contentID) return localFileMatches(entry.size, entry.contentID, file);
    auto attributes = platform::FileManager::attributesOfItemIfExists(file);
    if (!attributes || attributes->type != std::filesystem::file_type::regular) return false;
    return entry.size < 0 || (attributes->size && *attributes->size == entry.size);
}

}  // namespace ModelHub

}  // namespace sonaric
