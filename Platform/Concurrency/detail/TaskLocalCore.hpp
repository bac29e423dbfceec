#pragma once
// Storage of task-local values: an immutable chain of bindings, the newest first. A thread holds
// the chain of the task it runs; a child task starts with its creator's chain.

#include <memory>

namespace platform::detail {

struct LocalBinding {
    LocalBinding(const void* key, std::shared_ptr<const LocalBinding> next) : key(key), next(std::move(next)) {}
    virtual ~LocalBinding() = default;
    const void* key;
    std::shared_ptr<const LocalBinding> next;
};

// The calling thread's current chain.
const std::shared_ptr<const LocalBinding>& currentLocals() noexcept;
// Replaces the calling thread's chain and returns the previous one.
std::shared_ptr<const LocalBinding> exchangeLocals(std::shared_ptr<const LocalBinding> chain) noexcept;
// The newest binding of `key` on the calling thread, or null.
const LocalBinding* findLocal(const void* key) noexcept;

}  // namespace platform::detail
