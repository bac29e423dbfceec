/*
 * Tests SerialState, which guards a value so that each withLock call runs its callback with
 * exclusive access, and also offers snapshot and set. The Manager example shows the intended
 * split: state is read and updated in short withLock calls, and every wait on child tasks happens
 * outside them. Workers that call back into the same object can then take the lock while the long
 * operation waits. Debug builds report sleeping, waiting on a task, reading a stream or
 * re-entering while a lock is held.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Concurrency/AsyncStream.hpp"
#include "Platform/Concurrency/SerialState.hpp"
#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Support.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A serial object whose long operation hands chunks to workers and waits for them, while the
// workers call back into the same object: as a manager decodes chunks as worker 0 while its own
// long-audio operation waits.
class Manager {
public:
    std::vector<std::string> transcribeLong(int chunks) {
        // Copies the prefix out in a short lock, so the lock is released before the task group
        // starts waiting.
        const auto prefix = state_.withLock([](State& s) {
            ++s.operations;
            return s.prefix;
        });
        // Results arrive in completion order; the index carried in each pair puts every chunk in
        // its place.
        auto decoded = withTaskGroup<std::pair<int, std::string>>([&](auto& group) {
            for (int i = 0; i < chunks; ++i)
                group.addTask([this, i, prefix] { return std::pair(i, decodeChunk(prefix, i)); });
            std::vector<std::string> ordered(static_cast<std::size_t>(chunks));
            while (auto result = group.next()) ordered[static_cast<std::size_t>(result->first)] = result->second;
            return ordered;
        });
        // A task that calls back in, awaited outside the lock.
        Task worker([this] { return decodeChunk("tail-", 0); });
        // value() waits for the worker with no lock held, while the worker itself takes the lock
        // in decodeChunk.
        decoded.push_back(worker.value());
        state_.withLock([&](State& s) { s.lastLength = decoded.size(); });
        return decoded;
    }

    // Takes the lock itself, so calling it from inside a withLock callback would be re-entry on
    // the same thread.
    std::string decodeChunk(const std::string& prefix, int index) {
        return state_.withLock([&](State& s) {
            ++s.chunksDecoded;
            return prefix + std::to_string(index);
        });
    }

    int chunksDecoded() const {
        return state_.withLock([](const State& s) { return s.chunksDecoded; });
    }

private:
    struct State {
        std::string prefix = "chunk-";
        int operations = 0;
        int chunksDecoded = 0;
        std::size_t lastLength = 0;
    };
    SerialState<State> state_;
};

}  // namespace

TEST(SerialState, ALongOperationWaitingOnCallbacksIntoTheSameObjectDoesNotDeadlock) {
    Manager manager;
    std::vector<std::string> result;
    // completes turns a deadlock into a failed assertion instead of a hung run.
    ASSERT_TRUE(concurrency_test::completes([&] { result = manager.transcribeLong(8); }));
    EXPECT_EQ(result, (std::vector<std::string>{"chunk-0", "chunk-1", "chunk-2", "chunk-3", "chunk-4", "chunk-5",
                                                "chunk-6", "chunk-7", "tail-0"}));
    // 8 chunks plus the tail worker's call make 9.
    EXPECT_EQ(manager.chunksDecoded(), 9);
}

TEST(SerialState, ConcurrentUpdatesAreSerialised) {
    SerialState<std::vector<int>> box;
    withTaskGroup<void>([&](TaskGroup<void>& group) {
        for (int t = 0; t < 8; ++t)
            group.addTask([&] {
                // 8 tasks × 500 pushes; a lost push would leave fewer than 4000.
                for (int i = 0; i < 500; ++i) box.withLock([&](std::vector<int>& v) { v.push_back(i); });
            });
    });
    EXPECT_EQ(box.snapshot().size(), 4000u);
    box.set({1, 2});
    EXPECT_EQ(box.withLock([](const std::vector<int>& v) { return v.size(); }), 2u);
}

#ifndef NDEBUG
TEST(SerialStateDeathTest, WaitingWhileHoldingTheLockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialState<int> box(0);
    // Sleeping inside the callback aborts in debug builds, as does waiting on a task's value in
    // the next line.
    EXPECT_DEATH(box.withLock([](int&) { platform::sleep(1ms); }), "while holding a SerialState lock");
    EXPECT_DEATH(box.withLock([](int&) { Task([] { return 1; }).value(); }), "while holding a SerialState lock");
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.yield(1);  // even a read that would not wait is reported
    EXPECT_DEATH(box.withLock([&](int&) { stream.next(); }), "reading a stream while holding a SerialState lock");
    // A nested withLock on the same box from the same thread.
    EXPECT_DEATH(box.withLock([&](int&) { box.withLock([](int&) {}); }), "re-entered on the same thread");
}
#endif
