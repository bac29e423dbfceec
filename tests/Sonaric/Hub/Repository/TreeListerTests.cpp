/*
 * Tests HFTreeLister::listTree against the fake hub through RepositoryTest's setup, so retry waits
 * are recorded in `sleeps` instead of slept. The tests cover how tree pages become RemoteFile
 * entries, including malformed entries, and how the filter decides which directories cost requests
 * and which files are kept. They also cover how Link-header pagination and repository overrides
 * shape the request URLs, and how page and depth bounds stop listings that would never end. The
 * error tests check that each unsuccessful answer maps to a DownloadError case, that only busy
 * answers are retried, with bounded delays, and that cancellation or offline mode cuts a listing
 * short.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Repository/HFTreeLister.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace {

using namespace sonaric;
using repotest::RepositoryTest;
using Kind = RemoteFile::ContentID::Kind;

// Keeps every file and descends into every directory.
const HFTreeLister::Filter everything = [](const std::string&, bool) { return true; };

// Lists "Org/repo" at "main" through the shared hub session; with the defaults, it lists from the
// root with no filtering and the lister's default limits.
std::vector<RemoteFile> list(std::string_view path = "", const HFTreeLister::Filter& filter = everything,
                             HFTreeLister::Limits limits = {}) {
    return HFTreeLister::listTree("Org/repo", "main", path, filter, ModelHub::session(), limits);
}

// Small bounds, so that a walk that would never end is cut short after a few requests.
constexpr HFTreeLister::Limits tightLimits{.maxPagesPerDirectory = 12, .maxDirectoryDepth = 5};

template <typename F>
DownloadError downloadErrorOf(F&& f) {
    try {
        f();
    } catch (const DownloadError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    ADD_FAILURE() << "no error";
    return DownloadError::invalidResponse();
}

class TreeListerTest : public RepositoryTest {};

TEST_F(TreeListerTest, ReadsEntriesWithTheirSizesAndContentIdentifiers) {
    // One root page written by hand, so that every odd entry shape is there exactly once.
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("dir/inner.bin", "12345"));
    // Only the root page is answered by hand; "dir" is still listed from the repository added
    // above, which is why two requests are expected.
    hub->enqueue("/api/models/Org/repo/tree/main",
                 fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, R"([
        {"type":"file","path":"lfs.bin","size":10,"oid":"gitid","lfs":{"oid":"AB12","size":10}},
        {"type":"file","path":"plain.json","size":0,"oid":"0123abcd"},
        {"type":"file","path":"lfs-no-oid.bin","size":12.0,"oid":"top","lfs":{"size":12}},
        {"type":"file","path":"lfs-not-object.bin","size":3.5,"oid":"top","lfs":"x"},
        {"type":"file","path":"no-size-no-oid.txt"},
        {"type":"file","path":"string-size.txt","size":"7","oid":7},
        {"type":"symlink","path":"link","size":1},
        {"path":"untyped"},
        {"type":"file","size":1},
        {"type":"directory","path":"dir","size":0,"oid":"treeid"},
        {"type":"file","path":"last.txt","size":9007199254740993,"oid":"ff"}
    ])"));
    auto files = list();
    // Expected results, entry by entry: an lfs object's oid becomes a SHA-256 and outranks the git
    // oid; a plain oid is a git SHA-1; 12.0 is read as 12, but 3.5 and the string "7" give -1;
    // "lfs" given as a string, or with no oid, gives no content ID; the symlink and the entries
    // without a type or path are dropped; "dir" is replaced by its contents at its own place;
    // 9007199254740993, which is 2^53+1 and not exact as a double, is kept exactly.
    std::vector<RemoteFile> expected = {
        {"lfs.bin", 10, RemoteFile::ContentID::lfsSHA256("AB12")},
        {"plain.json", 0, RemoteFile::ContentID::gitBlobSHA1("0123abcd")},
        {"lfs-no-oid.bin", 12, std::nullopt},
        {"lfs-not-object.bin", -1, std::nullopt},
        {"no-size-no-oid.txt", -1, std::nullopt},
        {"string-size.txt", -1, std::nullopt},
        {"dir/inner.bin", 5, RemoteFile::ContentID::lfsSHA256(hub->file("Org/repo", "dir/inner.bin")->sha256)},
        {"last.txt", 9007199254740993, RemoteFile::ContentID::gitBlobSHA1("ff")},
    };
    EXPECT_EQ(files, expected);
    auto requests = treeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/models/Org/repo/tree/main");
    // The first page is requested without any query.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[1].path, "/api/models/Org/repo/tree/main/dir");
}

TEST_F(TreeListerTest, FilterDecidesWhichDirectoriesCostRequestsAndWhichFilesAreKept) {
    fakehub::HubRepository repo("Org/repo");
    repo.addFile("a/x.bin", "1").addFile("a/deep/y.bin", "22").addFile("b/z.bin", "333").addFile("top.json", "{}");
    hub->addRepository(repo);
    std::vector<std::pair<std::string, bool>> asked;
    // The filter is called with each path and whether that path is a directory.
    auto files = list("", [&](const std::string& path, bool isDirectory) {
        asked.emplace_back(path, isDirectory);
        // Rejecting "b" saves its request, and rejecting "a/x.bin" drops only that file.
        return path != "b" && path != "a/x.bin";
    });
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    // The files of an accepted directory replace its entry, with full paths from the root.
    EXPECT_THAT(paths, ::testing::ElementsAre("a/deep/y.bin", "top.json"));
    EXPECT_THAT(asked, ::testing::Contains(std::make_pair(std::string("a/deep"), true)));
    for (const auto& r : treeRequests()) EXPECT_EQ(r.path.find("/tree/main/b"), std::string::npos) << r.path;
    // Three pages are requested: the root, "a" and "a/deep"; "b" is never asked for.
    EXPECT_EQ(treeRequests().size(), 3u);  // root, a, a/deep
}

TEST_F(TreeListerTest, FollowsLinkPagesInOrderAndListsASubPath) {
    fakehub::HubRepository repo("Org/repo");
    for (int i = 0; i < 5; ++i) repo.addFile("sub/f" + std::to_string(i) + ".bin", std::string(i + 1, 'x'));
    hub->addRepository(repo);
    // With two entries per page, the five files take three pages.
    hub->setPageSize(2);
    auto files = list("sub");
    ASSERT_EQ(files.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(files[i].path, "sub/f" + std::to_string(i) + ".bin");
        EXPECT_EQ(files[i].size, i + 1);
    }
    auto requests = treeRequests();
    ASSERT_EQ(requests.size(), 3u);  // one request per page, the URL the hub named
    EXPECT_EQ(requests[0].query, "");
    // Each later page uses the cursor from the hub's Link header, here 2 and then 4.
    EXPECT_EQ(requests[1].query, "cursor=2");
    EXPECT_EQ(requests[2].query, "cursor=4");
}

TEST_F(TreeListerTest, RepositoryOverrideIsAppliedToThePageURL) {
    hub->addRepository(fakehub::HubRepository("Mirror/other").addFile("m.bin", "m"));
    // The override replaces the repository in the page URL, while the caller still asks for
    // "Org/repo".
    ModelRegistry::setRepoOverrides({{"Org/repo", "Mirror/other"}});
    auto files = list();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(treeRequests().at(0).path, "/api/models/Mirror/other/tree/main");
}

TEST_F(TreeListerTest, RepeatingCursorIsAnErrorWithTheWarning) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    const std::string self = hub->treeURL("Org/repo", "main");
    // The page links to itself as the next page, so following it would loop forever.
    hub->setStandingAnswer("/api/models/Org/repo/tree/main",
                           fakehub::Answer::withStatus(
                               200, {{"Content-Type", "application/json"}, {"Link", "<" + self + ">; rel=\"next\""}},
                               R"([{"type":"file","path":"a.bin","size":1}])"));
    auto error = downloadErrorOf([] { list(); });
    EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    EXPECT_EQ(treeRequests().size(), 1u);
    // The lister stops after one page with invalidResponse and logs a warning under the
    // "HFTreeLister" category.
    EXPECT_TRUE(
        logged("Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s).", "HFTreeLister"));
}

TEST_F(TreeListerTest, EndlessPaginationStopsAtThePageBound) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    const std::string base = hub->treeURL("Org/repo", "main");
    // Each answer is an empty page linking to the next cursor: the empty query links to 1,
    // "cursor=1" links to 2, and so on without end.
    hub->setDynamicAnswer("/api/models/Org/repo/tree/main", [base](const std::string& query) {
        long next = query.empty() ? 1 : std::stol(query.substr(query.find('=') + 1)) + 1;
        return fakehub::Answer::withStatus(
            200,
            {{"Content-Type", "application/json"},
             {"Link", "<" + base + "?cursor=" + std::to_string(next) + ">; rel=\"next\""}},
            "[]");
    });
    auto error = downloadErrorOf([] { list("", everything, tightLimits); });
    EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    // The listing fails after exactly maxPagesPerDirectory requests, which is 12 here.
    EXPECT_EQ(treeRequests().size(), tightLimits.maxPagesPerDirectory);
}

TEST_F(TreeListerTest, EndlessNestingStopsAtTheDepthBound) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    std::string path;
    // Builds a chain "d", "d/d", and so on, one page per level for levels 0 through 6, which is
    // one level deeper than the 5-level bound plus the root.
    for (std::size_t level = 0; level <= tightLimits.maxDirectoryDepth + 1; ++level) {
        std::string child = path.empty() ? "d" : path + "/d";
        hub->setStandingAnswer("/api/models/Org/repo/tree/main" + (path.empty() ? "" : "/" + path),
                               fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}},
                                                           R"([{"type":"directory","path":")" + child + R"("}])"));
        path = child;
    }
    auto error = downloadErrorOf([] { list("", everything, tightLimits); });
    EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    // The walk fails after maxDirectoryDepth + 1 = 6 requests, the root plus 5 nested pages.
    EXPECT_EQ(treeRequests().size(), tightLimits.maxDirectoryDepth + 1);
}

TEST_F(TreeListerTest, UnsuccessfulAnswersAreErrors) {
    struct Case {
        const char* name;
        fakehub::Answer answer;
        DownloadError::Case expected;
    };
    // Only 429 and 503 count as busy and are retried; a 500 or a 404 with a JSON body gives
    // invalidResponse, and a 404 HTML page gives htmlErrorResponse.
    const std::vector<Case> cases = {
        {"404 with the hub's error object",
         fakehub::Answer::withStatus(404, {{"Content-Type", "application/json"}},
                                     R"({"error":"Repository not found"})"),
         DownloadError::Case::invalidResponse},
        {"404 with an HTML page", fakehub::Answer::html(404), DownloadError::Case::htmlErrorResponse},
        {"500 with an empty JSON array", fakehub::Answer::withStatus(500, {{"Content-Type", "application/json"}}, "[]"),
         DownloadError::Case::invalidResponse},
        {"200 with an object", fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, R"({"a":1})"),
         DownloadError::Case::invalidResponse},
        {"200 with an array of numbers",
         fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, "[1,2]"),
         DownloadError::Case::invalidResponse},
        {"429", fakehub::Answer::withStatus(429, {{"Retry-After", "3"}}, "[]"), DownloadError::Case::rateLimited},
        {"503", fakehub::Answer::withStatus(503), DownloadError::Case::rateLimited},
    };
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("dir/a.bin", "a"));
    const std::string page = "/api/models/Org/repo/tree/main/dir";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset hub and cleared sleeps, so request counts and recorded
        // waits from the previous case do not carry over.
        hub->reset();
        hub->addRepository(fakehub::HubRepository("Org/repo").addFile("dir/a.bin", "a"));
        sleeps->clear();
        // Every request of the page gets the answer: a rate limit that never lifts outlasts the
        // retries and ends in the error a single one used to give.
        hub->setStandingAnswer(page, c.answer);
        auto error = downloadErrorOf([] { list("dir"); });
        EXPECT_EQ(error.errorCase(), c.expected);
        if (c.expected == DownloadError::Case::rateLimited) {
            EXPECT_EQ(error.message(),
                      "Rate limited while listing files in dir (HTTP " + std::to_string(c.answer.status) + ")");
            // A busy answer that never lifts is asked for exactly transferAttempts times before
            // the error is raised.
            EXPECT_EQ(hub->requestsFor(page).size(), static_cast<std::size_t>(RetryPolicy::transferAttempts));
        } else {
            EXPECT_EQ(hub->requestsFor(page).size(), 1u) << "an answer no retry can change is not asked again";
            EXPECT_TRUE(sleeps->empty());
        }
    }
}

TEST_F(TreeListerTest, RootRateLimitMessageAndUnparsableBody) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    hub->setStandingAnswer("/api/models/Org/repo/tree/main", fakehub::Answer::withStatus(429));
    // For the root, the rate-limit message has no " in <path>" part.
    EXPECT_EQ(downloadErrorOf([] { list(); }).message(), "Rate limited while listing files (HTTP 429)");
    // The standing 429 is cleared so that it no longer answers the root page.
    hub->setStandingAnswer("/api/models/Org/repo/tree/main", std::nullopt);

    hub->enqueue("/api/models/Org/repo/tree/main",
                 fakehub::Answer::withStatus(200, {{"Content-Type", "application/json"}}, "[{\"type\":"));
    try {
        list();
        FAIL() << "no error";
    } catch (const platform::PlatformError& e) {
        // A truncated JSON body is not a DownloadError; it surfaces as a PlatformError in the
        // cocoa domain with the code propertyListReadCorrupt.
        EXPECT_TRUE(e.is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::propertyListReadCorrupt));
    }
}

TEST_F(TreeListerTest, FailureInsideASubdirectoryFailsTheWholeListing) {
    fakehub::HubRepository repo("Org/repo");
    repo.addFile("a.bin", "a").addFile("sub/b.bin", "b");
    hub->addRepository(repo);
    // The root page succeeds, but the busy "sub" page makes the whole listing fail with
    // rateLimited; the lister returns no partial result.
    hub->setStandingAnswer("/api/models/Org/repo/tree/main/sub", fakehub::Answer::withStatus(503));
    EXPECT_EQ(downloadErrorOf([] { list(); }).errorCase(), DownloadError::Case::rateLimited);
}

TEST_F(TreeListerTest, ABusyPageIsAskedForAgainAfterTheServersBoundedDelay) {
    struct Case {
        const char* name;
        std::vector<fakehub::Answer> before;  // answered to the page before the listing itself
        std::vector<double> waits;
    };
    // Formats an HTTP date the given number of hours from now, for a Retry-After header given as a
    // date.
    const auto in = [](std::chrono::hours hours) {
        return fakehub::FakeHub::httpDate(std::chrono::system_clock::now() + hours);
    };
    // Expected waits: an explicit Retry-After of 3 gives 3.0; no header gives transferBackoff; an
    // oversized delay, as a number or as a date, is cut to maximumServerDelay; three busy answers
    // in a row wait 1.0, 2.0 and then 4.0, doubling each time.
    const std::vector<Case> cases = {
        {"429 with Retry-After", {fakehub::Answer::withStatus(429, {{"Retry-After", "3"}})}, {3.0}},
        {"503 without Retry-After", {fakehub::Answer::withStatus(503)}, {RetryPolicy::transferBackoff}},
        // A hostile delay is cut to the bound file downloads honour, as a number or as a date.
        {"huge Retry-After",
         {fakehub::Answer::withStatus(429, {{"Retry-After", "99999999999"}})},
         {RetryPolicy::maximumServerDelay}},
        {"Retry-After a year ahead",
         {fakehub::Answer::withStatus(503, {{"Retry-After", in(std::chrono::hours(24 * 365))}})},
         {RetryPolicy::maximumServerDelay}},
        {"three busy answers",
         {fakehub::Answer::withStatus(503), fakehub::Answer::withStatus(429), fakehub::Answer::withStatus(503)},
         {1.0, 2.0, 4.0}},
    };
    fakehub::HubRepository repo("Org/repo");
    repo.addFile("a.bin", "a").addFile("sub/b.bin", "bb").addFile("sub/c.bin", "ccc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->reset();
        hub->addRepository(repo);
        sleeps->clear();
        // The subdirectory's page is the busy one: the walk goes on where it stood, and nothing the
        // root page gave is listed twice.
        for (const auto& answer : c.before) hub->enqueue("/api/models/Org/repo/tree/main/sub", answer);
        const auto files = list();
        std::vector<std::string> paths;
        for (const auto& file : files) paths.push_back(file.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "sub/b.bin", "sub/c.bin"}));
        EXPECT_EQ(*sleeps, c.waits);
        // The root page is fetched once, so a retry repeats only the busy page.
        EXPECT_EQ(hub->requestsFor("/api/models/Org/repo/tree/main").size(), 1u);
        // The busy page is asked once per queued busy answer, plus once for the answer that
        // succeeds.
        EXPECT_EQ(hub->requestsFor("/api/models/Org/repo/tree/main/sub").size(), c.before.size() + 1);
    }
}

TEST_F(TreeListerTest, AWaitForABusyHubEndsWhenTheListingIsCancelled) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    hub->setStandingAnswer("/api/models/Org/repo/tree/main",
                           fakehub::Answer::withStatus(429, {{"Retry-After", "99999999999"}}));
    // With the recorded sleep removed, the huge Retry-After becomes a real wait, which only
    // cancellation can end.
    RetryPolicy::setSleepFunction(nullptr);  // the real, cancellable wait
    auto task = platform::Task<std::vector<RemoteFile>>([] { return list(); });
    while (treeRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancelling while the task waits out the Retry-After must end that wait with a cancellation
    // error.
    task.cancel();
    try {
        task.value();
        FAIL() << "no error";
    } catch (...) {
        EXPECT_TRUE(platform::isCancellation(std::current_exception()));
    }
    // No retry follows the cancelled wait.
    EXPECT_EQ(treeRequests().size(), 1u);
}

TEST_F(TreeListerTest, OfflineModeRefusesBeforeAnyRequest) {
    hub->addRepository(fakehub::HubRepository("Org/repo").addFile("a.bin", "a"));
    ModelHub::setOfflineMode(true);
    auto error = downloadErrorOf([] { list("models/x"); });
    EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    // The error's operation names the full tree page path, including the sub-path, even though no
    // request was sent.
    EXPECT_EQ(error.operation(), "listTree(/api/models/Org/repo/tree/main/models/x)");
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
