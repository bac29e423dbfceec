#pragma once
// Lists the files of a hub repository through the hub's tree API: one directory level per request,
// pages linked by the "Link" response header, descending only into the directories the caller's
// filter accepts.
//
// The hub's answers are outside input, so the walk is bounded: at most `Limits::maxPagesPerDirectory` pages
// per directory and `Limits::maxDirectoryDepth` nested directories, and a page URL that comes round again is
// an error. A listing is all or nothing: any failure ends the whole walk and nothing is returned.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Networking/HTTPURLResponse.hpp"
#include "Sonaric/Hub/Repository/RemoteFile.hpp"

namespace platform {
class URLSession;
}

namespace sonaric::HFTreeLister {

// (entry path from the repository root, is-directory): for a directory whether to descend into it,
// for a file whether to keep it. The same filter serves every level.
using Filter = std::function<bool(const std::string& path, bool isDirectory)>;

// Far beyond any real repository (the hub sends up to 1000 entries a page), so only a broken or
// hostile hub reaches them.
struct Limits {
    std::size_t maxPagesPerDirectory = 1000;
    std::size_t maxDirectoryDepth = 64;
};

struct Page {
    std::vector<std::uint8_t> data;
    platform::HTTPURLResponse response;
};

// The files of `repo` (a catalogue identifier; repository overrides apply) at `revision`, below
// `path` ("" for the root, no leading or trailing "/"), in the hub's order, with the files of an
// accepted directory in place of its entry.
//
// Each page request is retried under the policy of the hub's file transfers (RetryPolicy: 429 and
// 503, honouring a bounded Retry-After, and transient connection errors), with cancellable waits.
//
// Throws DownloadError::networkDisabled("listTree(<URL path>)") while offline, rateLimited for 429
// and 503 that outlast the retries, htmlErrorResponse for a markup body, invalidResponse for any
// other unsuccessful status, a body that is not an array of objects, a repeated page URL or a walk
// beyond the bounds above; the JSON parser's error (Cocoa 3840) for a body that does not parse;
// ModelRegistry::Error::invalidURL when the page URL cannot be built; and the session's errors (a
// cancellation included) unchanged once they are not retried.
std::vector<RemoteFile> listTree(std::string_view repo, std::string_view revision, std::string_view path,
                                 const Filter& filter, const std::shared_ptr<platform::URLSession>& session);
// The same with other bounds.
std::vector<RemoteFile> listTree(std::string_view repo, std::string_view revision, std::string_view path,
                                 const Filter& filter, const std::shared_ptr<platform::URLSession>& session,
                                 const Limits& limits);

// One GET of a page URL (1800-second timeout, no cookies, no other header); refused while offline.
Page fetchPage(const std::string& url, const std::shared_ptr<platform::URLSession>& session);

}  // namespace sonaric::HFTreeLister
