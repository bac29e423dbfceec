#pragma once
// One file of a hub repository listing: its path from the repository root, the size the hub
// publishes for it and the content identifier the hub publishes, if any.

#include <cstdint>
#include <optional>
#include <string>

namespace sonaric {

struct RemoteFile {
    // What the hub publishes about a file's content, the identifier text exactly as sent.
    struct ContentID {
        enum class Kind {
            lfsSHA256,    // SHA-256 of the content (large-file storage)
            gitBlobSHA1,  // git blob identifier: SHA-1 of "blob <size>\0" followed by the content
        };
        Kind kind = Kind::lfsSHA256;
        std::string value;

        static ContentID lfsSHA256(std::string value) { return ContentID{Kind::lfsSHA256, std::move(value)}; }
        static ContentID gitBlobSHA1(std::string value) { return ContentID{Kind::gitBlobSHA1, std::move(value)}; }

        bool operator==(const ContentID&) const = default;
    };

    std::string path;
    // Bytes as published; -1 when the hub published no integral size.
    std::int64_t size = -1;
    std::optional<ContentID> contentID;

    bool operator==(const RemoteFile&) const = default;
};

}  // namespace sonaric
