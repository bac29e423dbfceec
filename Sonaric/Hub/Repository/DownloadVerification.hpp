#pragma once
// Whether a local file is exactly the file the hub publishes: regular file, published size, and the
// published SHA-256 (large-file storage) or git blob SHA-1 ("blob <size>\0" followed by the content).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Repository/RemoteFile.hpp"

namespace platform {
class SHA1;
}

namespace sonaric {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncodedString(std::span<const std::uint8_t> bytes);

namespace ModelHub {

// False without an identifier, for a missing or non-regular file, a size other than the published one
// (not compared when `size` is negative), an identifier that is not 64 (SHA-256) or 40 (SHA-1)
// hexadecimal digits after lower-casing, or a different digest. Throws file errors other than
// not-found.
bool localFileMatches(std::int64_t size, const std::optional<RemoteFile::ContentID>& contentID,
                      const std::filesystem::path& file);

// Both read the file 1 MiB at a time and stop with CancellationError when the calling task is
// cancelled, so that checking gigabytes can be given up.
std::string sha256Hex(const std::filesystem::path& file);
// Finishes `hasher`, which already holds whatever must precede the file's bytes.
std::string sha1Hex(const std::filesystem::path& file, platform::SHA1& hasher);

// What an identifier of `kind` is called in messages: "SHA-256" or "git blob identifier".
std::string_view identifierName(RemoteFile::ContentID::Kind kind) noexcept;

// Whether the identifier has its kind's form: 64 (SHA-256) or 40 (git blob SHA-1) hexadecimal
// digits, in either case.
bool isWellFormed(const RemoteFile::ContentID& contentID);

// The identifier a listing entry publishes when it is well formed. A malformed one is the hub's fault
// and says nothing about the content, so it counts as unpublished: a file's content cannot disagree
// with it, and a working install is never condemned by it.
std::optional<RemoteFile::ContentID> publishedContentID(const RemoteFile& entry);

// Logs (hub logger, warning) each entry of a listing whose identifier is malformed, once, saying that
// it counts as unpublished.
void warnOfMalformedIdentifiers(const std::vector<RemoteFile>& listing);

// Whether a local file is the file a listing entry describes, as far as the listing tells: a regular
// file (a link is not one), of the published size when one is published, and with the published
// identifier when one is given (localFileMatches). Without an identifier, or with a malformed one,
// only the type and size are compared. Throws file errors other than not-found, and
// CancellationError.
bool agreesWithListing(const RemoteFile& entry, const std::filesystem::path& file);

// True when any byte lies outside "0"-"9" and "a"-"f".
bool containsNonHexCharacter(std::string_view text) noexcept;

}  // namespace ModelHub

}  // namespace sonaric
