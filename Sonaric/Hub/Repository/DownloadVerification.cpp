/*
 * Decides whether a file on disk matches a hub listing entry. `agreesWithListing` uses the full
 * digest check of `localFileMatches` when the entry carries a well-formed identifier, and
 * otherwise compares only type and size. An identifier is well formed when it has its kind's
 * length in hexadecimal digits after lower-casing. Malformed identifiers are logged by
 * `warnOfMalformedIdentifiers` and treated as absent. Digests are computed by reading the file
 * with a cancellation check, so checking a large file can be given up.
 */
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"

namespace sonaric {

std::string hexEncodedString(std::span<const std::uint8_t> bytes) {
    return platform::hexString(bytes);
}

namespace ModelHub {

namespace {

void stopIfCancelled() {
    platform::Task<>::checkCancellation();
}

std::string lowerCased(std::string text) {
    // Lower-cases ASCII letters only; any other byte passes unchanged and then fails the hex
    // check.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::size_t digitCount(RemoteFile::ContentID::Kind kind) noexcept {
    // A SHA-1 is 20 bytes and a SHA-256 is 32, so their hex forms have 40 and 64 digits.
    return kind == RemoteFile::ContentID::Kind::gitBlobSHA1 ? 40u : 64u;
}

}  // namespace

std::string sha256Hex(const std::filesystem::path& file) {
    platform::SHA256 hasher;
    // The callback lets a cancelled task stop with CancellationError partway through a large file.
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
    // Without a known size, no "blob <size>" header can be formed and no size can be compared.
    if (!attributes->size) return false;
    const std::int64_t localSize = *attributes->size;
    // A negative listed size means none was published, so any local size passes this step.
    if (size >= 0 && localSize != size) return false;

    // Identifiers are hexadecimal in any case; anything malformed is a mismatch, never an error.
    if (!isWellFormed(*contentID)) return false;
    const std::string expected = lowerCased(contentID->value);
    const bool isSHA1 = contentID->kind == RemoteFile::ContentID::Kind::gitBlobSHA1;

    std::string actual;
    try {
        if (isSHA1) {
            platform::SHA1 hasher;
            // A git blob identifier is the SHA-1 of "blob <size>", a NUL byte and then the
            // content. For example, a 5-byte file is hashed after "blob 5\0". The local size is
            // used, which already equals the listed size when one was given.
            std::string header = "blob " + std::to_string(localSize);
            hasher.update(header);
            hasher.update(std::string_view("\0", 1));
            actual = sha1Hex(file, hasher);
        } else {
            actual = sha256Hex(file);
        }
    } catch (...) {
        // A file removed between the attribute check and the read is a mismatch, not an error.
        if (isFileNotFoundError(std::current_exception())) return false;
        throw;
    }
    return actual == expected;
}

std::string_view identifierName(RemoteFile::ContentID::Kind kind) noexcept {
    return kind == RemoteFile::ContentID::Kind::gitBlobSHA1 ? "git blob identifier" : "SHA-256";
}

bool isWellFormed(const RemoteFile::ContentID& contentID) {
    return contentID.value.size() == digitCount(contentID.kind) &&
           !containsNonHexCharacter(lowerCased(contentID.value));
}

std::optional<RemoteFile::ContentID> publishedContentID(const RemoteFile& entry) {
    if (!entry.contentID || !isWellFormed(*entry.contentID)) return std::nullopt;
    return entry.contentID;
}

void warnOfMalformedIdentifiers(const std::vector<RemoteFile>& listing) {
    for (const auto& entry : listing) {
        if (!entry.contentID || isWellFormed(*entry.contentID)) continue;
        const auto& id = *entry.contentID;
        // For example, a 63-character SHA-256 value is reported as "63 characters where 64
        // hexadecimal digits belong".
        const std::string wanted = std::to_string(digitCount(id.kind)) + " hexadecimal digits";
        // The text itself is the hub's and may hold anything; what is wrong with it says enough.
        const std::string fault = id.value.size() == digitCount(id.kind)
                                      ? "a character other than a hexadecimal digit"
                                      : std::to_string(id.value.size()) + " characters where " + wanted + " belong";
        hubLogger().warning("The hub's listing gives " + entry.path + " a malformed " +
                            std::string(identifierName(id.kind)) +
                            " (" + fault + "); it counts as unpublished, so only the file's size is checked");
    }
}

bool agreesWithListing(const RemoteFile& entry, const std::filesystem::path& file) {
    if (auto published = publishedContentID(entry)) return localFileMatches(entry.size, published, file);
    auto attributes = platform::FileManager::attributesOfItemIfExists(file);
    if (!attributes || attributes->type != std::filesystem::file_type::regular) return false;
    // Without a published size, any regular file agrees; a file whose size cannot be read does
    // not.
    return entry.size < 0 || (attributes->size && *attributes->size == entry.size);
}

}  // namespace ModelHub

}  // namespace sonaric
