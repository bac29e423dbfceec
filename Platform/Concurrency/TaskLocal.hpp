#pragma once
// TaskLocal<T>: a value bound for the extent of a call, visible to code at any depth on that
// task (or thread) and to child tasks and task-group children started inside the binding. Detached
// tasks and SerialQueue blocks start with no bindings and see the default.
//
//   inline const platform::TaskLocal<std::string> requestId{"-"};
//
//   requestId.withValue("job-42", [&] {
//       platform::Task child([] { log(requestId.get()); });   // logs "job-42"
//       child.value();
//   });
//   requestId.get();                                            // "-" again
//
// Bindings nest: an inner withValue hides the outer one until it returns (also when it throws).
// A child task keeps the values that were bound when it started, even after the binding's
// scope has ended. Values are shared between tasks, so they must be safe to read concurrently
// (get() returns a copy).

#include <type_traits>
#include <utility>

#include "Platform/Concurrency/detail/TaskLocalCore.hpp"

namespace platform {

template <typename T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : defaultValue_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The innermost value bound on the calling task, or the default.
    T get() const {
        if (const auto* binding = detail::findLocal(this)) return static_cast<const Binding*>(binding)->value;
        return defaultValue_;
    }

    // Whether a value is bound here (as opposed to the default showing through).
    bool isBound() const noexcept { return detail::findLocal(this) != nullptr; }

    // Binds `value` while `operation` runs and returns what it returns.
    template <typename F>
    decltype(auto) withValue(T value, F&& operation) const {
        Scope scope(std::make_shared<const Binding>(this, std::move(value), detail::currentLocals()));
        return std::forward<F>(operation)();
    }

private:
    struct Binding final : detail::LocalBinding {
        Binding(const void* key, T v, std::shared_ptr<const detail::LocalBinding> next)
            : detail::LocalBinding(key, std::move(next)), value(std::move(v)) {}
        T value;
    };

    struct Scope {
        explicit Scope(std::shared_ptr<const detail::LocalBinding> chain)
            : previous(detail::exchangeLocals(std::move(chain))) {}
        ~Scope() { detail::exchangeLocals(std::move(previous)); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        std::shared_ptr<const detail::LocalBinding> previous;
    };

    T defaultValue_;
};

}  // namespace platform
