#include "tests/Support/FakeHub/FakeHub.hpp"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/HTTPDate.hpp"

namespace fakehub {

// The other constructors build on this one; their status codes default in the header.
Answer Answer::withStatus(int code, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Answer a;
    a.status = code;
    a.headers = std::move(headers);
    a.body = std::move(body);
    return a;
}

Answer Answer::html(int code) {
    return withStatus(code, {{"Content-Type", "text/html; charset=utf-8"}},
                      "<!DOCTYPE html>\n<html><head><title>Error</title></head><body>busy</body></html>\n");
}

// HTML with leading blank space under a binary content type, so only a check of the body itself
// notices it is not a file.
Answer Answer::htmlBodyOnly(int code) {
    return withStatus(code, {{"Content-Type", "application/octet-stream"}},
                      "  \n<!DOCTYPE HTML><html><body>not a model</body></html>");
}

Answer Answer::empty(int code) {
    return withStatus(code, {{"Content-Type", "application/octet-stream"}}, "");
}

Answer Answer::redirect(std::string location, int code) {
    return withStatus(code, {{"Location", std::move(location)}}, "");
}

// A serveFile answer lets resolve() serve the repository's file; the constructors below tweak only
// how it is sent.
Answer Answer::file() {
    Answer a;
    a.kind = Kind::serveFile;
    return a;
}

// The connection is cut once this many bytes of the served body have been written.
Answer Answer::dropAfter(std::int64_t bytes) {
    Answer a = file();
    a.dropAfterBytes = bytes;
    return a;
}

Answer Answer::trickle(std::size_t bytes, std::chrono::milliseconds interval) {
    Answer a = file();
    a.trickleBytes = bytes;
    a.trickleInterval = interval;
    return a;
}

// Moves the start of the served slice by `shift` bytes and always answers 206, so the
// Content-Range no longer matches the range asked for.
Answer Answer::wrongContentRange(std::int64_t shift) {
    Answer a = file();
    a.contentRangeShift = shift;
    return a;
}

// The request waits in waitForRelease until releaseHeld or releaseAllHeld lets it go, then serves
// the file normally.
Answer Answer::held() {
    Answer a = file();
    a.hold = true;
    return a;
}

// Header names compare without regard to case; the first matching header wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
        if (same) return v;
    }
    return std::nullopt;
}

namespace {

// The pieces of "/api/models/<org>/<repo>/tree/<rev>[/<rest>]" or "/<org>/<repo>/resolve/<rev>/<rest>".
struct Route {
    std::string repo, revision, rest;
    bool hasRest = false;
};

// The last allowed piece takes the rest of the path, slashes included. Example with maxPieces 5:
// "/a/b/resolve/main/x/y.bin" gives "a", "b", "resolve", "main", "x/y.bin". A trailing slash
// yields an empty last piece, and "/" yields one empty piece.
std::vector<std::string> splitPath(const std::string& path, std::size_t maxPieces) {
    std::vector<std::string> pieces;
    std::size_t start = 1;  // after the leading "/"
    while (start <= path.size()) {
        auto slash = pieces.size() + 1 == maxPieces ? std::string::npos : path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// Pieces: api, models, org, repo, tree, rev, rest. "/api/models/o/r/tree/main" has no rest and
// lists the root; "/api/models/o/r/tree/main/" yields an empty rest and is rejected.
std::optional<Route> treeRoute(const std::string& path) {
    if (path.rfind("/api/models/", 0) != 0) return std::nullopt;
    auto p = splitPath(path, 7);  // api models org repo tree rev rest
    if (p.size() < 6 || p[4] != "tree" || p[2].empty() || p[3].empty() || p[5].empty()) return std::nullopt;
    Route r{p[2] + "/" + p[3], p[5], p.size() == 7 ? p[6] : "", p.size() == 7};
    if (r.hasRest && r.rest.empty()) return std::nullopt;
    return r;
}

// Exactly five non-empty pieces; a path that stops at the revision has no file and is not a
// resolve route.
std::optional<Route> resolveRoute(const std::string& path) {
    auto p = splitPath(path, 5);  // org repo resolve rev rest
    if (p.size() != 5 || p[2] != "resolve" || p[0].empty() || p[1].empty() || p[3].empty() || p[4].empty())
        return std::nullopt;
    return Route{p[0] + "/" + p[1], p[3], p[4], true};
}

// "bytes=<first>-[<last>]"
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> parseRange(const std::string& value) {
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    auto dash = value.find('-', 6);
    if (dash == std::string::npos || dash == 6) return std::nullopt;
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string first = value.substr(6, dash - 6), last = value.substr(dash + 1);
    if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
    std::optional<std::int64_t> end;
    if (!last.empty()) end = std::stoll(last);
    return std::make_pair(std::stoll(first), end);
}

// One listening socket on the hub's port and the server that answers what it accepts. Each reset opens
// a fresh one and closes the old, and a connection carries one request, so the listener that accepted a
// connection tells which test sent its request: a request that waited (in the kernel's queue of the
// old socket or in the server's) past a reset is the previous test's, however late it is read.
struct Listener {
    // `finished` turns true once listen_after_bind returns, so reset() can tell which retired
    // listeners can be joined without blocking.
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> finished{false};
};

}  // namespace

// All mutable hub state; every field below `mutex` is read and written only with it held.
struct FakeHub::Impl {
    int port = 0;
    std::mutex listenersMutex;  // taken before `mutex` where both are
    std::unique_ptr<Listener> listener;
    // Closed listeners still answering (refusing) the connections they had; joined once they are done.
    std::vector<std::unique_ptr<Listener>> retired;

    mutable std::mutex mutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    // By identifier, then revision.
    std::map<std::string, std::map<std::string, HubRepository>> repositories;
    // Queued answers are used once each, oldest first; standing ones answer every request for the
    // path until replaced or cleared.
    std::map<std::string, std::deque<Answer>> queued;
    std::map<std::string, Answer> standing;
    std::map<std::string, DynamicAnswer> dynamic;
    mutable std::condition_variable heldSignal;
    // Hold bookkeeping: heldNow counts requests in waitForRelease, each release token lets one of
    // them go, and a new release generation lets all current ones go.
    std::size_t heldNow = 0;
    std::size_t releaseTokens = 0;
    std::uint64_t releaseGeneration = 0;
    bool doorHeld = false;
    std::size_t atDoor = 0;
    std::vector<RecordedRequest> recorded;
    std::uint64_t resets = 0;  // the listener open now serves this generation
    // Listing page size; reset() restores 1000.
    std::size_t pageSize = 1000;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Waits for `d` unless the hub is stopping or was reset since `generation`; false when it was.
    bool pause(std::chrono::milliseconds d, std::uint64_t generation) {
        std::unique_lock lock(mutex);
        return !stopSignal.wait_for(lock, d, [&] { return stopping || resets != generation; });
    }

    struct Taken {
        bool stale = false;  // the hub was reset since the request's listener was opened
        std::optional<Answer> answer;
    };

    // Whatever a later test scripted is out of reach of an earlier test's request: the generation is
    // checked under the same lock that hands out each answer.
    Taken takeAnswer(const std::string& path, const std::string& query, std::uint64_t generation) {
        DynamicAnswer responder;
        {
            std::lock_guard lock(mutex);
            if (resets != generation) return {true, std::nullopt};
            if (auto it = dynamic.find(path); it != dynamic.end()) responder = it->second;
        }
        if (responder)
            if (auto answer = responder(query)) return {false, std::move(answer)};
        std::lock_guard lock(mutex);
        if (resets != generation) return {true, std::nullopt};
        if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
            Answer a = std::move(it->second.front());
            it->second.pop_front();
            return {false, std::move(a)};
        }
        if (auto it = standing.find(path); it != standing.end()) return {false, it->second};
        return {};
    }

    // A request the hub was still answering when it was reset belongs to whoever used the hub before
    // (a transfer a test cancelled can still be answered after the next test began): it is not recorded.
    void record(const httplib::Request& req, int status, std::uint64_t arrivedIn) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
        r.status = status;
        std::lock_guard lock(mutex);
        if (arrivedIn != resets) return;
        recorded.push_back(std::move(r));
    }

    // The answer to a request sent before the last reset: not one a client retries.
    static void refuse(httplib::Response& res) {
        res.status = 421;
        res.set_content("{\"error\":\"Sent before the hub was reset\"}", "application/json");
    }

    // The X-Error-Code header lets a client tell a missing entry apart from other 404s.
    static void notFound(httplib::Response& res, const std::string& message) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        res.set_content("{\"error\":\"" + message + "\"}", "application/json");
    }

    // Example: two held requests and releaseHeld(1) gives one token; the first waiter to wake
    // takes it and the other keeps waiting. Tokens given with no one held stay for later held
    // requests. After releaseAllHeld every waiter that saw the old generation leaves without
    // taking a token, and stopping releases all.
    void waitForRelease() {
        std::unique_lock lock(mutex);
        ++heldNow;
        heldSignal.notify_all();
        const auto generation = releaseGeneration;
        stopSignal.wait(lock, [&] { return stopping || releaseTokens > 0 || releaseGeneration != generation; });
        if (!stopping && releaseGeneration == generation) --releaseTokens;
        --heldNow;
        heldSignal.notify_all();
    }

    // With the door open this returns at once; a request arriving while it is held waits before
    // taking any scripted answer, so answers enqueued meanwhile still apply to it.
    void passDoor() {
        std::unique_lock lock(mutex);
        if (!doorHeld) return;
        ++atDoor;
        heldSignal.notify_all();
        stopSignal.wait(lock, [&] { return stopping || !doorHeld; });
        --atDoor;
        heldSignal.notify_all();
    }

    // Content-Type is held back from the loop and set once after it.
    void fixed(const Answer& a, httplib::Response& res) {
        res.status = a.status;
        std::string contentType;
        for (const auto& [n, v] : a.headers) {
            if (n == "Content-Type")
                contentType = v;
            else
                res.set_header(n, v);
        }
        // httplib sets Content-Type only together with a body; an empty body with a type still says it.
        if (!contentType.empty()) res.set_header("Content-Type", contentType);
        if (!a.body.empty()) res.body = a.body;
    }

    // Pages the listing: with 2500 entries and page size 1000, cursor 0 returns entries 0 to 999
    // and a Link with cursor=1000, and cursor 2000 returns the last 500 with no Link. A limit of 0
    // is raised to 1; a limit of nine or more digits is ignored and not carried into the Link. The
    // recursive flag and limit are repeated in the next link so every page is cut the same way.
    void tree(const httplib::Request& req, httplib::Response& res, const Route& m, std::uint64_t generation) {
        const std::string& id = m.repo;
        const std::string& revision = m.revision;
        std::string dir = m.rest;
        const bool recursive = req.has_param("recursive") && req.get_param_value("recursive") == "true";
        std::vector<std::string> entries;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex);
            if (resets != generation) return refuse(res);
            auto it = repositories.find(id);
            if (it == repositories.end()) return notFound(res, "Repository not found");
            auto at = it->second.find(revision);
            if (at == it->second.end()) return notFound(res, "Invalid rev id: " + revision);
            if (!at->second.isDirectory(dir)) return notFound(res, "Entry not found");
            entries = at->second.entriesAt(dir, recursive);
            size = pageSize;
        }
        std::string carried = recursive ? "recursive=true&" : "";
        if (req.has_param("limit")) {
            const auto limit = req.get_param_value("limit");
            if (!limit.empty() && limit.find_first_not_of("0123456789") == std::string::npos && limit.size() < 9) {
                size = std::min<std::size_t>(size, std::max<std::size_t>(1, std::stoul(limit)));
                carried += "limit=" + limit + "&";
            }
        }
        std::size_t cursor = 0;
        if (req.has_param("cursor")) cursor = std::stoul(req.get_param_value("cursor"));
        std::string body = "[";
        std::size_t end = std::min(entries.size(), cursor + size);
        for (std::size_t i = cursor; i < end; ++i) {
            if (i > cursor) body += ",";
            body += entries[i];
        }
        body += "]";
        if (end < entries.size())
            res.set_header("Link", "<" + baseURL() + req.path + "?" + carried + "cursor=" + std::to_string(end) +
                                       ">; rel=\"next\"");
        res.status = 200;
        res.set_content(body, "application/json");
    }

    void resolve(const httplib::Request& req, httplib::Response& res, const Route& m, const Answer& options,
                 std::uint64_t generation) {
        const std::string& id = m.repo;
        const std::string& revision = m.revision;
        const std::string& path = m.rest;
        std::optional<HubFile> found;
        {
            std::lock_guard lock(mutex);
            if (resets != generation) return refuse(res);
            if (auto it = repositories.find(id); it != repositories.end())
                if (auto at = it->second.find(revision); at != it->second.end())
                    if (const HubFile* f = at->second.file(path)) found = *f;
        }
        if (!found) return notFound(res, "Entry not found");
        const HubFile& file = *found;
        std::string etag = options.weakETag ? "W/" + file.etag() : file.etag();
        if (!options.omitETag) res.set_header("ETag", etag);
        if (!options.omitLastModified) res.set_header("Last-Modified", lastModified());
        res.set_header("Accept-Ranges", "bytes");

        const std::int64_t size = file.size();
        std::int64_t start = 0, last = size - 1;
        bool partial = false;
        auto range = req.get_header_value("Range");
        if (!range.empty() && !options.ignoreRange) {
            if (auto parsed = parseRange(range)) {
                std::int64_t first = parsed->first;
                std::int64_t end = parsed->second.value_or(size - 1);
                bool validatorMatches = true;
                if (req.has_header("If-Range")) {
                    auto ifRange = req.get_header_value("If-Range");
                    // A weak tag never satisfies If-Range; a date must equal Last-Modified.
                    validatorMatches = (!options.weakETag && !options.omitETag && ifRange == file.etag()) ||
                                       (!options.omitLastModified && ifRange == lastModified());
                }
                if (validatorMatches) {
                    if (first >= size) {
                        res.status = 416;
                        res.set_header("Content-Range", "bytes */" + std::to_string(size));
                        return;
                    }
                    start = first;
                    last = std::min(end, size - 1);
                    partial = true;
                }
            }
        }
        // Applies even when no Range was asked for: shift 5 on that file yields 206 "bytes
        // 5-99/100" for a client that wanted all of it.
        if (options.contentRangeShift) {
            start = std::clamp<std::int64_t>(start + *options.contentRangeShift, 0, size - 1);
            partial = true;
        }
        if (partial) {
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size));
        } else {
            res.status = 200;
        }
        // An empty file ends here: the type is set without a body, since httplib sets it only with
        // one.
        if (size == 0) {
            res.set_header("Content-Type", "application/octet-stream");
            return;
        }
        // The slice is shared with the provider, which httplib calls later, after this function
        // returned.
        auto body = std::make_shared<std::string>(
            file.content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(last - start + 1)));
        auto limit = options.dropAfterBytes;
        auto trickleBytes = options.trickleBytes;
        auto interval = options.trickleInterval;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body, limit, trickleBytes, interval, generation](
                                     std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each call writes at most 64 KiB, fewer when trickling.
                                     // Example: dropAfter 1000 writes bytes 0 to 999 of the slice,
                                     // then the next call, at offset 1000, returns false and the
                                     // connection is cut.
                                     std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                                     if (trickleBytes) n = std::min(n, *trickleBytes);
                                     if (limit) {
                                         if (static_cast<std::int64_t>(offset) >= *limit)
                                             return false;  // drop the connection
                                         n = std::min<std::size_t>(
                                             n, static_cast<std::size_t>(*limit - static_cast<std::int64_t>(offset)));
                                     }
                                     if (!sink.write(body->data() + offset, n)) return false;
                                     // Between trickled pieces the pause breaks off when the hub
                                     // stops or is reset, ending the transfer instead of stalling
                                     // the destructor or the next test.
                                     if (trickleBytes && interval.count() > 0 && !pause(interval, generation))
                                         return false;
                                     return true;
                                 });
    }

    // `generation`: the one the request's listener was opened for.
    void handle(const httplib::Request& req, httplib::Response& res, std::uint64_t generation) {
        passDoor();
        // The hub decides about ranges itself; keep the server library from slicing bodies again.
        const_cast<httplib::Request&>(req).ranges.clear();
        auto q = req.target.find('?');
        auto [stale, answer] =
            takeAnswer(req.path, q == std::string::npos ? std::string() : req.target.substr(q + 1), generation);
        if (stale) return refuse(res);
        if (answer && answer->hold) waitForRelease();
        if (answer && answer->kind == Answer::Kind::fixed) {
            fixed(*answer, res);
        } else if (auto t = treeRoute(req.path)) {
            tree(req, res, *t, generation);
        } else if (auto r = resolveRoute(req.path)) {
            resolve(req, res, *r, answer.value_or(Answer::file()), generation);
        } else {
            notFound(res, "Not found");
        }
        record(req, res.status, generation);
    }

    // A listener on `wantedPort` (a free port when 0) that serves `generation`, accepting once this returns.
    std::unique_ptr<Listener> open(int wantedPort, std::uint64_t generation) {
        auto listener = std::make_unique<Listener>();
        auto& server = listener->server;
        // A connection carries one request: one kept open would carry a test's requests into the
        // listener of the test before it.
        server.set_keep_alive_max_count(1);
        // Headers and body go out in separate writes: without this, each answer waits out the client's
        // delayed acknowledgement (about 40 ms per request on loopback).
        server.set_tcp_nodelay(true);
        // Each listener serves at most connectionsAtOnce requests at a time.
        server.new_task_queue = [] { return new httplib::ThreadPool(FakeHub::connectionsAtOnce); };
        server.Get(".*", [this, generation](const httplib::Request& req, httplib::Response& res) {
            handle(req, res, generation);
        });
        // The library binds with SO_REUSEPORT: a reset opens the new socket beside the old before closing
        // it, so the port is never free for another program to take.
        if (wantedPort == 0) {
            port = server.bind_to_any_port("127.0.0.1");
            if (port <= 0) throw std::runtime_error("fake hub: cannot bind a port on 127.0.0.1");
        } else if (!server.bind_to_port("127.0.0.1", wantedPort)) {
            throw std::runtime_error("fake hub: cannot bind 127.0.0.1:" + std::to_string(wantedPort));
        }
        Listener* opened = listener.get();
        listener->thread = std::thread([opened] {
            opened->server.listen_after_bind();
            opened->finished = true;
        });
        // stop() does nothing before the server runs.
        while (!server.is_running() && !listener->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The thread ended without the server ever running, so listening failed; it is joined
        // before throwing so no thread is left behind.
        if (!server.is_running()) {
            listener->thread.join();
            throw std::runtime_error("fake hub: cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        return listener;
    }
};

// Generation 0 matches `resets` as constructed.
FakeHub::FakeHub(int port) : impl_(std::make_unique<Impl>()) {
    if (port != 0) impl_->port = port;
    impl_->listener = impl_->open(port, 0);
}

// Stopping is announced first so that requests waiting at the door, in a hold or in a trickle
// pause wake and finish; only then is the open server stopped and every thread joined, retired
// ones included.
FakeHub::~FakeHub() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopSignal.notify_all();
    std::lock_guard lock(impl_->listenersMutex);
    impl_->listener->server.stop();
    impl_->listener->thread.join();
    for (auto& listener : impl_->retired) listener->thread.join();
}

int FakeHub::port() const {
    return impl_->port;
}
std::string FakeHub::baseURL() const {
    return impl_->baseURL();
}

// Static, so a test can name the path for scripted answers without a hub.
std::string FakeHub::resolvePath(const std::string& repo, const std::string& path, const std::string& revision) {
    return "/" + repo + "/resolve/" + revision + "/" + path;
}

std::string FakeHub::resolveURL(const std::string& repo, const std::string& path, const std::string& revision) const {
    return baseURL() + resolvePath(repo, path, revision);
}

std::string FakeHub::treeURL(const std::string& repo, const std::string& revision, const std::string& path) const {
    return baseURL() + "/api/models/" + repo + "/tree/" + revision + (path.empty() ? "" : "/" + path);
}

// A repository with the same identifier and revision as one already added replaces it.
void FakeHub::addRepository(HubRepository repository) {
    std::lock_guard lock(impl_->mutex);
    auto id = repository.id();
    auto revision = repository.revision();
    impl_->repositories[id].insert_or_assign(revision, std::move(repository));
}

// The edit runs with the hub's mutex held, so it must not call back into this hub. An unknown
// identifier or revision throws std::out_of_range; without a revision every revision of the
// repository is edited.
void FakeHub::updateRepository(const std::string& id, const std::function<void(HubRepository&)>& edit,
                               const std::optional<std::string>& revision) {
    std::lock_guard lock(impl_->mutex);
    auto& revisions = impl_->repositories.at(id);
    if (revision) return edit(revisions.at(*revision));
    for (auto& [rev, repository] : revisions) edit(repository);
}

// Without a revision, the first revision in sorted order that has the path gives the file.
std::optional<HubFile> FakeHub::file(const std::string& repo, const std::string& path,
                                     const std::optional<std::string>& revision) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->repositories.find(repo);
    if (it == impl_->repositories.end()) return std::nullopt;
    for (const auto& [rev, repository] : it->second) {
        if (revision && rev != *revision) continue;
        if (const HubFile* f = repository.file(path)) return *f;
    }
    return std::nullopt;
}

void FakeHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = std::max<std::size_t>(1, entries);
}

void FakeHub::enqueue(const std::string& path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[path].push_back(std::move(answer));
}

void FakeHub::setStandingAnswer(const std::string& path, std::optional<Answer> answer) {
    std::lock_guard lock(impl_->mutex);
    if (answer)
        impl_->standing[path] = std::move(*answer);
    else
        impl_->standing.erase(path);
}

// An empty function removes the path's responder instead of storing it.
void FakeHub::setDynamicAnswer(const std::string& path, DynamicAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    if (answer)
        impl_->dynamic[path] = std::move(answer);
    else
        impl_->dynamic.erase(path);
}

std::size_t FakeHub::heldRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heldNow;
}

bool FakeHub::waitForHeldRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->heldSignal.wait_for(lock, timeout, [&] { return impl_->heldNow >= count; });
}

// Tokens add up: releasing three while one request is held leaves two for the next held requests.
void FakeHub::releaseHeld(std::size_t count) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->releaseTokens += count;
    }
    impl_->stopSignal.notify_all();
}

void FakeHub::releaseAllHeld() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->releaseGeneration;
        impl_->releaseTokens = 0;
    }
    impl_->stopSignal.notify_all();
}

// No notification is needed: waiters only wait for the door to open.
void FakeHub::holdDoor() {
    std::lock_guard lock(impl_->mutex);
    impl_->doorHeld = true;
}

void FakeHub::openDoor() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->doorHeld = false;
    }
    impl_->stopSignal.notify_all();
}

bool FakeHub::waitAtDoor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->heldSignal.wait_for(lock, timeout, [&] { return impl_->atDoor >= count; });
}

// A copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeHub::requestsFor(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> result;
    for (const auto& r : impl_->recorded)
        if (r.path == path) result.push_back(r);
    return result;
}

// Releases every held request, clears all scripted state and bumps the generation before opening
// the new listener. The new socket is bound beside the old before the old closes, so the port
// stays taken throughout; retired listeners that have finished are joined here, the rest on a
// later reset or in the destructor.
void FakeHub::reset() {
    std::lock_guard listeners(impl_->listenersMutex);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->releaseGeneration;
        impl_->releaseTokens = 0;
        impl_->dynamic.clear();
        impl_->repositories.clear();
        impl_->queued.clear();
        impl_->standing.clear();
        impl_->recorded.clear();
        impl_->pageSize = 1000;
        generation = ++impl_->resets;
    }
    impl_->stopSignal.notify_all();
    // Opened only now, so that whatever it accepts was sent after the reset.
    auto fresh = impl_->open(impl_->port, generation);
    // Closing the old socket drops the connections still in its kernel queue; the server behind it
    // ends those it had accepted unread and refuses the requests it reads from now on. It finishes on
    // its own: the requests it still answers may belong to a client that no longer reads.
    impl_->listener->server.stop();
    impl_->retired.push_back(std::move(impl_->listener));
    impl_->listener = std::move(fresh);
    std::erase_if(impl_->retired, [](const std::unique_ptr<Listener>& listener) {
        if (!listener->finished) return false;
        listener->thread.join();
        return true;
    });
}

std::string FakeHub::httpDate(std::chrono::system_clock::time_point time) {
    // Seconds since the epoch as a double, since the date conversion takes an interval in seconds.
    const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return platform::HTTPDate::format(platform::Date::fromTimeIntervalSince1970(seconds));
}

// The same value on every call, so an If-Range date copied from a Last-Modified header always
// matches it.
std::string FakeHub::lastModified() {
    return "Tue, 02 Jan 2024 03:04:05 GMT";
}

}  // namespace fakehub
