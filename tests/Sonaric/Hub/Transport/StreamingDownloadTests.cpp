/*
 * Tests downloadFileAttempt against a FakeHub that serves two pattern-filled files and records
 * every request. Queued Answers replace the hub's normal reply to simulate drops, trickles,
 * redirects and error statuses. An attempt streams into a .partial file and keeps a validator side
 * file holding the answer's ETag or Last-Modified, so a later attempt can send Range and If-Range
 * and append to the partial file. The cases fix when both files are kept, rewritten or deleted,
 * along with the stall watchdog, the caller's cancellation and offline mode. The attempt helper
 * records each progress callback under a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "HubTestSupport.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"

using namespace sonaric;
using fakehub::Answer;
using fakehub::FakeHub;
using hubtest::kRepo;
using platform::logging::CaptureSink;
using platform::logging::LogType;

namespace {

// 256 KiB is 262144 bytes, the figure that appears in the size-mismatch message.
constexpr std::size_t kSize = 256 * 1024;

class StreamingDownloadTest : public hubtest::HubTest {
protected:
    // Each test gets a fresh repository. The partial and validator paths sit in the fixture's
    // directory and follow the file's name.
    void SetUp() override {
        HubTest::SetUp();
        fakehub::HubRepository repo(kRepo);
        repo.addFile("model.bin", fakehub::patternBytes(kSize, 3));
        repo.addFile("small.bin", fakehub::patternBytes(2048, 4));
        hub->addRepository(std::move(repo));
        partial = directory / "model.bin.partial";
        validator = directory / "model.bin.partial.etag";
    }
    std::string content(const std::string& name = "model.bin") const { return hub->file(kRepo, name)->content; }
    std::string etag(const std::string& name = "model.bin") const { return hub->file(kRepo, name)->etag(); }
    std::string path(const std::string& name = "model.bin") const { return FakeHub::resolvePath(kRepo, name); }

    // Defaults to a first attempt at model.bin of full size, with the repository's resolved URL
    // unless a url is given. The callback takes a lock because the test thread reads progress
    // while a transfer may still be calling back.
    std::filesystem::path attempt(std::int64_t number = 1, std::int64_t expected = kSize, DownloadConfig config = {},
                                  const std::string& name = "model.bin", std::string url = {}) {
        if (url.empty()) url = hub->resolveURL(kRepo, name);
        return downloadFileAttempt(number, name, hubRequest(url, config.timeout), partial, validator, expected, config,
                                   std::nullopt, [this](std::int64_t written, std::int64_t total) {
                                       std::lock_guard lock(progressMutex);
                                       progress.emplace_back(written, total);
                                   });
    }
    template <typename F>
    static DownloadError downloadError(F&& body) {
        try {
            body();
        } catch (const DownloadError& e) {
            return e;
        }
        ADD_FAILURE() << "no DownloadError";
        return DownloadError::invalidResponse();
    }
    // Returns the code of the PlatformError that body throws, or records a failure and returns 0.
    static std::int64_t urlErrorCode(const std::function<void()>& body) {
        try {
            body();
        } catch (const platform::PlatformError& e) {
            return e.code();
        }
        ADD_FAILURE() << "no PlatformError";
        return 0;
    }
    // Only the permission bits are kept. If stat fails, the zero-initialised struct yields 0.
    static unsigned mode(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    std::filesystem::path partial, validator;
    std::mutex progressMutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(StreamingDownloadTest, FreshDownloadStreamsIntoAnOwnerOnlyPartialFile) {
    EXPECT_EQ(attempt(), partial);
    // The returned path is the partial file itself, holding the whole content.
    EXPECT_EQ(readFile(partial), content());
    EXPECT_EQ(mode(partial), 0600u);
    EXPECT_FALSE(std::filesystem::exists(validator));  // dropped once the file passed validation
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(progress.back().second, static_cast<std::int64_t>(kSize));
    // Written byte counts strictly increase from one callback to the next, and the last one
    // reports the full size out of the full size.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST_F(StreamingDownloadTest, ResumesFromAStrongEntityTag) {
    writeFile(partial, content().substr(0, 10));
    // The trailing newline in the validator file does not stop it from being used.
    writeFile(validator, etag() + "\n");
    CaptureSink sink;
    EXPECT_EQ(attempt(2), partial);
    EXPECT_EQ(readFile(partial), content());
    auto request = hub->requestsFor(path()).at(0);
    EXPECT_EQ(request.header("Range"), "bytes=10-");
    EXPECT_EQ(request.header("If-Range"), etag());
    // The range starts right after the 10 held bytes, and the server answers 206 with only the
    // rest.
    EXPECT_EQ(request.status, 206);
    ASSERT_FALSE(progress.empty());
    // Progress counts from the start of the file, so even the first report is past the 10 held
    // bytes, and the total is the full size.
    EXPECT_GT(progress.front().first, 10);
    EXPECT_EQ(progress.front().second, static_cast<std::int64_t>(kSize));
    EXPECT_THAT(messages(sink, LogType::info), ::testing::Contains("Resuming model.bin from byte 10 (attempt 2)"));
}

TEST_F(StreamingDownloadTest, AChangedFileOnTheServerRestartsFromZero) {
    writeFile(partial, std::string(10, 'x'));
    // The server's current tag differs, so If-Range makes it answer 200 with the whole file.
    writeFile(validator, "\"stale-tag\"");
    // Interrupt the full answer so the rewritten validator can be seen.
    hub->enqueue(path(), Answer::dropAfter(5000));
    EXPECT_EQ(urlErrorCode([&] { attempt(); }), platform::URLErrorCode::networkConnectionLost);
    EXPECT_EQ(hub->requestsFor(path()).at(0).status, 200);
    // The new tag replaces the stale one before the body arrives, with owner-only mode. The held
    // 10 bytes are discarded, so after the drop the partial file holds exactly the first 5000
    // bytes.
    EXPECT_EQ(readFile(validator), etag());
    EXPECT_EQ(readFile(partial), content().substr(0, 5000));
    EXPECT_EQ(mode(validator), 0600u);
    // Progress restarts from zero rather than from the 10 bytes that were held.
    EXPECT_LE(progress.front().first, 5000);
}

TEST_F(StreamingDownloadTest, ResumeAfterADroppedConnectionThroughTheRetryLoop) {
    hub->enqueue(path(), Answer::dropAfter(100000));
    // The first request is cut after 100000 bytes. The loop waits 1 s, and attempt 2 resumes from
    // that byte.
    auto result = RetryPolicy::withRetry("model.bin", 4, 1.0, hubLogger(), [&](std::int64_t n) { return attempt(n); });
    EXPECT_EQ(readFile(result), content());
    auto requests = hub->requestsFor(path());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    EXPECT_THAT(*sleeps, ::testing::ElementsAre(1.0));
}

// The weak ETag is passed over, and the Last-Modified value is what lands in the validator file.
TEST_F(StreamingDownloadTest, ValidatorRules) {
    // A weak tag is never stored; Last-Modified is.
    auto weak = Answer::dropAfter(1000);
    weak.weakETag = true;
    hub->enqueue(path(), weak);
    EXPECT_THROW(attempt(), platform::PlatformError);
    EXPECT_EQ(readFile(validator), FakeHub::lastModified());

    // Neither validator: the partial can never be resumed, so the next attempt starts over.
    auto bare = Answer::dropAfter(1000);
    bare.omitETag = true;
    bare.omitLastModified = true;
    hub->enqueue(path(), bare);
    EXPECT_THROW(attempt(), platform::PlatformError);
    EXPECT_FALSE(std::filesystem::exists(validator));
    EXPECT_EQ(attempt(), partial);
    // With no validator file written, the partial file is not resumed, and the full file is
    // fetched again.
    EXPECT_FALSE(hub->requestsFor(path()).back().header("Range"));
    EXPECT_EQ(readFile(partial), content());
}

TEST_F(StreamingDownloadTest, UnusableValidatorsAreNeverSentAndTheirPartialIsDropped) {
    // The validators are empty, blank, carrying a CR LF line that would add a header, and not
    // UTF-8. None is sent, and each attempt starts from zero.
    const char* validators[] = {"", "  \n", "\"a\"\r\nX-Injected: 1", "\xff\xfe"};
    for (const char* v : validators) {
        writeFile(partial, content().substr(0, 10));
        writeFile(validator, v);
        EXPECT_EQ(attempt(), partial);
        auto last = hub->requestsFor(path()).back();
        EXPECT_FALSE(last.header("Range"));
        EXPECT_FALSE(last.header("X-Injected"));
        EXPECT_EQ(readFile(partial), content());
    }
    // No validator file at all.
    writeFile(partial, content().substr(0, 10));
    std::filesystem::remove(validator);
    EXPECT_EQ(attempt(), partial);
    EXPECT_FALSE(hub->requestsFor(path()).back().header("Range"));
}

TEST_F(StreamingDownloadTest, ACompletePartialIsCheckedLocally) {
    writeFile(partial, content());
    writeFile(validator, etag());
    EXPECT_EQ(attempt(), partial);
    // A partial file already at the expected size is validated locally, without any request, and
    // the validator file is removed once it passes.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(validator));

    // A "complete" partial that is an HTML page is thrown away and fetched again.
    writeFile(partial, "<!DOCTYPE html>" + std::string(kSize, ' '));
    writeFile(validator, etag());
    EXPECT_EQ(attempt(), partial);
    EXPECT_EQ(readFile(partial), content());
    EXPECT_FALSE(hub->requestsFor(path()).at(0).header("Range"));
}

TEST_F(StreamingDownloadTest, RefusedOrMisplacedRangesDeleteBothFiles) {
    // The server's file is shorter than what we hold: 416.
    writeFile(partial, content() + "extra");
    writeFile(validator, etag());
    // The held file is longer than the server's, so the requested range lies past its end and the
    // server refuses with 416.
    auto refused = downloadError([&] { attempt(1, -1); });
    EXPECT_EQ(refused.reason(), "server rejected resume range (416)");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(validator));

    // A 206 that does not continue where the partial file ends is not appended.
    writeFile(partial, content().substr(0, 10));
    writeFile(validator, etag());
    // The answer's 206 does not start where the partial file ends, so appending it would corrupt
    // the file.
    hub->enqueue(path(), Answer::wrongContentRange(-10));
    auto misplaced = downloadError([&] { attempt(); });
    EXPECT_EQ(misplaced.errorCase(), DownloadError::Case::invalidArtifact);
    // The error is retryable, and since both files are gone the retry starts clean.
    EXPECT_TRUE(RetryPolicy::isRetryable(std::make_exception_ptr(misplaced)));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(validator));
    EXPECT_EQ(attempt(), partial);  // the next attempt starts from zero
    EXPECT_EQ(readFile(partial), content());
}

TEST_F(StreamingDownloadTest, UnsuccessfulStatusesKeepTheResumableFiles) {
    writeFile(partial, content().substr(0, 10));
    writeFile(validator, etag());
    // An error status leaves the held bytes and validator alone, writes no body and reports no
    // progress.
    hub->enqueue(path(), Answer::withStatus(404, {{"Content-Type", "application/json"}}, "{\"error\":\"gone\"}"));
    auto failed = downloadError([&] { attempt(); });
    ASSERT_EQ(failed.errorCase(), DownloadError::Case::downloadFailed);
    EXPECT_EQ(platform::asPlatformError(failed.underlying())->code(), 404);
    EXPECT_EQ(readFile(partial), content().substr(0, 10));  // the error page was not written
    EXPECT_TRUE(progress.empty());

    // A 503 with a readable Retry-After surfaces as a hint carrying 9 s, and the validator is kept
    // for the retry.
    hub->enqueue(path(), Answer::withStatus(503, {{"Retry-After", "9"}}));
    try {
        attempt();
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint& hint) {
        EXPECT_EQ(hint.retryAfter(), 9.0);
    }
    EXPECT_EQ(readFile(validator), etag());

    // A 200 whose Content-Type is HTML is refused, and the partial file it was written into is
    // deleted.
    hub->enqueue(path(), Answer::html(200));
    EXPECT_EQ(downloadError([&] { attempt(); }).reason(), "server returned Content-Type: text/html; charset=utf-8");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(StreamingDownloadTest, SizeMismatchIsRefusedAndCleanedUp) {
    auto wrong = downloadError([&] { attempt(1, kSize + 1); });
    // 262144 bytes arrived where kSize + 1 were expected.
    EXPECT_EQ(wrong.reason(), "size mismatch (expected 262145 bytes, got 262144)");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(StreamingDownloadTest, ResumeHeadersTravelWithRedirects) {
    writeFile(partial, content().substr(0, 10));
    writeFile(validator, etag());
    // The request goes to a mirror path that redirects to the real file, and the resume headers
    // must arrive at the redirect target too.
    hub->enqueue("/mirror/model.bin", Answer::redirect(hub->resolveURL(kRepo, "model.bin"), 302));
    EXPECT_EQ(attempt(1, kSize, {}, "model.bin", hub->baseURL() + "/mirror/model.bin"), partial);
    auto target = hub->requestsFor(path()).at(0);
    EXPECT_EQ(target.header("Range"), "bytes=10-");
    EXPECT_EQ(target.header("If-Range"), etag());
    EXPECT_EQ(readFile(partial), content());
}

TEST_F(StreamingDownloadTest, StallWatchdogCancelsASlowTransferAndKeepsItResumable) {
    partial = directory / "small.bin.partial";
    validator = directory / "small.bin.partial.etag";
    DownloadConfig config;
    // The watchdog asks for 1 MiB per 0.1 s window, which the 2048-byte file sending one 256-byte
    // piece can never reach.
    config.minStallBytes = 1 << 20;
    config.stallWindow = 0.1;
    // The answer sends its first piece and then nothing until the hub stops at the test's end: only
    // the watchdog's cancel can end the transfer before the request's own time limit of half an hour.
    hub->enqueue(path("small.bin"), Answer::trickle(256, std::chrono::hours(24)));
    // The first window counts from before the request is sent, so on a loaded machine it can end
    // before any answer came, with no validator to keep. Its check waits on the watchdog's queue
    // until the first bytes are on disk, and so after the answer's validator was written.
    struct HeldWatchdog {
        // The task queued in the constructor occupies the watchdog queue until bytes were written
        // or end() is called, and it records which of the two released it.
        std::mutex mutex;
        std::condition_variable changed;
        bool bytesWritten = false;
        bool over = false;
        bool waitedForBytes = false;

        HeldWatchdog() {
            stallWatchdogQueue().async([this] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return bytesWritten || over; });
                waitedForBytes = bytesWritten;
            });
        }
        void noteBytes() {
            std::lock_guard lock(mutex);
            bytesWritten = true;
            changed.notify_all();
        }
        // Lets the queue go on and waits until it has left this frame, whatever the attempt did.
        bool end() {
            {
                std::lock_guard lock(mutex);
                over = true;
                changed.notify_all();
            }
            stallWatchdogQueue().sync([] {});
            return waitedForBytes;
        }
        // Releasing on destruction keeps the queue from staying blocked if the test leaves early.
        ~HeldWatchdog() { end(); }
    } held;
    CaptureSink sink;
    // Told fulfils the promise whenever the task body exits, by return or by exception, so the
    // test thread can bound its wait.
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    platform::Task<std::exception_ptr> transfer([&]() -> std::exception_ptr {
        struct Told {
            std::promise<void>& ended;
            ~Told() { ended.set_value(); }
        } told{ended};
        try {
            downloadFileAttempt(1, "small.bin", hubRequest(hub->resolveURL(kRepo, "small.bin"), config.timeout),
                                partial, validator, 2048, config, std::nullopt,
                                [&](std::int64_t, std::int64_t) { held.noteBytes(); });
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    // A guard against a hang, not a measure: the watchdog ends the transfer a window after its bytes.
    if (endedFuture.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the stalled transfer was still running a minute after it began: the watchdog did not "
                         "cancel it";
        // Cancelling the transfer keeps value() below from blocking on a transfer that would
        // otherwise run on.
        transfer.cancel();
    }
    const std::exception_ptr failure = transfer.value();
    auto stalled = downloadError([&] {
        if (failure) std::rethrow_exception(failure);
    });
    // This check confirms the watchdog check was released by written bytes, not by end().
    EXPECT_TRUE(held.end()) << "the stall check ran before any byte of the slow answer reached the partial file";
    EXPECT_EQ(stalled.errorCase(), DownloadError::Case::stalled);
    EXPECT_EQ(stalled.window(), 0.1);
    // The validator survives the stall, so the retry can resume.
    EXPECT_TRUE(std::filesystem::exists(validator));
    EXPECT_THAT(messages(sink, LogType::error),
                ::testing::Contains("Download of small.bin stalled (<1048576 bytes in 0s); cancelling for retry."));

    // Without a watchdog the same slow answer completes.
    config.minStallBytes = 0;
    hub->enqueue(path("small.bin"), Answer::trickle(1024, std::chrono::milliseconds(150)));
    EXPECT_EQ(readFile(attempt(1, 2048, config, "small.bin")), content("small.bin"));
}

TEST_F(StreamingDownloadTest, CancellingTheCallerMidTransferLeavesAResumablePartial) {
    hub->enqueue(path(), Answer::trickle(4096, std::chrono::milliseconds(50)));
    std::atomic<bool> bytesArrived{false};
    platform::Task<std::exception_ptr> task([&]() -> std::exception_ptr {
        try {
            downloadFileAttempt(1, "model.bin", hubRequest(hub->resolveURL(kRepo, "model.bin")), partial, validator,
                                kSize, {}, std::nullopt, [&](std::int64_t, std::int64_t) { bytesArrived = true; });
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    while (!bytesArrived) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    task.cancel();
    auto error = task.value();
    // The caller's cancel is reported as cancellation and is not retried.
    EXPECT_TRUE(RetryPolicy::isCancellation(error));
    EXPECT_FALSE(RetryPolicy::isRetryable(error));
    auto held = std::filesystem::file_size(partial);
    EXPECT_GT(held, 0u);
    // The partial file keeps what arrived (more than none, less than all), along with the
    // validator.
    EXPECT_LT(held, kSize);
    EXPECT_EQ(readFile(validator), etag());

    EXPECT_EQ(attempt(2), partial);
    // Attempt 2 resumes from exactly the number of bytes held on disk.
    EXPECT_EQ(hub->requestsFor(path()).back().header("Range"), "bytes=" + std::to_string(held) + "-");
    EXPECT_EQ(readFile(partial), content());
}

TEST_F(StreamingDownloadTest, CancelledBeforeStartSendsNothing) {
    platform::Task<bool> task([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            attempt();
        } catch (const platform::CancellationError&) {
            return true;
        } catch (...) {
        }
        return false;
    });
    task.cancel();
    EXPECT_TRUE(task.value());
    // Being cancelled before starting means no request reaches the hub.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(StreamingDownloadTest, OfflineModeRefusesBeforeTouchingFiles) {
    writeFile(partial, "0123456789");
    ModelHub::setOfflineMode(true);
    // Offline mode refuses with a DownloadError naming the operation. The held partial file is
    // untouched and no request is sent.
    EXPECT_EQ(downloadError([&] { attempt(); }).operation(), "download(model.bin)");
    EXPECT_EQ(readFile(partial), "0123456789");
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
