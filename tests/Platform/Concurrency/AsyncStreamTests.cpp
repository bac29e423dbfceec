/*
 * Tests AsyncStream and AsyncThrowingStream. A producer Continuation yields into a buffer shaped
 * by a StreamBufferingPolicy, and a consumer reads with next() or a range-for loop. Finishing,
 * dropping either side or cancelling a reading Task ends the stream and calls the onTermination
 * handler once. Buffered values are still delivered after the end, and next() returns nullopt from
 * then on. Tests that need a blocked reader use a Task together with the eventually and Gate
 * helpers from Support.hpp.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Support.hpp"

using namespace platform;

namespace {

using Kind = StreamYieldResult<int>::Kind;

// What one yield should report.
struct Expected {
    Kind kind;
    // Compared only when the yield was enqueued.
    std::size_t remaining = 0;
    // The element the yield reports as discarded; this may be the yielded value itself or an
    // evicted older one.
    std::optional<int> dropped = std::nullopt;
};

struct PolicyCase {
    const char* name;
    StreamBufferingPolicy policy;
    std::vector<int> yields;
    std::vector<Expected> results;
    // What the consumer reads after finish.
    std::vector<int> delivered;
};

// The loop ends only once the stream has ended, so callers finish or drop the producer first.
std::vector<int> drain(const AsyncStream<int>& stream) {
    std::vector<int> values;
    for (int value : stream) values.push_back(value);
    return values;
}

using concurrency_test::Failed;

// The remaining count that an unbounded policy reports.
constexpr auto unlimited = std::numeric_limits<std::size_t>::max();

}  // namespace

// Traced for "newest 2" with 1..4: yield 1 is enqueued with 1 place left, yield 2 with 0 left,
// then yield 3 evicts 1 and yield 4 evicts 2, so 3 and 4 are read. "oldest 2" drops each incoming
// value instead. A capacity of 0 with no waiting reader drops every yield.
TEST(AsyncStream, BufferingPolicies) {
    const PolicyCase cases[] = {
        {"unbounded keeps everything",
         StreamBufferingPolicy::unbounded(),
         {1, 2, 3},
         {{Kind::enqueued, unlimited}, {Kind::enqueued, unlimited}, {Kind::enqueued, unlimited}},
         {1, 2, 3}},
        {"newest 1 keeps the latest",
         StreamBufferingPolicy::bufferingNewest(1),
         {1, 2, 3},
         {{Kind::enqueued, 0}, {Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}},
         {3}},
        {"newest 2",
         StreamBufferingPolicy::bufferingNewest(2),
         {1, 2, 3, 4},
         {{Kind::enqueued, 1}, {Kind::enqueued, 0}, {Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}},
         {3, 4}},
        {"oldest 2 drops new values",
         StreamBufferingPolicy::bufferingOldest(2),
         {1, 2, 3, 4},
         {{Kind::enqueued, 1}, {Kind::enqueued, 0}, {Kind::dropped, 0, 3}, {Kind::dropped, 0, 4}},
         {1, 2}},
        {"newest 0 keeps nothing",
         StreamBufferingPolicy::bufferingNewest(0),
         {1, 2},
         {{Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}},
         {}},
        {"oldest 0 keeps nothing", StreamBufferingPolicy::bufferingOldest(0), {1}, {{Kind::dropped, 0, 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stream, continuation] = AsyncStream<int>::makeStream(c.policy);
        for (std::size_t i = 0; i < c.yields.size(); ++i) {
            auto result = continuation.yield(c.yields[i]);
            EXPECT_EQ(result.kind, c.results[i].kind) << "yield #" << i;
            if (result.isEnqueued()) {
                EXPECT_EQ(result.remaining, c.results[i].remaining) << "yield #" << i;
            }
            EXPECT_EQ(result.droppedElement, c.results[i].dropped) << "yield #" << i;
        }
        // Finishing before draining lets the drain loop end after the buffered values.
        continuation.finish();
        EXPECT_EQ(drain(stream), c.delivered);
    }
}

// With one place, the second yield is dropped; next() frees the place, so the third yield is
// enqueued.
TEST(AsyncStream, TakingAValueMakesRoomAgain) {
    auto [stream, continuation] = AsyncStream<int>::makeStream(StreamBufferingPolicy::bufferingOldest(1));
    EXPECT_TRUE(continuation.yield(1).isEnqueued());
    EXPECT_TRUE(continuation.yield(2).isDropped());
    EXPECT_EQ(stream.next(), 1);
    EXPECT_TRUE(continuation.yield(3).isEnqueued());
    EXPECT_EQ(stream.next(), 3);
}

// The handler reports finished once, although finish is called twice. A yield after the end
// reports terminated, and next() keeps returning nullopt.
TEST(AsyncStream, FinishEndsTheStreamAfterBufferedValues) {
    auto [stream, continuation] = AsyncStream<std::string>::makeStream();
    std::vector<StreamTermination> terminations;
    continuation.onTermination([&](StreamTermination reason) { terminations.push_back(reason); });
    continuation.yield("a");
    continuation.yield("b");
    continuation.finish();
    EXPECT_TRUE(continuation.yield("late").isTerminated());
    continuation.finish();  // nothing more happens
    EXPECT_EQ(stream.next(), "a");
    EXPECT_EQ(stream.next(), "b");
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(terminations, std::vector{StreamTermination::finished});
}

TEST(AsyncStream, TerminationHandlerSetAfterTheEndRunsAtOnce) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.finish();
    std::optional<StreamTermination> seen;
    continuation.onTermination([&](StreamTermination reason) { seen = reason; });
    EXPECT_EQ(seen, StreamTermination::finished);
}

// Destroying the last producer handle ends the stream after the buffered 5. Destroying the last
// consumer handle reports cancelled and makes later yields terminated.
TEST(AsyncStream, DroppingEitherSideEndsTheStream) {
    {
        auto [stream, continuation] = AsyncStream<int>::makeStream();
        continuation.yield(5);
        { auto gone = std::move(continuation); }  // the last producer handle
        EXPECT_EQ(stream.next(), 5);
        EXPECT_EQ(stream.next(), std::nullopt);
    }
    {
        auto [made, continuation] = AsyncStream<int>::makeStream();
        std::optional<AsyncStream<int>> stream(std::move(made));
        std::optional<StreamTermination> seen;
        continuation.onTermination([&](StreamTermination reason) { seen = reason; });
        stream.reset();  // the last consumer handle
        EXPECT_EQ(seen, StreamTermination::cancelled);
        EXPECT_TRUE(continuation.yield(1).isTerminated());
    }
}

// A locked weak reference reads the same queue, so reading 1 through the copy consumes it. The
// weak reference does not keep the stream alive. After the last strong copy goes, locking still
// yields the buffered 2 and 3, then the end.
TEST(AsyncStream, AWeakReferenceDoesNotKeepTheStreamOpen) {
    auto [made, continuation] = AsyncThrowingStream<int>::makeStream();
    std::optional<StreamTermination> seen;
    continuation.onTermination([&](StreamTermination reason) { seen = reason; });
    std::optional<AsyncThrowingStream<int>> stream(std::move(made));
    const auto weak = stream->weakReference();
    continuation.yield(1);
    {
        auto copy = weak.lock();  // a copy while the stream lives: reads the same values
        EXPECT_EQ(copy.next(), 1);
    }
    EXPECT_FALSE(seen.has_value());
    continuation.yield(2);
    continuation.yield(3);
    EXPECT_FALSE(weak.expired());
    stream.reset();  // the last copy: the weak reference does not count
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(seen, StreamTermination::cancelled);
    EXPECT_TRUE(continuation.yield(4).isTerminated());
    // Locked after the end: what was buffered, then the end.
    const auto late = weak.lock();
    EXPECT_EQ(late.next(), 2);
    EXPECT_EQ(late.next(), 3);
    EXPECT_EQ(late.next(), std::nullopt);
}

TEST(AsyncStream, AWaitingConsumerGetsAValueEvenWithoutBuffer) {
    auto [stream, continuation] = AsyncStream<int>::makeStream(StreamBufferingPolicy::bufferingNewest(0));
    // The reader captures its own copy of the stream, which keeps the stream open while it runs.
    Task reader([stream = stream] { return stream.next(); });
    // Until the reader waits, values are dropped; once it waits, the next one is handed over.
    ASSERT_TRUE(concurrency_test::eventually([&] { return continuation.yield(7).isEnqueued(); }));
    EXPECT_EQ(reader.value(), 7);
}

// Cancelling a reader blocked in next() makes next() return nullopt, so the reader returns just
// [1]. The termination handler may run on another thread, so the Gate is waited on before checking
// the reason.
TEST(AsyncStream, CancellingTheReaderEndsTheStream) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    std::atomic<int> reads{0};
    std::optional<StreamTermination> seen;
    concurrency_test::Gate terminated;
    continuation.onTermination([&](StreamTermination reason) {
        seen = reason;
        terminated.open();
    });
    Task reader([&, stream = stream] {
        std::vector<int> values;
        while (auto value = stream.next()) {
            values.push_back(*value);
            ++reads;
        }
        return values;
    });
    continuation.yield(1);
    ASSERT_TRUE(concurrency_test::eventually([&] { return reads.load() == 1; }));
    reader.cancel();
    EXPECT_EQ(reader.value(), std::vector{1});
    terminated.wait();
    EXPECT_EQ(seen, StreamTermination::cancelled);
    EXPECT_TRUE(continuation.yield(2).isTerminated());
}

// The reader is cancelled before it starts reading, yet it still receives the buffered 1 and 2
// before the end. Later yields then report terminated.
TEST(AsyncStream, ACancelledReaderStillGetsWhatWasBuffered) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.yield(1);
    continuation.yield(2);
    concurrency_test::Gate cancelled;
    Task reader([&, stream = stream] {
        cancelled.wait();
        std::vector<int> values;
        for (int v : stream) values.push_back(v);
        return values;
    });
    reader.cancel();
    cancelled.open();
    EXPECT_EQ(reader.value(), (std::vector{1, 2}));
    EXPECT_TRUE(continuation.yield(3).isTerminated());
}

// Twenty thousand values pass through an unbounded buffer from another thread, and order and count
// are both checked. The continuation is moved into the thread, so finish is called from there.
TEST(AsyncStream, ValuesCrossThreadsInOrder) {
    constexpr int count = 20000;
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    std::thread producer([continuation = std::move(continuation)] {
        for (int i = 0; i < count; ++i) continuation.yield(i);
        continuation.finish();
    });
    int expected = 0;
    bool inOrder = true;
    for (int value : stream) inOrder = inOrder && value == expected++;
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected, count);
}

TEST(AsyncStream, BuildClosureSetsUpTheProducer) {
    // The constructor hands the closure a continuation. The drain can end only after the detached
    // thread releases its copy.
    AsyncStream<int> stream([](AsyncStream<int>::Continuation continuation) {
        std::thread([continuation] {
            for (int i = 1; i <= 3; ++i) continuation.yield(i);
        }).detach();  // finishing happens when the thread drops the last producer handle
    });
    EXPECT_EQ(drain(stream), (std::vector{1, 2, 3}));
}

// The error is thrown by next() once, after the buffered values, and nullopt follows it. The
// termination reason is finished, not cancelled, even though an error was passed.
TEST(AsyncThrowingStream, ErrorComesAfterBufferedValuesAndOnlyOnce) {
    auto [stream, continuation] = AsyncThrowingStream<double>::makeStream();
    std::optional<StreamTermination> seen;
    continuation.onTermination([&](StreamTermination reason) { seen = reason; });
    continuation.yield(0.0);
    continuation.yield(0.5);
    continuation.finish(std::make_exception_ptr(Failed("download failed")));
    EXPECT_EQ(seen, StreamTermination::finished);
    EXPECT_TRUE(continuation.yield(1.0).isTerminated());
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_EQ(stream.next(), 0.5);
    EXPECT_THROW(stream.next(), Failed);
    EXPECT_EQ(stream.next(), std::nullopt);
}

// finish(nullptr) ends the stream without an error, and the second finish is ignored, so no
// exception reaches the reader.
TEST(AsyncThrowingStream, FinishWithoutErrorEndsNormally) {
    auto [stream, continuation] = AsyncThrowingStream<int>::makeStream(StreamBufferingPolicy::bufferingNewest(1));
    continuation.yield(1);
    continuation.finish(nullptr);
    continuation.finish(std::make_exception_ptr(Failed("too late")));  // already finished
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), std::nullopt);
}

// The error ends the blocked reader's loop, and value() rethrows it.
TEST(AsyncThrowingStream, ErrorReachesAReaderThatIsWaiting) {
    auto [stream, continuation] = AsyncThrowingStream<int>::makeStream();
    Task reader([stream = stream] {
        int count = 0;
        for ([[maybe_unused]] int v : stream) ++count;
        return count;
    });
    continuation.yield(1);
    continuation.finish(std::make_exception_ptr(Failed("x")));
    EXPECT_THROW(reader.value(), Failed);
}
