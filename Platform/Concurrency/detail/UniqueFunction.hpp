#pragma once
// A move-only callable wrapper. Jobs handed to threads and queues often own move-only things (a
// promise, a file handle, a unique_ptr), which std::function cannot hold.

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::detail {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                                      std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    UniqueFunction(F&& fn) : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(fn))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return callable_ != nullptr; }

    R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Holder final : Callable {
        // Never taken for a Holder itself, so copies and moves stay the implicit ones.
        template <typename G, typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<G>, Holder>>>
        explicit Holder(G&& g) : fn(std::forward<G>(g)) {}
        R call(Args... args) override {
            if constexpr (std::is_void_v<R>)
                fn(std::forward<Args>(args)...);
            else
                return fn(std::forward<Args>(args)...);
        }
        F fn;
    };
    std::unique_ptr<Callable> callable_;
};

using Job = UniqueFunction<void()>;

}  // namespace platform::detail
