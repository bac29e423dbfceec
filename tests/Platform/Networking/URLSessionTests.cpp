/*
 * Drives URLSession against a FakeHub server: plain fetches, redirects, transport errors, idle
 * timeouts, delegate callbacks, cancellation from several directions, downloads to temporary
 * files, header checks and invalidation. The fixture builds one hub for the whole suite and
 * refills it with a fresh repository before every test. Each test gets its own ephemeral session,
 * which TearDown cancels. Tests that steer the server enqueue a scripted Answer for a path before
 * issuing the request. RecordingDelegate captures the callback sequence under one mutex and lets
 * the test block until data or completion arrives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Networking/URLSession.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

using namespace platform;
using fakehub::Answer;
using fakehub::FakeHub;
using fakehub::HubRepository;

namespace {

// Repository name used both to fill the hub and to build every file URL and server path.
constexpr const char* kRepo = "Org/repo";

class URLSessionTest : public ::testing::Test {
protected:
    // One hub serves the whole suite; SetUp resets it instead of recreating it for each test.
    static void SetUpTestSuite() { hub_ = new FakeHub(); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    // The header test expects an empty request log without doing anything itself, so it relies on
    // reset starting each test clean. big.bin is 300 * 1024 = 307200 bytes, the figure the size
    // checks below are built on.
    void SetUp() override {
        hub_->reset();
        HubRepository repo(kRepo);
        repo.addFile("small.txt", "hello, hub");
        repo.addFile("big.bin", fakehub::patternBytes(300 * 1024, 7));
        hub_->addRepository(std::move(repo));
        session_ = URLSession::create(URLSessionConfiguration::ephemeral());
    }
    // Cancels anything still running so an abandoned transfer cannot outlive the test and touch
    // the next test's hub state.
    void TearDown() override { session_->invalidateAndCancel(); }

    // Gives the hub's URL for a file of kRepo; FakeHub::resolvePath gives the matching server path
    // used with enqueue and requestsFor.
    std::string url(const std::string& path) const { return hub_->resolveURL(kRepo, path); }
    static std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

    // Runs body and returns the code of the PlatformError it throws, checking that the error is in
    // the URL domain. If body returns normally, the test is marked failed and 0 is returned.
    // Exceptions of other types are not caught here and propagate out of the test.
    static std::int64_t urlErrorCode(const std::function<void()>& body) {
        try {
            body();
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), ErrorDomain::url) << e.what();
            return e.code();
        }
        ADD_FAILURE() << "no error thrown";
        return 0;
    }

    static FakeHub* hub_;
    std::shared_ptr<URLSession> session_;
};

FakeHub* URLSessionTest::hub_ = nullptr;

// Records delegate events in order.
class RecordingDelegate : public URLSessionDataDelegate {
public:
    // Returns the configured disposition, so a test can refuse the body by setting disposition to
    // cancel before resuming the task.
    ResponseDisposition didReceiveResponse(URLSessionDataTask&, const HTTPURLResponse& response) override {
        std::lock_guard lock(mutex);
        events.push_back("response " + std::to_string(response.statusCode));
        this->response = response;
        return disposition;
    }
    // Consecutive chunks collapse into one data event, so the recorded sequence does not depend on
    // how many reads the transfer takes. All the bytes still go into body. With
    // cancelAfterFirstData set, the task is cancelled from inside this callback.
    void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex);
        if (events.empty() || events.back() != "data") events.push_back("data");
        body.append(reinterpret_cast<const char*>(data.data()), data.size());
        if (cancelAfterFirstData) task.cancel();
        dataArrived.notify_all();
    }
    // Stores the error, which is null on success, and sets done; several tests check that this
    // runs exactly once per task.
    void didComplete(URLSessionTask&, std::exception_ptr e) override {
        std::lock_guard lock(mutex);
        events.push_back("complete");
        error = e;
        done = true;
        completed.notify_all();
    }
    void waitForCompletion() {
        std::unique_lock lock(mutex);
        completed.wait(lock, [&] { return done; });
    }
    // Also wakes on done, so a transfer that ends without delivering any bytes cannot leave the
    // caller waiting forever.
    void waitForData() {
        std::unique_lock lock(mutex);
        dataArrived.wait(lock, [&] { return !body.empty() || done; });
    }

    // Guards every field below, since the callbacks may run on other threads while the test thread
    // reads the results after waiting.
    std::mutex mutex;
    std::condition_variable completed, dataArrived;
    std::vector<std::string> events;
    std::string body;
    std::optional<HTTPURLResponse> response;
    std::exception_ptr error;
    bool done = false;
    ResponseDisposition disposition = ResponseDisposition::allow;
    bool cancelAfterFirstData = false;
};

// Finds a loopback TCP port with nothing listening on it. addr's port is zero, so bind lets the
// kernel pick a free port, and getsockname reads back which one. Closing the socket then leaves
// the port unused, so connecting to it fails.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there now
    return ntohs(addr.sin_port);
}

// small.txt holds the 10-byte text "hello, hub", which is where the expected content length of 10
// comes from.
TEST_F(URLSessionTest, DataFetchReturnsBodyAndFinalResponse) {
    auto result = session_->data(URLRequest(url("small.txt")));
    EXPECT_EQ(text(result.data), "hello, hub");
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.response.expectedContentLength(), 10);
    EXPECT_EQ(result.response.value("etag"), hub_->file(kRepo, "small.txt")->etag());  // any case
    EXPECT_EQ(result.response.url, url("small.txt"));
}

// A 404 still comes back as a normal result carrying the server's error body; the status is not
// turned into an exception.
TEST_F(URLSessionTest, UnsuccessfulStatusesAreResultsNotErrors) {
    auto result = session_->data(URLRequest(url("missing.bin")));
    EXPECT_EQ(result.response.statusCode, 404);
    EXPECT_THAT(text(result.data), ::testing::HasSubstr("Entry not found"));
}

// The hub answers /elsewhere with a 307 to big.bin, and the Range header set on the first request
// must travel with it. bytes=100- yields a 206 with 307200 - 100 = 307100 bytes. The hub's log
// shows exactly one request for big.bin carrying that header, and response.url reports the final
// location.
TEST_F(URLSessionTest, RedirectsAreFollowedAndRequestHeadersTravelWithThem) {
    hub_->enqueue("/elsewhere", Answer::redirect(url("big.bin"), 307));
    URLRequest request(hub_->baseURL() + "/elsewhere");
    request.setValue("bytes=100-", "Range");
    auto result = session_->data(request);
    EXPECT_EQ(result.response.statusCode, 206);
    EXPECT_EQ(result.response.url, url("big.bin"));
    EXPECT_EQ(result.data.size(), 300u * 1024 - 100);
    auto hops = hub_->requestsFor(FakeHub::resolvePath(kRepo, "big.bin"));
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].header("Range"), "bytes=100-");
}

// A redirect from http to a file URL must fail with unsupportedURL instead of being followed.
TEST_F(URLSessionTest, RedirectToAnotherSchemeIsRefused) {
    hub_->enqueue("/escape", Answer::redirect("file:///etc/passwd"));
    auto code = urlErrorCode([&] { session_->data(URLRequest(hub_->baseURL() + "/escape")); });
    EXPECT_EQ(code, URLErrorCode::unsupportedURL);
}

// Three failures are checked: connecting to the unused port, the hub dropping the connection after
// 1000 bytes of big.bin, and an ftp URL, which is refused as unsupported.
TEST_F(URLSessionTest, TransportFailuresMapToURLErrorCodes) {
    EXPECT_EQ(
        urlErrorCode([&] { session_->data(URLRequest("http://127.0.0.1:" + std::to_string(closedPort()) + "/x")); }),
        URLErrorCode::cannotConnectToHost);
    hub_->enqueue(FakeHub::resolvePath(kRepo, "big.bin"), Answer::dropAfter(1000));
    EXPECT_EQ(urlErrorCode([&] { session_->data(URLRequest(url("big.bin"))); }), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(urlErrorCode([&] { session_->data(URLRequest("ftp://127.0.0.1/x")); }), URLErrorCode::unsupportedURL);
}

TEST_F(URLSessionTest, TimeoutIsAnIdleTimeoutNotACapOnTheTransfer) {
    // Ten pauses of 60 ms outlast a 250 ms timeout in total, but no single wait does.
    hub_->enqueue(FakeHub::resolvePath(kRepo, "small.txt"), Answer::trickle(1, std::chrono::milliseconds(60)));
    URLRequest request(url("small.txt"));
    request.timeoutInterval = 0.25;
    EXPECT_EQ(text(session_->data(request).data), "hello, hub");

    // Now each pause is 2000 ms against a 0.2 s limit, so a single wait already exceeds the
    // timeout and the fetch fails with timedOut.
    hub_->enqueue(FakeHub::resolvePath(kRepo, "small.txt"), Answer::trickle(2, std::chrono::milliseconds(2000)));
    request.timeoutInterval = 0.2;
    EXPECT_EQ(urlErrorCode([&] { session_->data(request); }), URLErrorCode::timedOut);
}

// A delegate task starts suspended and does nothing until resume(). Once done, it has reported
// response, data and completion in that order with no error. Its body equals the whole file, and
// the task keeps the final response for later inspection.
TEST_F(URLSessionTest, DelegateSeesResponseThenDataThenOneCompletion) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto task = session_->dataTask(URLRequest(url("big.bin")), delegate);
    EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
    task->resume();
    delegate->waitForCompletion();
    EXPECT_THAT(delegate->events, ::testing::ElementsAre("response 200", "data", "complete"));
    EXPECT_EQ(delegate->body, hub_->file(kRepo, "big.bin")->content);
    EXPECT_FALSE(delegate->error);
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    ASSERT_TRUE(task->response());
    EXPECT_EQ(task->response()->statusCode, 200);
}

TEST_F(URLSessionTest, CancellationReachesARunningTransfer) {
    // The body would take 30 s to trickle in; cancelling from outside ends it at once.
    hub_->enqueue(FakeHub::resolvePath(kRepo, "big.bin"), Answer::trickle(1024, std::chrono::milliseconds(100)));
    auto delegate = std::make_shared<RecordingDelegate>();
    auto task = session_->dataTask(URLRequest(url("big.bin")), delegate);
    task->resume();
    // Waiting for the first bytes makes sure the cancel lands on a transfer already under way, not
    // one still connecting.
    delegate->waitForData();
    task->cancel();
    delegate->waitForCompletion();
    EXPECT_TRUE(platform::isCancellation(delegate->error));
    // A body shorter than 307200 bytes shows the transfer stopped early, and the count shows
    // cancelling did not produce a second completion.
    EXPECT_LT(delegate->body.size(), 300u * 1024);
    EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "complete"), 1);
}

// The fetch blocks inside a platform::Task. Cancelling that task must abort the request in flight
// and surface URLErrorCode::cancelled as the task's value.
TEST_F(URLSessionTest, CancellingTheCallersTaskEndsABlockingFetch) {
    hub_->enqueue(FakeHub::resolvePath(kRepo, "big.bin"), Answer::trickle(512, std::chrono::milliseconds(100)));
    std::atomic<bool> started{false};
    platform::Task<std::int64_t> fetch([&]() -> std::int64_t {
        started = true;
        try {
            session_->data(URLRequest(url("big.bin")));
            return 0;
        } catch (const PlatformError& e) {
            return e.code();
        }
    });
    // Polls the hub's log until the request has arrived, so the cancel is tested against a fetch
    // already in flight.
    while (hub_->requestsFor(FakeHub::resolvePath(kRepo, "big.bin")).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fetch.cancel();
    EXPECT_EQ(fetch.value(), URLErrorCode::cancelled);

    // A task cancelled before the fetch starts sends nothing.
    auto before = hub_->requests().size();
    // This body spins until cancellation is visible from inside the task and only then calls
    // data(). The fetch therefore starts already cancelled and must fail without contacting the
    // hub, leaving the request count unchanged.
    platform::Task<std::int64_t> late([&]() -> std::int64_t {
        while (!platform::Task<>::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            session_->data(URLRequest(url("small.txt")));
            return 0;
        } catch (const PlatformError& e) {
            return e.code();
        }
    });
    late.cancel();
    EXPECT_EQ(late.value(), URLErrorCode::cancelled);
    EXPECT_EQ(hub_->requests().size(), before);
}

// Three paths to cancellation are covered. The delegate cancels from its own data callback, or it
// returns ResponseDisposition::cancel so no data event follows the response. The third is cancel()
// before resume(), which still completes the task with a cancellation error but sends nothing.
TEST_F(URLSessionTest, CancellationFromInsideACallbackAndBeforeStart) {
    auto fromCallback = std::make_shared<RecordingDelegate>();
    fromCallback->cancelAfterFirstData = true;
    auto task = session_->dataTask(URLRequest(url("big.bin")), fromCallback);
    task->resume();
    fromCallback->waitForCompletion();
    EXPECT_TRUE(platform::isCancellation(fromCallback->error));

    auto refused = std::make_shared<RecordingDelegate>();
    refused->disposition = ResponseDisposition::cancel;
    task = session_->dataTask(URLRequest(url("big.bin")), refused);
    task->resume();
    refused->waitForCompletion();
    EXPECT_THAT(refused->events, ::testing::ElementsAre("response 200", "complete"));
    EXPECT_TRUE(platform::isCancellation(refused->error));

    auto early = std::make_shared<RecordingDelegate>();
    auto before = hub_->requests().size();
    task = session_->dataTask(URLRequest(url("small.txt")), early);
    task->cancel();
    task->resume();
    early->waitForCompletion();
    EXPECT_TRUE(platform::isCancellation(early->error));
    EXPECT_EQ(hub_->requests().size(), before);
}

// The downloaded file is readable and writable by its owner only (mode 0600) and holds the full
// body. It exists only as long as result does, so leaving the inner scope deletes it.
TEST_F(URLSessionTest, DownloadWritesAnOwnerOnlyTemporaryFileThatGoesAwayWhenDropped) {
    std::filesystem::path location;
    {
        auto result = session_->download(URLRequest(url("big.bin")));
        location = result.file.path();
        EXPECT_EQ(result.response.statusCode, 200);
        struct stat st {};
        ASSERT_EQ(::stat(location.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(location, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, hub_->file(kRepo, "big.bin")->content);
    }
    EXPECT_FALSE(std::filesystem::exists(location));
}

// A CR LF in a header value could start a new header line; the request is rejected as badURL and
// never reaches the hub.
TEST_F(URLSessionTest, HeaderValuesWithLineBreaksAreRefused) {
    URLRequest request(url("small.txt"));
    request.setValue("x\r\nInjected: yes", "If-Range");
    EXPECT_EQ(urlErrorCode([&] { session_->data(request); }), URLErrorCode::badURL);
    EXPECT_TRUE(hub_->requests().empty());
}

// After finishTasksAndInvalidate, asking for a new task throws at once.
TEST_F(URLSessionTest, InvalidatedSessionTakesNoNewTasks) {
    session_->finishTasksAndInvalidate();
    EXPECT_THROW(session_->dataTask(URLRequest(url("small.txt"))), PlatformError);
}

}  // namespace
