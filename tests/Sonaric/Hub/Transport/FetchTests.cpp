/*
 * Tests the hub fetch layer against the fake hub serving vocab.json. fetchValidatedData returns
 * the body or refuses HTML, empty bodies and error statuses as DownloadError cases. A 503 carrying
 * Retry-After becomes a RetryPolicy::RetryAfterHint. ModelHub::fetchFile repeats attempts, waiting
 * either the server's delay or a doubling base delay, with waits recorded by HubTest rather than
 * slept. fetchWithAuth returns any response unchecked, and hubRequest builds anonymous requests
 * with a fixed timeout. Offline mode blocks all three calls before anything is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HubTestSupport.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/FileFetch.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"

using namespace sonaric;
using fakehub::Answer;
using fakehub::FakeHub;
using hubtest::kRepo;

namespace {

class FetchTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        fakehub::HubRepository repo(kRepo);
        repo.addFile("vocab.json", "{\"a\": 1}");
        hub->addRepository(std::move(repo));
    }
    // The full URL is what requests are sent to. path() is the key the fake hub uses to queue
    // answers and log requests for that file.
    std::string url() const { return hub->resolveURL(kRepo, "vocab.json"); }
    std::string path() const { return FakeHub::resolvePath(kRepo, "vocab.json"); }

    // Returns the DownloadError that the fetch threw. If nothing is thrown, it records a failure
    // and returns a filler error so the caller's assertions still run; any other exception type
    // escapes.
    DownloadError fetchError() {
        try {
            fetchValidatedData(hubRequest(url()), ModelHub::session(), "vocab.json");
        } catch (const DownloadError& e) {
            return e;
        }
        ADD_FAILURE() << "no DownloadError";
        return DownloadError::invalidResponse();
    }
};

TEST_F(FetchTest, ValidatedFetchReturnsTheBody) {
    auto body = fetchValidatedData(hubRequest(url()), ModelHub::session(), "vocab.json");
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\": 1}");
    auto request = hub->requestsFor(path()).at(0);
    // A validated fetch is sent anonymously and whole: no cookie, no credentials, no Range.
    EXPECT_FALSE(request.header("Cookie"));
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("Range"));
}

TEST_F(FetchTest, ResponsesThatAreNotTheFileAreRefused) {
    struct Case {
        Answer answer;
        DownloadError::Case errorCase;
        std::string reason;
    };
    // Each queued answer serves only the next request. Status failures carry an empty reason: 404
    // maps to downloadFailed and 429 to rateLimited. Content problems map to invalidArtifact with
    // a reason naming what was wrong.
    const Case cases[] = {
        {Answer::html(200), DownloadError::Case::invalidArtifact,
         "server returned Content-Type: text/html; charset=utf-8"},
        {Answer::empty(200), DownloadError::Case::invalidArtifact, "empty file"},
        {Answer::htmlBodyOnly(200), DownloadError::Case::invalidArtifact, "response body begins with HTML markup"},
        {Answer::withStatus(404), DownloadError::Case::downloadFailed, ""},
        {Answer::withStatus(429), DownloadError::Case::rateLimited, ""},
    };
    for (const auto& c : cases) {
        hub->enqueue(path(), c.answer);
        auto error = fetchError();
        EXPECT_EQ(error.errorCase(), c.errorCase) << error.what();
        EXPECT_EQ(error.reason(), c.reason);
    }
}

TEST_F(FetchTest, RateLimitWithRetryAfterBecomesAHint) {
    // A 503 with "Retry-After: 7" is thrown as a hint carrying 7.0 seconds instead of as a
    // DownloadError.
    hub->enqueue(path(), Answer::withStatus(503, {{"Retry-After", "7"}}));
    try {
        fetchValidatedData(hubRequest(url()), ModelHub::session(), "vocab.json");
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint& hint) {
        EXPECT_EQ(hint.retryAfter(), 7.0);
    }
}

TEST_F(FetchTest, FetchFileRetriesTransientFailuresWithTheServerDelay) {
    hub->enqueue(path(), Answer::withStatus(503, {{"Retry-After", "2"}}));
    hub->enqueue(path(), Answer::withStatus(503, {{"Retry-After", FakeHub::httpDate(std::chrono::system_clock::now() +
                                                                                    std::chrono::hours(1))}}));
    // Arguments after the label are the attempt limit (3) and the base delay (0.5). The two queued
    // 503s take the first two attempts, and the third gets the file.
    auto body = ModelHub::fetchFile(url(), "vocab.json", 3, 0.5);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\": 1}");
    EXPECT_EQ(hub->requestsFor(path()).size(), 3u);
    ASSERT_EQ(sleeps->size(), 2u);
    // The server's delay wins over the base delay. Retry-After "2" gives 2.0, while an HTTP date
    // one hour ahead gives 3600 seconds, which is capped at 30.
    EXPECT_DOUBLE_EQ((*sleeps)[0], 2.0);
    EXPECT_DOUBLE_EQ((*sleeps)[1], 30.0);  // an hour away, capped
}

TEST_F(FetchTest, FetchFileGivesUpAfterMaxAttempts) {
    // The standing answer serves every request, so all three attempts see an empty body.
    hub->setStandingAnswer(path(), Answer::empty(200));
    try {
        ModelHub::fetchFile(url(), "vocab.json", 3, 0.25);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.reason(), "empty file");
    }
    EXPECT_EQ(hub->requestsFor(path()).size(), 3u);
    // Waits double from the base delay, 0.25 then 0.5, with no wait after the last attempt. The
    // error thrown is the last attempt's.
    EXPECT_THAT(*sleeps, ::testing::ElementsAre(0.25, 0.5));
}

TEST_F(FetchTest, OfflineModeRefusesWithoutSendingAnything) {
    ModelHub::setOfflineMode(true);
    auto expectRefused = [](auto&& call, const std::string& operation) {
        try {
            call();
            ADD_FAILURE() << "not refused: " << operation;
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
            EXPECT_EQ(e.operation(), operation);
        }
    };
    expectRefused([&] { ModelHub::fetchFile(url(), "vocab", 4, 1.0); }, "fetchFile(vocab)");
    // fetchValidatedData reports its refusal as "fetchFile(label)", the same as fetchFile.
    // fetchWithAuth instead names the full URL.
    expectRefused([&] { fetchValidatedData(hubRequest(url()), ModelHub::session(), "vocab"); }, "fetchFile(vocab)");
    expectRefused([&] { ModelHub::fetchWithAuth(url()); }, "fetchWithAuth(" + url() + ")");
    EXPECT_TRUE(hub->requests().empty());
    // The offline refusal is not retried, so no wait is recorded either.
    EXPECT_TRUE(sleeps->empty());
}

TEST_F(FetchTest, FetchWithAuthReturnsAnyAnswerUnchecked) {
    // A 404 comes back as body and response without throwing, and the hub's "Entry not found" body
    // is passed through.
    auto [body, response] = ModelHub::fetchWithAuth(hub->resolveURL(kRepo, "missing"));
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_THAT(std::string(body.begin(), body.end()), ::testing::HasSubstr("Entry not found"));
    EXPECT_FALSE(hub->requests().at(0).header("Authorization"));
}

TEST_F(FetchTest, HubRequestsAreAnonymousWithTheFixedTimeout) {
    auto request = hubRequest(url());
    // The fixed timeout is 1800 seconds, with cookie handling off and no headers set.
    EXPECT_EQ(request.timeoutInterval, 1800.0);
    EXPECT_FALSE(request.httpShouldHandleCookies);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_FALSE(ModelHub::session()->configuration().httpShouldSetCookies);
    // Every call returns the same shared session, configured not to set cookies.
    EXPECT_EQ(ModelHub::session(), ModelHub::session());
}

}  // namespace
