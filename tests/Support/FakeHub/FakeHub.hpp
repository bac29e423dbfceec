#pragma once
// A programmable model hub for tests, listening on 127.0.0.1 on a free port.
//
// Normal behaviour, for the repositories added to it:
//   GET /api/models/<org>/<repo>/tree/<revision>[/<dir>]  one directory level as a JSON array
//        (with "recursive=true" everything below it), split into pages of `pageSize` entries (or
//        the request's smaller "limit") linked by a "Link: <...>; rel="next"" header
// A repository may be added at several revisions; each is served under its own.
//   GET /<org>/<repo>/resolve/<revision>/<path>           the file, with a strong ETag, a
//        Last-Modified date, "Range: bytes=N-" / "bytes=N-M" and "If-Range" (200, 206 or 416)
//   anything else: 404 with the hub's JSON error object.
// Scripted answers, queued per request path, replace the normal behaviour for one request each:
// fixed statuses with headers and bodies (429/503 with Retry-After, HTML, empty), redirects,
// slow (trickled) bodies, a connection dropped mid-body, a wrong Content-Range, and files served
// without validators or with a weak entity tag.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/Support/FakeHub/HubRepository.hpp"

namespace fakehub {

struct Answer {
    enum class Kind {
        fixed,      // `status`, `headers`, `body` exactly
        serveFile,  // the normal file answer, changed by the options below
    };
    Kind kind = Kind::fixed;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // serveFile options
    std::optional<std::int64_t> dropAfterBytes;     // close the connection after this many body bytes
    std::optional<std::size_t> trickleBytes;        // send the body this many bytes at a time...
    std::chrono::milliseconds trickleInterval{0};   // ...with this pause between pieces
    std::optional<std::int64_t> contentRangeShift;  // answer 206 with a range starting this far off
    bool weakETag = false;
    bool omitETag = false;
    bool omitLastModified = false;
    bool ignoreRange = false;  // always send the whole file with 200
    bool hold = false;         // wait for releaseHeld() before answering

    static Answer withStatus(int code, std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string body = {});
    static Answer html(int code = 200);          // an HTML error page with Content-Type text/html
    static Answer htmlBodyOnly(int code = 200);  // HTML markup served as application/octet-stream
    static Answer empty(int code = 200);
    static Answer redirect(std::string location, int code = 302);
    static Answer file();
    static Answer dropAfter(std::int64_t bytes);
    static Answer trickle(std::size_t bytes, std::chrono::milliseconds interval);
    static Answer wrongContentRange(std::int64_t shift);
    // The normal file answer, sent only once the test releases it (see FakeHub::releaseHeld).
    static Answer held();
};

// Answers a request of one path from its query text (without "?"); none falls back to the queue,
// the standing answer and the normal behaviour.
using DynamicAnswer = std::function<std::optional<Answer>(const std::string& query)>;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;  // the status answered

    std::optional<std::string> header(const std::string& name) const;
};

class FakeHub {
public:
    // Listens on 127.0.0.1:`port`, or on a free port when `port` is 0.
    explicit FakeHub(int port = 0);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    std::string resolveURL(const std::string& repo, const std::string& path,
                           const std::string& revision = "main") const;
    std::string treeURL(const std::string& repo, const std::string& revision, const std::string& path = "") const;
    static std::string resolvePath(const std::string& repo, const std::string& path,
                                   const std::string& revision = "main");

    // Adds the repository at its revision, replacing only the same repository at the same revision.
    void addRepository(HubRepository repository);
    // Edits a repository in place (under the hub's lock): every revision of it, or only `revision`.
    void updateRepository(const std::string& id, const std::function<void(HubRepository&)>& edit,
                          const std::optional<std::string>& revision = std::nullopt);
    // The file at the first revision (in revision order) that has it, or at `revision`.
    std::optional<HubFile> file(const std::string& repo, const std::string& path,
                                const std::optional<std::string>& revision = std::nullopt) const;

    void setPageSize(std::size_t entries);
    // Queues an answer for the next request of exactly this path (no query string).
    void enqueue(const std::string& path, Answer answer);
    // Answers every later request of this path this way, after the queue is empty.
    void setStandingAnswer(const std::string& path, std::optional<Answer> answer);
    // Asked first for every request of this path.
    void setDynamicAnswer(const std::string& path, DynamicAnswer answer);

    // Requests waiting in a held answer right now.
    std::size_t heldRequests() const;
    // Waits until at least `count` requests are held; false when the timeout passes first.
    bool waitForHeldRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Lets `count` held requests (present or future) go on.
    void releaseHeld(std::size_t count = 1);
    // Lets every request held now go on.
    void releaseAllHeld();

    // The server answers this many connections at once; a further connection waits in its queue.
    static constexpr std::size_t connectionsAtOnce = 8;

    // For tests of the hub itself. While the door is held, a request the server has read waits there
    // before the hub takes an answer for it or records it, as a request still queued in a busy server
    // does. reset() leaves the door as it is.
    void holdDoor();
    void openDoor();
    // Waits until at least `count` requests wait at the held door; false when the timeout passes first.
    bool waitAtDoor(std::size_t count, std::chrono::milliseconds timeout) const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsFor(const std::string& path) const;
    // Forgets recorded requests, queued, standing and dynamic answers and repositories, and releases
    // held requests; keeps the port and the base URL. A request sent before it (one still waiting for
    // the server, or still being answered) belongs to whoever used the hub before: it gets no answer or
    // 421 (Misdirected Request), takes no answer scripted after the reset, and is not recorded. Each
    // connection carries one request, so a client that keeps its connection open is served anew.
    void reset();

    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static std::string httpDate(std::chrono::system_clock::time_point time);
    // The Last-Modified date every file carries.
    static std::string lastModified();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakehub
