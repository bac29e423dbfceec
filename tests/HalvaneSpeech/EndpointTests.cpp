/*
 * Tests the offline speech service's connection endpoint by building endpoints over one shared
 * work lane, resident recogniser and job table. Each test swaps in job functions that fail, block
 * or record, then checks each request's reply, its log line, and when the recogniser is loaded and
 * unloaded. Replies are wrapped in Watched, so a test can wait for an answer or tell that the
 * endpoint dropped the reply uncalled. Gates and yield loops order the threads: a test waits until
 * a job is running or queued before it cancels, closes or removes. Tests outside the fixture cover
 * failure log levels, connection-close counting and the startup settings, which change
 * process-wide logger and registry state and put it back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLiveInput.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "HalvaneSpeech/OfflineSpeechService.hpp"
#include "HalvaneSpeech/OfflineSpeechServiceJobs.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Platform/Concurrency/Support.hpp"

namespace halvane::speech {
namespace {

using Answer = std::pair<std::optional<std::string>, std::optional<std::string>>;

// An ordered record of what happened, shared by replies and the model's cleanups.
struct Events {
    // Guards list, since replies and the recogniser's unload callback may add from lane threads
    // while the test thread takes snapshots.
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can compare it without racing later adds.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// A reply that can tell whether it was called, and whether it was dropped uncalled.
template <typename... Args>
struct Watched {
    // Shared with each closure from reply(), so the value can be set from whatever thread runs the
    // reply, even after this Watched has moved.
    std::shared_ptr<std::promise<std::tuple<Args...>>> promise = std::make_shared<std::promise<std::tuple<Args...>>>();
    std::future<std::tuple<Args...>> future = promise->get_future();
    // Observes a token held only by the closure from reply(); it expires once every copy of that
    // closure is destroyed.
    std::weak_ptr<void> alive;

    // Call once per Watched: a second call replaces alive with a new token, so dropped() would
    // follow only the newest closure.
    std::function<void(Args...)> reply() {
        auto token = std::make_shared<int>(0);
        alive = token;
        // The token is captured only so that its lifetime matches the closure's; calling the same
        // reply twice makes set_value throw.
        return [p = promise, token](Args... args) { p->set_value(std::tuple<Args...>(std::move(args)...)); };
    }
    // Blocks until the reply runs; a future can be read once, so call get() at most once.
    std::tuple<Args...> get() { return future.get(); }
    // True only when the closure is destroyed and no value was set, as when an endpoint discards a
    // request's reply. It does not wait, so the discard must already have happened.
    bool dropped() const {
        return alive.expired() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
};

using concurrency_test::Gate;

// Each test gets a fresh lane, recogniser and job table; endpoint() makes any number of
// connections over them, which is how tests set one connection against another.
class Endpoints : public ::testing::Test {
protected:
    // The models directory is worked out once per process: point it at an empty folder first.
    static void SetUpTestSuite() {
        ::setenv("XDG_DATA_HOME", (std::filesystem::path(::testing::TempDir()) / "speech-endpoint-data").c_str(), 1);
    }

    // Every call builds a new endpoint, so endpoint()->x() is one request on its own connection.
    std::shared_ptr<OfflineSpeechEndpoint> endpoint() {
        return std::make_shared<OfflineSpeechEndpoint>(lane, model, nullptr, jobs);
    }

    Events events;
    // Clearing this makes the recogniser's loader throw OfflineSpeechError::unavailable, the cause
    // tests expect for warm-up failures.
    std::atomic<bool> modelsInstalled{true};
    // Counts successful loads only, so a test can tell a reload from reuse of the resident
    // recogniser.
    std::atomic<int> loads{0};
    std::shared_ptr<OfflineSpeechWorkQueue> lane = std::make_shared<OfflineSpeechWorkQueue>();
    // The loader builds a new AsrManager each time it runs; the unloader writes "unloaded" into
    // events, so tests can order unloads against replies and removals.
    std::shared_ptr<ResidentRecognizer> model = std::make_shared<ResidentRecognizer>(
        [this] {
            if (!modelsInstalled) throw OfflineSpeechError::unavailable();
            ++loads;
            return std::make_shared<sonaric::AsrManager>();
        },
        [this](const std::shared_ptr<sonaric::AsrManager>&) { events.add("unloaded"); });
    // Tests set the job functions they exercise on this shared table before making requests.
    std::shared_ptr<OfflineSpeechJobs> jobs = std::make_shared<OfflineSpeechJobs>();
};

// Every request fails here: nothing can load, download and removal throw, and transcription fails
// through the loader. Each reply carries only its request's fixed code, and no lease or loaded
// recogniser is left behind.
TEST_F(Endpoints, EveryFailureGivesItsRequestsOneFixedReply) {
    modelsInstalled = false;
    jobs->downloadModels = [](const OfflineSpeechJobs::ProgressSender&) { throw std::runtime_error("network"); };
    jobs->removeModels = [] { throw OfflineSpeechError::failed(); };
    // Calling m.get() makes the job fail through the loader's unavailable error rather than one it
    // throws itself.
    jobs->transcribe = [](const xpc::FileHandle&, bool, ResidentRecognizer& m) -> std::string {
        m.get();
        return "[]";
    };

    Watched<std::optional<std::string>> warm, download, remove;
    Watched<std::optional<std::string>, std::optional<std::string>> transcribe, dictate;
    endpoint()->warmModels(warm.reply());
    endpoint()->download(download.reply());
    endpoint()->remove(remove.reply());
    endpoint()->transcribe(xpc::FileHandle(), false, transcribe.reply());
    endpoint()->dictate(xpc::FileHandle(), xpc::FileHandle(), dictate.reply());

    // The fixed code replaces the cause, so the loader's own error text never reaches the client.
    EXPECT_EQ(std::get<0>(warm.get()), "offline-model-warm-failed") << "not the inner error's text";
    EXPECT_EQ(std::get<0>(download.get()), "offline-model-download-failed");
    EXPECT_EQ(std::get<0>(remove.get()), "offline-model-removal-failed");
    // Requests that carry a result reply with an empty first slot and the code in the second.
    EXPECT_EQ(transcribe.get(), std::make_tuple(std::optional<std::string>(),
                                                std::optional<std::string>("offline-transcription-failed")));
    EXPECT_EQ(dictate.get(),
              std::make_tuple(std::optional<std::string>(), std::optional<std::string>("offline-dictation-failed")));
    // No connection keeps a lease after failing, and no recogniser stays loaded.
    EXPECT_TRUE(model->owners.empty());
    EXPECT_FALSE(model->resource);
}

// Where replies hide the cause, the service log keeps it: one error-level line per failed request,
// giving the real cause.
TEST_F(Endpoints, EveryFailedRequestLogsItsCauseOnceAtErrorLevel) {
    platform::logging::CaptureSink sink;
    // Keeps only the request log's records as (level, message) pairs, sorted so the five
    // concurrent requests compare in a fixed order regardless of which finished first.
    auto requestRecords = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& record : sink.records())
            if (record.subsystem == serviceLogSubsystem && record.category == requestLogCategory)
                found.emplace_back(platform::logging::logTypeName(record.type), record.message);
        std::sort(found.begin(), found.end());
        return found;
    };
    modelsInstalled = false;
    jobs->downloadModels = [](const OfflineSpeechJobs::ProgressSender&) {
        throw std::runtime_error("the hub answered 503");
    };
    // The cause contains a line break; the expected log line shows it joined by a space, so one
    // failure stays on one log line.
    jobs->removeModels = [] { throw std::runtime_error("the folder is\nbusy"); };
    jobs->transcribe = [](const xpc::FileHandle&, bool, ResidentRecognizer&) -> std::string {
        throw std::runtime_error("the revision marker names another revision");
    };
    // No dictation job at all: the endpoint's own error is the cause.

    Watched<std::optional<std::string>> warm, download, remove;
    Watched<std::optional<std::string>, std::optional<std::string>> transcribe, dictate;
    endpoint()->warmModels(warm.reply());
    endpoint()->download(download.reply());
    endpoint()->remove(remove.reply());
    endpoint()->transcribe(xpc::FileHandle(), false, transcribe.reply());
    endpoint()->dictate(xpc::FileHandle(), xpc::FileHandle(), dictate.reply());
    // The sink is read only after every reply, so each failure must already be logged by the time
    // its reply arrives.
    warm.get();
    download.get();
    remove.get();
    transcribe.get();
    dictate.get();

    // In sorted order. Warm-up's cause is the loader's unavailable error, and dictation, with no
    // job to make, reports offline-processing-failed.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"error", "dictation failed: offline-processing-failed"},
        {"error", "download failed: the hub answered 503"},
        {"error", "removal failed: the folder is busy"},  // one line
        {"error", "transcription failed: the revision marker names another revision"},
        {"error", "warm-up failed: offline-models-unavailable"},
    };
    EXPECT_EQ(requestRecords(), expected);

    // A success logs nothing, and a result that comes after a cancel is a failure whose cause is it:
    // the client's own doing, so a notice and no error.
    sink.clear();
    Watched<bool> status;
    // A successful status request must add no record, which the final comparison confirms.
    endpoint()->status(status.reply());
    status.get();
    std::atomic<bool> running{false};
    // Spins until the running task sees its cancellation, then returns a result anyway.
    jobs->transcribe = [&](const xpc::FileHandle&, bool, ResidentRecognizer&) {
        running = true;
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        return std::string("[]");
    };
    auto cancelled = endpoint();
    Watched<std::optional<std::string>, std::optional<std::string>> late;
    cancelled->transcribe(xpc::FileHandle(), false, late.reply());
    while (!running) std::this_thread::yield();
    cancelled->cancel();
    late.get();
    // The late result is logged at the default (notice) level with cancelled as its cause.
    EXPECT_EQ(requestRecords(),
              (std::vector<std::pair<std::string, std::string>>{{"default", "transcription failed: cancelled"}}));
}

// The level says whose doing a failure was: the client's stop (a cancellation however it shows, the
// live input ended by the client) is a notice, everything else, the dictation watchdog included, an
// error.
TEST(RequestLog, TheClientsOwnStopIsANoticeAndEveryOtherFailureAnError) {
    platform::logging::CaptureSink sink;
    // expire() and interrupt() put the two live inputs into the failure states whose
    // checkFailure() exceptions are compared below.
    OfflineSpeechLiveInput watched;
    watched.expire();
    OfflineSpeechLiveInput stopped;
    stopped.interrupt();
    // Captures whatever checkFailure() throws, or a null pointer if it throws nothing.
    auto thrown = [](const OfflineSpeechLiveInput& input) {
        try {
            input.checkFailure();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    // Each case gives the exception, expected level and cause. A null pointer, a CancellationError
    // and the client's interrupt all read as cancelled at notice level; the watchdog's expiry and
    // the rest are errors.
    const std::vector<std::tuple<std::exception_ptr, std::string, std::string>> cases = {
        {nullptr, "default", "cancelled"},
        {std::make_exception_ptr(platform::CancellationError()), "default", "cancelled"},
        {thrown(stopped), "default", "cancelled"},
        {thrown(watched), "error", "the dictation ran past its watchdog"},
        {std::make_exception_ptr(OfflineSpeechError::interrupted()), "error", "offline-service-interrupted"},
        {std::make_exception_ptr(OfflineSpeechError::limit("the text of 40000 bytes is over the limit")), "error",
         "the text of 40000 bytes is over the limit"},
        {std::make_exception_ptr(std::runtime_error("disk full")), "error", "disk full"},
    };
    // Clearing per case lets the size check catch a failure that is logged twice.
    for (const auto& [error, level, cause] : cases) {
        sink.clear();
        logRequestFailure(RequestName::dictate, error);
        const auto records = sink.records();
        ASSERT_EQ(records.size(), 1u) << cause;
        EXPECT_EQ(platform::logging::logTypeName(records[0].type), level) << cause;
        // The message is the request's name, dictation, followed by the cause.
        EXPECT_EQ(records[0].message, "dictation failed: " + cause);
    }
}

// A failed job's log line names the client's own file where the job worked on its private copy, and
// says which rule the audio broke, with what values, for dictation as for transcription.
TEST_F(Endpoints, AFailedJobsLogLineNamesTheClientsFileAndTheRuleItBroke) {
    platform::logging::CaptureSink sink;
    // Uses the real service jobs, so the failures come from actual file handling.
    const auto service = makeServiceJobs();
    jobs->transcribe = service->transcribe;
    jobs->makeDictation = service->makeDictation;
    // The pid in the folder name keeps parallel test processes apart.
    const auto folder =
        std::filesystem::path(::testing::TempDir()) / ("speech-endpoint-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto notes = folder / "notes.wav";
    // Bytes that are not audio, so transcribing this file must fail.
    std::ofstream(notes) << "not audio at all";
    const auto emptyPreview = folder / "empty.raw";
    // A zero-length preview file.
    std::ofstream(emptyPreview).close();
    const auto spoiltPreview = folder / "spoilt.raw";
    {
        // 32000 samples of 0.1 with one NaN at index 20000, written as raw native 4-byte floats.
        std::vector<float> samples(32000, 0.1f);
        samples[20000] = std::numeric_limits<float>::quiet_NaN();
        std::ofstream(spoiltPreview, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    // Opens a read-only descriptor and hands its ownership to the FileHandle.
    auto readOnly = [](const std::filesystem::path& file) {
        return xpc::FileHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    };
    // Expects exactly one record, clears the sink for the next check, and returns that record's
    // message or an empty string.
    auto onlyLine = [&] {
        const auto records = sink.records();
        EXPECT_EQ(records.size(), 1u);
        sink.clear();
        return records.empty() ? std::string() : records[0].message;
    };
    // canonical resolves the temporary path, so the expected name is the fully resolved path.
    const std::string clientsFile = std::filesystem::canonical(notes).string();
    // The line must name the client's path in curly quotes and never mention audio.caf.
    auto expectTheClientsFileNamed = [&](const std::string& request) {
        const auto line = onlyLine();
        EXPECT_TRUE(line.starts_with(request + " failed: ")) << line;
        EXPECT_NE(line.find("\u201c" + clientsFile + "\u201d"), std::string::npos) << line;
        EXPECT_EQ(line.find("audio.caf"), std::string::npos) << line;
    };

    Watched<std::optional<std::string>, std::optional<std::string>> transcribe;
    endpoint()->transcribe(readOnly(notes), false, transcribe.reply());
    EXPECT_EQ(std::get<1>(transcribe.get()), "offline-transcription-failed");
    expectTheClientsFileNamed("transcription");

    // A dictation of the same file with `preview`, driven by `then`: its failure reply.
    auto dictation = [&](const std::filesystem::path& preview,
                         const std::function<void(OfflineSpeechEndpoint&)>& then) {
        // A fresh endpoint per dictation, so each run has its own connection and job.
        auto e = endpoint();
        Watched<std::optional<std::string>, std::optional<std::string>> reply;
        e->dictate(readOnly(notes), readOnly(preview), reply.reply());
        then(*e);
        return std::get<1>(reply.get());
    };
    // The recording of a dictation, once its end is announced.
    EXPECT_EQ(dictation(emptyPreview, [](auto& e) { e.dictationAudioAvailable(0, true); }), "offline-dictation-failed");
    expectTheClientsFileNamed("dictation");
    // Its preview file, read while the client records.
    EXPECT_EQ(dictation(spoiltPreview, [](auto& e) { e.dictationAudioAvailable(32000, false); }),
              "offline-dictation-failed");
    EXPECT_EQ(onlyLine(), "dictation failed: the preview has a non-finite sample (nan) at index 20000");
    // The client stopping a dictation is no failure of the service's.
    EXPECT_EQ(dictation(emptyPreview, [](auto& e) { e.cancel(); }), "offline-dictation-failed");
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(platform::logging::logTypeName(records[0].type), "default");
    EXPECT_EQ(records[0].message, "dictation failed: cancelled");
    std::filesystem::remove_all(folder);
}

TEST_F(Endpoints, SuccessRepliesCarryTheResultAndCloseTheClientsHandle) {
    // A pipe whose write end is already closed gives a real descriptor, which the endpoint is
    // expected to close.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[1]);
    auto handle = xpc::FileHandle::adopt(pipeEnds[0]);
    // Answers according to the diarize flag, so the reply proves the flag reached the job.
    jobs->transcribe = [](const xpc::FileHandle&, bool diarize, ResidentRecognizer&) {
        return std::string(diarize ? "[\"speakers\"]" : "[]");
    };
    Watched<std::optional<std::string>, std::optional<std::string>> transcribe;
    endpoint()->transcribe(handle, true, transcribe.reply());
    EXPECT_EQ(transcribe.get(),
              std::make_tuple(std::optional<std::string>("[\"speakers\"]"), std::optional<std::string>()));
    // The job closes the client's handle once its reply is on its way, so the reply may arrive first.
    for (int i = 0; i < 500 && handle.fileDescriptor() >= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows up to 500 × 10 ms, about five seconds, for the close to happen.
    EXPECT_LT(handle.fileDescriptor(), 0) << "the handle is closed after the reply";

    Watched<bool> status;
    endpoint()->status(status.reply());
    EXPECT_FALSE(std::get<0>(status.get())) << "nothing is installed in the test's models directory";
}

// An endpoint answers one request only; once cancelled it answers none and never loads the
// recogniser.
TEST_F(Endpoints, OneJobPerConnectionAndNoneAfterCancel) {
    auto first = endpoint();
    Watched<bool> status, again;
    first->status(status.reply());
    status.get();
    // Status has already been answered, so this second request's reply is discarded uncalled.
    first->status(again.reply());
    EXPECT_TRUE(again.dropped()) << "a second request on the same connection is never answered";

    auto cancelled = endpoint();
    cancelled->cancel();
    Watched<std::optional<std::string>> warm;
    Watched<bool> status2;
    cancelled->warmModels(warm.reply());
    cancelled->status(status2.reply());
    EXPECT_TRUE(warm.dropped());
    EXPECT_TRUE(status2.dropped());
    // Neither request reached the loader.
    EXPECT_EQ(loads, 0);
}

// A job that ignores the cancellation and returns normally still earns a failure reply.
TEST_F(Endpoints, AResultThatArrivesAfterCancelIsAFailure) {
    std::atomic<bool> running{false};
    jobs->transcribe = [&](const xpc::FileHandle&, bool, ResidentRecognizer&) {
        running = true;
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        return std::string("[]");  // finished despite the cancellation
    };
    auto e = endpoint();
    Watched<std::optional<std::string>, std::optional<std::string>> transcribe;
    e->transcribe(xpc::FileHandle(), false, transcribe.reply());
    while (!running) std::this_thread::yield();
    e->cancel();
    EXPECT_EQ(std::get<1>(transcribe.get()), "offline-transcription-failed");
}

// Cancels and closes a connection whose job still waits behind another task on the lane. The job
// never runs, the client gets a failure, and only then is the recogniser unloaded.
TEST_F(Endpoints, ClosingWhileTheJobWaitsRepliesFailureThenReleasesTheLease) {
    // The model is loaded without any lease, so the closing connection's release unloads it.
    model->get();
    Gate gate;
    // Occupies the lane until gate opens, so the transcription below can only queue behind it.
    auto blocker = platform::Task<>::detached([&] { lane->run([&] { gate.wait(); }); });
    while (lane->queuedCount() < 1) std::this_thread::yield();

    std::atomic<bool> ran{false};
    jobs->transcribe = [&](const xpc::FileHandle&, bool, ResidentRecognizer&) {
        ran = true;
        return std::string("[]");
    };
    auto e = endpoint();
    auto promise = std::make_shared<std::promise<void>>();
    // The reply writes its error into events, the same list the unloader writes, so their order
    // can be checked.
    e->transcribe(xpc::FileHandle(), false, [&, promise](std::optional<std::string>, std::optional<std::string> error) {
        events.add("reply " + error.value_or(""));
        promise->set_value();
    });
    while (lane->queuedCount() < 2) std::this_thread::yield();
    // The connection closes while the job still waits behind the blocker.
    e->cancel();
    // shutdown runs on its own task so that, if it blocks, the test thread can still open the
    // gate.
    auto closing = platform::Task<>::detached([e] { e->shutdown(); });
    gate.open();
    // Waits for the reply first, then joins the closing task and the blocker.
    promise->get_future().wait();
    closing.value();
    blocker.value();
    EXPECT_FALSE(ran) << "a job cancelled while it waits never runs its work";
    // The reply comes before the unload: the lease is released only after the failure has been
    // answered.
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"reply offline-transcription-failed", "unloaded"}));
}

// A connection that warms the models holds a lease that keeps the recogniser loaded across other
// connections' jobs and shutdowns.
TEST_F(Endpoints, AWarmUpLeaseKeepsTheRecogniserForOtherConnections) {
    auto warmer = endpoint();
    Watched<std::optional<std::string>> warm;
    warmer->warmModels(warm.reply());
    EXPECT_EQ(std::get<0>(warm.get()), std::nullopt);
    // The warmer's lease appears exactly once among the recogniser's owners.
    EXPECT_EQ(model->owners.count(warmer->lease()), 1u);

    // Each job loads and then asks to unload unless leased; the warm-up lease turns that into a
    // no-op.
    jobs->transcribe = [](const xpc::FileHandle&, bool, ResidentRecognizer& m) {
        m.get();
        m.unloadUnlessLeased();
        return std::string("[]");
    };
    for (int i = 0; i < 2; ++i) {
        Watched<std::optional<std::string>, std::optional<std::string>> transcribe;
        auto other = endpoint();
        other->transcribe(xpc::FileHandle(), false, transcribe.reply());
        transcribe.get();
        other->shutdown();
    }
    // Both transcriptions reused the recogniser the warm-up loaded.
    EXPECT_EQ(loads, 1) << "loaded once while the lease is held";
    EXPECT_TRUE(events.snapshot().empty());
    // Releasing the last lease unloads the recogniser.
    warmer->shutdown();
    EXPECT_EQ(events.snapshot(), std::vector<std::string>{"unloaded"});
    EXPECT_TRUE(model->owners.empty());
}

// Records every frame announcement and interruption the endpoint passes to a dictation's live
// input.
struct RecordingInput : OfflineSpeechLiveInputControl {
    std::vector<std::pair<std::int64_t, bool>> appended;
    int interruptions = 0;
    void append(std::int64_t frames, bool finished) override { appended.emplace_back(frames, finished); }
    void interrupt() noexcept override { ++interruptions; }
};

TEST_F(Endpoints, RemovalOnAnotherConnectionWaitsForTheRunningJobToFinishWithItsModels) {
    // The transcription holds the recogniser and reads the models until the test lets it finish;
    // removal must not pull the models out from under it.
    Gate transcribing, finish;
    // Set by the removal job; the transcription reads it after it is released, to show removal did
    // not run beside it.
    std::atomic<bool> removed{false};
    std::atomic<bool> removedWhileTranscribing{false};
    // Loads the recogniser, signals that it is running, then holds until finish opens.
    jobs->transcribe = [&](const xpc::FileHandle&, bool, ResidentRecognizer& m) -> std::string {
        m.get();
        transcribing.open();
        finish.wait();
        removedWhileTranscribing = removed.load();
        return "[]";
    };
    jobs->removeModels = [&] {
        events.add("removed");
        removed = true;
    };
    Watched<std::optional<std::string>, std::optional<std::string>> transcription;
    Watched<std::optional<std::string>> removal;
    auto first = endpoint();
    auto second = endpoint();
    first->transcribe(xpc::FileHandle(), false, transcription.reply());
    transcribing.wait();
    {
        // However the checks below end, the transcription is let go.
        struct Release {
            Gate& gate;
            // Opens finish on scope exit, so an ASSERT that returns early still lets the
            // transcription end and the test does not hang.
            ~Release() { gate.open(); }
        } release{finish};
        second->remove(removal.reply());
        // The removal is queued behind the running job, not run beside it.
        ASSERT_TRUE(concurrency_test::eventually([&] { return lane->queuedCount() == 2 || removed; }));
        EXPECT_FALSE(removed);
        // No reply yet, because the removal has not completed.
        EXPECT_EQ(removal.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(transcription.get(), std::make_tuple(std::optional<std::string>("[]"), std::optional<std::string>()));
    EXPECT_EQ(std::get<0>(removal.get()), std::nullopt) << "the removal succeeds once the job is over";
    EXPECT_FALSE(removedWhileTranscribing);
    // The recogniser the transcription loaded was dropped before the files went.
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"unloaded", "removed"}));
}

// Frame announcements reach the live input only while a dictation runs; before it starts and after
// cancel they go nowhere.
TEST_F(Endpoints, FrameAnnouncementsReachOnlyALiveDictation) {
    auto input = std::make_shared<RecordingInput>();
    // Every dictation gets the same recording input; its work waits for cancellation and then
    // fails as interrupted.
    jobs->makeDictation = [&](const xpc::FileHandle&, const xpc::FileHandle&, const auto&) {
        return OfflineSpeechJobs::Dictation{input, [&](ResidentRecognizer&) {
                                                while (!platform::Task<>::isCancelled()) std::this_thread::yield();
                                                throw OfflineSpeechError::interrupted();
                                                return std::string();
                                            }};
    };
    endpoint()->dictationAudioAvailable(16000, false);  // no dictation: nothing to reach

    auto e = endpoint();
    Watched<std::optional<std::string>, std::optional<std::string>> dictate;
    e->dictate(xpc::FileHandle(), xpc::FileHandle(), dictate.reply());
    e->dictationAudioAvailable(16000, false);
    e->dictationAudioAvailable(32000, true);
    // Cancel interrupts the input once, and the announcement after it is not delivered.
    e->cancel();
    e->dictationAudioAvailable(48000, true);
    EXPECT_EQ(std::get<1>(dictate.get()), "offline-dictation-failed");
    EXPECT_EQ(input->appended, (std::vector<std::pair<std::int64_t, bool>>{{16000, false}, {32000, true}}));
    EXPECT_EQ(input->interruptions, 1);
}

// Two accepted connections are tracked. Each handler's connectionClosed counts its connection only
// on its first call, and the close that leaves none runs the exit callback.
TEST_F(Endpoints, BothCloseHandlersCountOnceAndTheLastCloseExits) {
    auto connections = std::make_shared<OfflineSpeechConnections>();
    // Each accept raises the count, so two connections are now open.
    ASSERT_TRUE(connections->accept());
    ASSERT_TRUE(connections->accept());
    std::atomic<int> exits{0};
    auto first = std::make_shared<OfflineSpeechConnectionClose>(endpoint(), connections, [&] { ++exits; });
    auto second = std::make_shared<OfflineSpeechConnectionClose>(endpoint(), connections, [&] { ++exits; });

    // The first call returns something to wait on; a repeated call yields an empty result.
    auto invalidated = first->connectionClosed();
    EXPECT_FALSE(first->connectionClosed()) << "the interruption handler after the invalidation does nothing";
    invalidated.value();
    // One connection is still open, so there is no exit yet.
    EXPECT_EQ(connections->count(), 1);
    EXPECT_EQ(exits, 0);
    second->connectionClosed().value();
    EXPECT_FALSE(second->connectionClosed());
    EXPECT_EQ(exits, 1);
    // After the last close, no new connection is accepted.
    EXPECT_FALSE(connections->accept());
}

// What a piece of code writes to this process's standard error (descriptor 2) while it runs.
std::string standardErrorOf(const std::function<void()>& body) {
    // The pid keeps concurrent test processes from sharing the capture file.
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / ("standard-error-" + std::to_string(::getpid()) + ".txt");
    // Keeps a duplicate of the real standard error to restore afterwards.
    const int saved = ::dup(STDERR_FILENO);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(target, 0);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
    // Anything written to descriptor 2 while body runs lands in the file; body must return
    // normally for the restore below to run.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Reads at most 1 MiB of the captured text.
    std::string text = platform::FileIO::readRegularFile(file, std::size_t{1} << 20);
    std::filesystem::remove(file);
    return text;
}

TEST(StartupSettings, KeepWarningsOnStandardErrorGoOfflineAndPinTheRecogniser) {
    // Startup settings change process-wide logger and registry state, so the configuration is
    // saved for restoring at the end.
    const auto saved = sonaric::AppLogger::configuration();
    ::unsetenv("REGISTRY_URL");
    ::unsetenv("MODEL_REGISTRY_URL");
    // With no registry variables set, the base URL is worked out afresh by the next call.
    sonaric::ModelRegistry::resetBaseURL();
    applyStartupSettings();
    EXPECT_EQ(sonaric::AppLogger::minimumLevel(), sonaric::AppLogger::Level::warning);
    EXPECT_FALSE(sonaric::AppLogger::mirrorsToConsole()) << "the log's own mirror writes the line, once";
    // A service started by a plain bus daemon may have no journal: its warnings and errors reach
    // standard error as well, one line each, and nothing below them.
    const sonaric::AppLogger framework("DownloadUtils");
    // Info is below the warning minimum and must not appear; the warning and the error give one
    // line each.
    const std::string written = standardErrorOf([&] {
        framework.info("Downloaded 10/12 files");
        framework.warning("weights.bin does not match its published SHA-256");
        framework.error("Missing coremldata.bin in Encoder.mlmodelc");
    });
    platform::logging::mirrorToStandardError("");
    // Each captured line is prefixed with the process name and pid.
    const std::string process = "HalvaneSpeech[" + std::to_string(::getpid()) + "]: ";
    // Both lines carry the error: label, the warning included.
    EXPECT_EQ(written, process + "error: weights.bin does not match its published SHA-256\n" + process +
                           "error: Missing coremldata.bin in Encoder.mlmodelc\n");
    EXPECT_TRUE(sonaric::ModelHub::offlineMode());
    EXPECT_EQ(sonaric::ModelRegistry::baseURL(), sonaric::ModelRegistry::publicHubBaseURL);
    // Resolving main for this repo gives the pinned revision, a 40-character string and the only
    // override installed.
    const auto pinned = sonaric::ModelRegistry::resolveRevision("Kestrow/parakeet-zarin-coreml", "main");
    EXPECT_EQ(pinned, sonaric::revision(sonaric::Repo::parakeetZarin));
    EXPECT_EQ(pinned.size(), 40u);
    EXPECT_EQ(sonaric::ModelRegistry::revisionOverrides().size(), 1u);

    // A registry named in the environment (a local hub in tests) stays in charge.
    sonaric::ModelRegistry::resetBaseURL();
    ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    // With REGISTRY_URL set, startup keeps that registry instead of the public hub.
    applyStartupSettings();
    EXPECT_EQ(sonaric::ModelRegistry::baseURL(), "http://127.0.0.1:9");
    ::unsetenv("REGISTRY_URL");

    // Undoes every global change so later tests see the defaults.
    sonaric::ModelRegistry::resetBaseURL();
    sonaric::ModelRegistry::setRevisionOverrides({});
    sonaric::ModelHub::setOfflineMode(false);
    sonaric::AppLogger::setMinimumLevel(saved.minimumLevel);
    sonaric::AppLogger::setMirrorsToConsole(saved.mirrorsToConsole);
}

}  // namespace
}  // namespace halvane::speech
