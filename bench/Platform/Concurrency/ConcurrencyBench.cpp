// Costs of the runtime's basic operations: starting and awaiting a task, a cancellation handler,
// a queue hop, a stream element across threads and a group child.

#include <benchmark/benchmark.h>

#include <thread>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"

using namespace platform;

// Each iteration creates a task running a trivial closure and waits for its value, so the time
// covers starting, running and joining it.
static void TaskStartAndValue(benchmark::State& state) {
    for (auto _ : state) {
        Task task([] { return 1; });
        benchmark::DoNotOptimize(task.value());
    }
}
BENCHMARK(TaskStartAndValue);

// The timing loop runs inside a task, so each handler is created in a task's context. The outer
// value() waits until the loop has finished.
static void CancellationHandlerInTask(benchmark::State& state) {
    Task task([&] {
        for (auto _ : state) {
            CancellationHandler handler([] {});
            benchmark::DoNotOptimize(&handler);
        }
    });
    task.value();
}
BENCHMARK(CancellationHandlerInTask);

static void CheckCancellation(benchmark::State& state) {
    Task task([&] {
        // The check is also made from inside the task, once per iteration.
        for (auto _ : state) Task<>::checkCancellation();
    });
    task.value();
}
BENCHMARK(CheckCancellation);

static void SerialQueueAsyncThroughput(benchmark::State& state) {
    SerialQueue queue("bench.queue");
    long long counter = 0;
    // async only enqueues. The sync after the loop drains the queue before the counter is read,
    // and it is not timed.
    for (auto _ : state) queue.async([&] { ++counter; });
    queue.sync([] {});
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(SerialQueueAsyncThroughput);

static void SerialQueueSyncRoundTrip(benchmark::State& state) {
    SerialQueue queue("bench.sync");
    // Each iteration waits for the closure to run on the queue and return its value.
    for (auto _ : state) benchmark::DoNotOptimize(queue.sync([] { return 1; }));
}
BENCHMARK(SerialQueueSyncRoundTrip);

static void StreamAcrossThreads(benchmark::State& state) {
    const auto count = state.range(0);
    for (auto _ : state) {
        auto [stream, continuation] = AsyncStream<int>::makeStream();
        // A new producer thread per iteration sends `count` values, so the time includes creating
        // and joining it. With the Arg of 10000, that is 10000 items per iteration.
        std::thread producer([continuation = std::move(continuation), count] {
            for (int i = 0; i < count; ++i) continuation.yield(i);
        });
        long long sum = 0;
        for (int value : stream) sum += value;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(StreamAcrossThreads)->Arg(10000);

static void GroupOfShortChildren(benchmark::State& state) {
    const auto count = state.range(0);
    for (auto _ : state) {
        // Adds `count` children, each returning its index. next() returns empty once every child
        // has been taken, so with 64 the sum is 2016.
        int total = withTaskGroup<int>([&](TaskGroup<int>& group) {
            for (int i = 0; i < count; ++i) group.addTask([i] { return i; });
            int sum = 0;
            while (auto value = group.next()) sum += *value;
            return sum;
        });
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(GroupOfShortChildren)->Arg(64);

BENCHMARK_MAIN();
