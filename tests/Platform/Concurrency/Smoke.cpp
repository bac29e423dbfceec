/*
 * Runs one pass over each part of the concurrency library: tasks and detached tasks, cancelling a
 * sleeping task, a buffered stream and a throwing stream, task groups, mapConcurrently, a serial
 * queue, a timer, continuations, task-local values and SerialState. Each step checks a single
 * basic result, so a failure points at a whole component rather than at a detail.
 */
#include <gtest/gtest.h>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Continuation.hpp"
#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/SerialState.hpp"
#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Concurrency/TaskLocal.hpp"
#include "Platform/Concurrency/TimerSource.hpp"
#include "Platform/Foundation/CancellationError.hpp"

using namespace platform;
using namespace std::chrono_literals;

TEST(Smoke, Everything) {
    Task t([] { return 5; });
    EXPECT_EQ(t.value(), 5);
    auto d = Task<>::detached([] { return std::string("x"); });
    EXPECT_EQ(d.value(), "x");
    Task s([] { platform::sleep(1h); });
    s.cancel();
    EXPECT_THROW(s.value(), CancellationError);

    // bufferingNewest(1) keeps only the latest unread element, so yielding 1 and then 2 before any
    // read leaves just 2.
    auto [stream, cont] = AsyncStream<int>::makeStream(StreamBufferingPolicy::bufferingNewest(1));
    cont.yield(1);
    cont.yield(2);
    cont.finish();
    std::vector<int> got;
    for (int v : stream) got.push_back(v);
    EXPECT_EQ(got, std::vector<int>{2});

    auto [ts, tc] = AsyncThrowingStream<int>::makeStream();
    tc.yield(1);
    // Finishing with an error: the buffered 1 comes first, then the error once, then nullopt.
    tc.finish(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(ts.next(), 1);
    EXPECT_THROW(ts.next(), std::runtime_error);
    EXPECT_EQ(ts.next(), std::nullopt);

    int sum = withTaskGroup<int>([](TaskGroup<int>& g) {
        for (int i = 0; i < 10; ++i) g.addTask([i] { return i; });
        int total = 0;
        while (auto v = g.next()) total += *v;
        return total;
    });
    EXPECT_EQ(sum, 45);

    std::vector<int> items{1, 2, 3, 4, 5};
    // At most 2 calls at once, and the results keep the order of the items.
    auto sq = mapConcurrently(items, 2, [](int v) { return v * v; });
    EXPECT_EQ(sq, (std::vector<int>{1, 4, 9, 16, 25}));

    SerialQueue q("test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) q.async([&order, i] { order.push_back(i); });
    int n = q.sync([&] { return static_cast<int>(order.size()); });
    EXPECT_EQ(n, 100);

    TimerSource timer(q);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    timer.schedule(1ms, 1ms);
    // Polls instead of using a gate; the timer first fires after 1 ms and then every 1 ms.
    timer.resume();
    while (fired < 3) std::this_thread::sleep_for(1ms);
    timer.cancel();

    int r = withContinuation<int>([&](Continuation<int> c) { q.async([c] { c.resume(7); }); });
    EXPECT_EQ(r, 7);

    // static so that the capture-less lambdas below can reach it.
    static TaskLocal<int> local{0};
    local.withValue(3, [&] {
        // A child task inherits the bound value 3, while the detached task below does not and sees
        // the default 0.
        Task c([] { return local.get(); });
        EXPECT_EQ(c.value(), 3);
        auto dd = Task<>::detached([] { return local.get(); });
        EXPECT_EQ(dd.value(), 0);
    });

    SerialState<int> st(1);
    st.withLock([](int& v) { ++v; });
    EXPECT_EQ(st.snapshot(), 2);
}
