/*
 * Checks how TaskLocal bindings reach code. A value bound by withValue is read by every call made
 * inside the callback, and by tasks and task-group children started there, even after the binding
 * ends. Detached tasks and blocks queued asynchronously on a SerialQueue start from the default
 * instead. Both keys are shared by every test, so each test must leave them unbound.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Concurrency/SerialQueue.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Concurrency/TaskLocal.hpp"
#include "Support.hpp"

using namespace platform;

namespace {
// get() returns these defaults whenever no binding is in effect, which is how the tests tell an
// unbound key apart.
const TaskLocal<std::string> requestId{"none"};
const TaskLocal<int> depth{0};

// The value is never passed down: after 20 nested frames readDeep still finds the innermost
// binding in effect.
std::string readDeep(int levels) {
    return levels == 0 ? requestId.get() : readDeep(levels - 1);
}
}  // namespace

TEST(TaskLocal, BoundForTheExtentOfTheCallOnly) {
    EXPECT_EQ(requestId.get(), "none");
    EXPECT_FALSE(requestId.isBound());
    auto seen = requestId.withValue("outer", [] {
        EXPECT_TRUE(requestId.isBound());
        // The inner binding shadows "outer" only while its callback runs, so readDeep afterwards
        // sees "outer" again and the result is "inner/outer".
        auto inner = requestId.withValue("inner", [] { return readDeep(20); });
        return inner + "/" + readDeep(20);
    });
    EXPECT_EQ(seen, "inner/outer");
    EXPECT_EQ(requestId.get(), "none");
}

TEST(TaskLocal, BindingEndsWhenTheCallThrows) {
    EXPECT_THROW(requestId.withValue("doomed", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    // The binding was undone while the exception left withValue.
    EXPECT_EQ(requestId.get(), "none");
}

TEST(TaskLocal, KeysAreIndependent) {
    requestId.withValue("a", [] {
        depth.withValue(3, [] {
            EXPECT_EQ(requestId.get(), "a");
            EXPECT_EQ(depth.get(), 3);
        });
        // Ending depth's binding restores its default 0, while requestId still holds "a".
        EXPECT_EQ(depth.get(), 0);
    });
}

TEST(TaskLocal, ChildTasksAndGroupChildrenInheritDetachedTasksDoNot) {
    Task outer([] {
        return requestId.withValue("job-42", [] {
            Task child([] { return requestId.get(); });
            Task grandchildViaChild([] { return Task([] { return requestId.get(); }).value(); });
            auto detached = Task<>::detached([] { return requestId.get(); });
            auto fromGroup = withTaskGroup<std::string>([](TaskGroup<std::string>& group) {
                group.addTask([] { return requestId.get(); });
                return *group.next();
            });
            return child.value() + " " + grandchildViaChild.value() + " " + detached.value() + " " + fromGroup;
        });
    });
    // The order is child, grandchild, detached, group child; only the detached task reads the
    // default.
    EXPECT_EQ(outer.value(), "job-42 job-42 none job-42");
}

TEST(TaskLocal, ChildKeepsTheValueAfterTheBindingEnds) {
    concurrency_test::Gate bindingEnded;
    Task<std::string> child;
    requestId.withValue("kept", [&] {
        // The child is created while "kept" is bound and holds that value. It reads only after the
        // gate opens, once withValue has already returned.
        child = Task([&] {
            bindingEnded.wait();
            return requestId.get();
        });
    });
    EXPECT_EQ(requestId.get(), "none");
    bindingEnded.open();
    EXPECT_EQ(child.value(), "kept");
}

TEST(TaskLocal, QueueBlocksStartWithoutBindings) {
    SerialQueue queue("task-local.queue");
    std::string inAsync, inSync;
    requestId.withValue("caller", [&] {
        // The async block runs later on the queue without the caller's bindings, so it records
        // "none".
        queue.async([&] { inAsync = requestId.get(); });
        inSync = queue.sync([] { return requestId.get(); });  // runs on the caller's thread, in its task
    });
    // An empty sync waits behind the async block, so inAsync is written before it is read.
    queue.sync([] {});
    EXPECT_EQ(inAsync, "none");
    EXPECT_EQ(inSync, "caller");
}
