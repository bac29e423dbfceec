#pragma once
// The non-template core of TaskGroup: the group's place in the cancellation tree, its count of
// running children and the wait for the next completion. The typed results live in the template.

#include <cstddef>
#include <memory>

#include "Platform/Concurrency/detail/TaskCore.hpp"

namespace platform::detail {

class GroupCore : public CancellationNode {
public:
    GroupCore();
    ~GroupCore() override;

    // Called before a child starts (false when `unlessCancelled` and the group is cancelled).
    bool reserveChild(bool unlessCancelled);
    // A child that could not be started gives its place back.
    void unreserveChild() noexcept;
    // A child's completion: `result` is handed to pushCompleted under the group's lock.
    void complete(void* result) noexcept;

    // Blocks until a completion is ready (moves it into `out`: true) or no child is left (false).
    bool next(void* out);
    // Blocks until every child has ended, discarding nothing (completions stay for next()).
    void waitForChildren() const;
    // Children running or completed and not yet taken by next().
    bool isEmpty() const noexcept;

protected:
    virtual void pushCompleted(void* result) noexcept = 0;
    virtual void popCompleted(void* out) noexcept = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::detail
