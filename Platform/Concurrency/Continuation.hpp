#pragma once
// Continuation<T>: the bridge from callback-style code back to a waiting caller. The caller runs
// a body that hands the continuation to some callback, then blocks until the callback resumes it
// with a value or an error, exactly once.
//
//   int status = platform::withContinuation<int>([&](platform::Continuation<int> done) {
//       client.send(request, [done](Reply reply) {
//           if (reply.ok) done.resume(reply.status);
//           else done.resumeThrowing(TransportError(reply.error));
//       });
//   });
//
// Rules:
// - Resume exactly once. A second resume is a programming error: debug builds stop with a
//   message; release builds ignore it (the first resume stands).
// - A continuation whose every copy is destroyed without a resume resumes the waiter with
//   ContinuationDroppedError instead of leaving it blocked forever.
// - The wait does not react to cancellation by itself; pair it with a cancellation handler that
//   makes the callback side resume (see CancellationHandler.hpp).

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Foundation/Error.hpp"

namespace platform {

// The waiter's error when the continuation was released without being resumed.
class ContinuationDroppedError : public Error {
public:
    ContinuationDroppedError() : Error("The continuation was released without being resumed.") {}
    std::string describing() const override { return "ContinuationDroppedError()"; }
};

namespace detail {

class ContinuationCore {
public:
    ContinuationCore();
    ~ContinuationCore();
    // True for the first caller only; later callers are reported as misuse.
    bool claim() noexcept;
    // Claims quietly (for the drop path); true when nobody had resumed.
    bool claimIfUnresumed() noexcept;
    void publish() noexcept;
    void wait();
    bool isResumed() const noexcept;

    std::exception_ptr error;

private:
    struct Sync;
    std::unique_ptr<Sync> sync_;
};

template <typename T>
class ContinuationState : public ContinuationCore {
public:
    std::optional<T> value;
};

template <>
class ContinuationState<void> : public ContinuationCore {};

template <typename T>
class ContinuationResumer {
public:
    explicit ContinuationResumer(std::shared_ptr<ContinuationState<T>> state) : state(std::move(state)) {}
    ~ContinuationResumer() {
        if (state->claimIfUnresumed()) {
            state->error = std::make_exception_ptr(ContinuationDroppedError());
            state->publish();
        }
    }
    ContinuationResumer(const ContinuationResumer&) = delete;
    ContinuationResumer& operator=(const ContinuationResumer&) = delete;
    std::shared_ptr<ContinuationState<T>> state;
};

}  // namespace detail

template <typename T>
class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state)
        : resumer_(std::make_shared<detail::ContinuationResumer<T>>(std::move(state))) {}

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    void resume(U value) const {
        auto& state = *resumer_->state;
        if (!state.claim()) return;
        state.value.emplace(std::move(value));
        state.publish();
    }

    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    void resume() const {
        auto& state = *resumer_->state;
        if (!state.claim()) return;
        state.publish();
    }

    // Resumes the waiter by throwing `error` there.
    void resume(std::exception_ptr error) const {
        auto& state = *resumer_->state;
        if (!state.claim()) return;
        state.error = error ? std::move(error) : std::make_exception_ptr(std::logic_error("null error"));
        state.publish();
    }

    template <typename E>
    void resumeThrowing(E&& error) const {
        resume(std::make_exception_ptr(std::forward<E>(error)));
    }

    bool isResumed() const noexcept { return resumer_->state->isResumed(); }

private:
    std::shared_ptr<detail::ContinuationResumer<T>> resumer_;
};

// Runs `body` with a fresh continuation on the calling thread, then blocks until it is resumed;
// returns the value or throws the error it was resumed with. An error thrown by `body` itself
// propagates at once.
template <typename T, typename Body>
T withContinuation(Body&& body) {
    auto state = std::make_shared<detail::ContinuationState<T>>();
    std::forward<Body>(body)(Continuation<T>(state));
    state->wait();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace platform
