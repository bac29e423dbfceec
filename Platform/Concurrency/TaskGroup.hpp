#pragma once
// TaskGroup<T>: child tasks whose results are taken in the order they complete.
//
//   int total = platform::withTaskGroup<int>([&](platform::TaskGroup<int>& group) {
//       for (const auto& file : files) group.addTask([&file] { return countWords(file); });
//       int sum = 0;
//       while (auto words = group.next()) sum += *words;     // completion order
//       return sum;
//   });
//
// - Children are child tasks of the group, and the group is a child of the current task: cancelling
//   the task, or `cancelAll()`, cancels every child (also those added later). Children see the
//   task-local values bound where they were added.
// - `next()` blocks until some child completes and returns its result, or rethrows its error;
//   nullopt (false for TaskGroup<void>) when no child is left. `waitForAll()` takes every remaining
//   result and rethrows the first error once all children have ended.
// - Leaving the group's scope always waits for the children still running, so they may refer to
//   the caller's locals. If the scope is left by an exception the children are cancelled first.
// - ThrowingTaskGroup is the same type: C++ cannot promise that a child does not throw, so a
//   child's error always surfaces from next() or waitForAll().
//
// Bounded concurrency (at most N children at once; the first error cancels the rest and is
// rethrown after every started child has ended; nothing new starts once the current task is
// cancelled, which then throws CancellationError):
//
//   platform::forEachConcurrently(files, 4, [&](const RemoteFile& file) { download(file); });
//   auto sizes = platform::mapConcurrently(files, 4, [&](const RemoteFile& f) { return size(f); });

#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/detail/GroupCore.hpp"

namespace platform {

namespace detail {

struct NoValue {};

template <typename T>
class GroupStorage final : public GroupCore {
public:
    using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;
    struct Completed {
        std::optional<Value> value;
        std::exception_ptr error;
    };

private:
    void pushCompleted(void* result) noexcept override {
        completed_.push_back(std::move(*static_cast<Completed*>(result)));
    }
    void popCompleted(void* out) noexcept override {
        *static_cast<Completed*>(out) = std::move(completed_.front());
        completed_.pop_front();
    }
    std::deque<Completed> completed_;
};

template <typename T, typename F>
class GroupChild final : public TaskCore {
public:
    template <typename G>
    GroupChild(TaskPriority priority, std::shared_ptr<GroupStorage<T>> group, G&& fn)
        : TaskCore(priority), group_(std::move(group)), fn_(std::forward<G>(fn)) {}

private:
    void body() override {
        typename GroupStorage<T>::Completed completed;
        try {
            if constexpr (std::is_void_v<T>) {
                (*fn_)();
                completed.value.emplace();
            } else {
                completed.value.emplace((*fn_)());
            }
        } catch (...) {
            completed.error = std::current_exception();
        }
        // The operation and what it captured are gone before the group hears of the completion.
        fn_.reset();
        auto group = std::move(group_);
        group->complete(&completed);
    }

    std::shared_ptr<GroupStorage<T>> group_;
    std::optional<F> fn_;
};

}  // namespace detail

template <typename T>
class TaskGroup {
    using Storage = detail::GroupStorage<T>;

public:
    // What next() returns: the child's result, or for TaskGroup<void> whether a child completed.
    using NextValue = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    TaskGroup() : storage_(std::make_shared<Storage>()), exceptionsOnEntry_(std::uncaught_exceptions()) {
        storage_->attachTo(detail::currentCancellationParent());
    }

    ~TaskGroup() {
        if (std::uncaught_exceptions() > exceptionsOnEntry_) storage_->cancel();
        storage_->waitForChildren();
        storage_->detachFromParent();
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <typename F>
    void addTask(F&& operation, std::optional<TaskPriority> priority = std::nullopt) {
        add(false, std::forward<F>(operation), priority);
    }

    // Adds the child only if the group is not cancelled; returns whether it was added.
    template <typename F>
    bool addTaskUnlessCancelled(F&& operation, std::optional<TaskPriority> priority = std::nullopt) {
        return add(true, std::forward<F>(operation), priority);
    }

    NextValue next() {
        typename Storage::Completed completed;
        if (!storage_->next(&completed)) return NextValue{};
        if (completed.error) std::rethrow_exception(completed.error);
        if constexpr (std::is_void_v<T>)
            return true;
        else
            return NextValue(std::move(*completed.value));
    }

    void waitForAll() {
        std::exception_ptr first;
        for (;;) {
            typename Storage::Completed completed;
            if (!storage_->next(&completed)) break;
            if (completed.error && !first) first = completed.error;
        }
        if (first) std::rethrow_exception(first);
    }

    void cancelAll() noexcept { storage_->cancel(); }
    bool isCancelled() const noexcept { return storage_->isCancelled(); }
    // No child running and no result waiting to be taken.
    bool isEmpty() const noexcept { return storage_->isEmpty(); }

private:
    template <typename F>
    bool add(bool unlessCancelled, F&& operation, std::optional<TaskPriority> priority) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        static_assert(std::is_void_v<T> ? std::is_void_v<R> : std::is_convertible_v<R, T>,
                      "the child's result does not convert to the group's result type");
        if (!storage_->reserveChild(unlessCancelled)) return false;
        try {
            auto child = std::make_shared<detail::GroupChild<T, std::decay_t<F>>>(detail::inheritedPriority(priority),
                                                                                  storage_, std::forward<F>(operation));
            detail::TaskCore::start(child, storage_, detail::currentLocals());
        } catch (...) {
            storage_->unreserveChild();
            throw;
        }
        return true;
    }

    std::shared_ptr<Storage> storage_;
    int exceptionsOnEntry_;
};

template <typename T>
using ThrowingTaskGroup = TaskGroup<T>;

// Runs `body` with a new group and returns what it returns; the group's children have all ended
// by then (see above).
template <typename T, typename Body>
decltype(auto) withTaskGroup(Body&& body) {
    TaskGroup<T> group;
    return std::forward<Body>(body)(group);
}

template <typename T, typename Body>
decltype(auto) withThrowingTaskGroup(Body&& body) {
    TaskGroup<T> group;
    return std::forward<Body>(body)(group);
}

namespace detail {
[[noreturn]] void throwInvalidConcurrencyLimit();
void throwCancellation();
}  // namespace detail

// Calls `operation(item)` for every item of `items` with at most `maxConcurrent` calls running at
// once, each in a child task. See the top of this file for errors and cancellation.
template <typename Range, typename F>
void forEachConcurrently(Range&& items, std::size_t maxConcurrent, F&& operation) {
    static_assert(std::is_lvalue_reference_v<decltype(*std::begin(items))>,
                  "children refer to the items in place: pass a container, not a generated range");
    if (maxConcurrent == 0) detail::throwInvalidConcurrencyLimit();
    TaskGroup<void> group;
    std::exception_ptr firstError;
    std::size_t running = 0;
    bool startedAll = true;
    auto takeOne = [&] {
        try {
            group.next();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
            group.cancelAll();
        }
        --running;
    };
    for (auto&& item : items) {
        if (running == maxConcurrent) takeOne();
        if (firstError || group.isCancelled() || Task<>::isCancelled()) {
            startedAll = false;
            break;
        }
        auto* element = &item;
        group.addTask([&operation, element] { operation(*element); });
        ++running;
    }
    while (running > 0) takeOne();
    if (firstError) std::rethrow_exception(firstError);
    if (!startedAll) detail::throwCancellation();
}

// Like forEachConcurrently, collecting the results in the order of `items`.
template <typename Range, typename F>
auto mapConcurrently(Range&& items, std::size_t maxConcurrent, F&& operation) {
    using Item = decltype(*std::begin(items));
    static_assert(std::is_lvalue_reference_v<Item>,
                  "children refer to the items in place: pass a container, not a generated range");
    if (maxConcurrent == 0) detail::throwInvalidConcurrencyLimit();
    using R = std::decay_t<std::invoke_result_t<F&, Item>>;
    std::vector<std::optional<R>> slots(static_cast<std::size_t>(std::distance(std::begin(items), std::end(items))));
    std::size_t index = 0;
    struct Indexed {
        std::size_t index;
        std::remove_reference_t<Item>* item;
    };
    std::vector<Indexed> work;
    work.reserve(slots.size());
    for (auto&& item : items) work.push_back(Indexed{index++, &item});
    forEachConcurrently(work, maxConcurrent,
                        [&](const Indexed& entry) { slots[entry.index].emplace(operation(*entry.item)); });
    std::vector<R> results;
    results.reserve(slots.size());
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
}

}  // namespace platform
