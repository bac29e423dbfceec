#pragma once
// The non-template core of AsyncStream and AsyncThrowingStream: locking, buffering decisions,
// termination and the cancellable wait. The typed buffer lives in the derived template.

#include <cstddef>
#include <exception>
#include <memory>

#include "Platform/Concurrency/detail/UniqueFunction.hpp"

namespace platform {

// How a stream buffers elements that no consumer has taken yet.
struct StreamBufferingPolicy {
    enum class Kind { unbounded, bufferingNewest, bufferingOldest };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0;

    // Keeps every element.
    static constexpr StreamBufferingPolicy unbounded() noexcept { return {Kind::unbounded, 0}; }
    // Keeps the newest `n`: a yield into a full buffer drops the oldest waiting element.
    static constexpr StreamBufferingPolicy bufferingNewest(std::size_t n) noexcept {
        return {Kind::bufferingNewest, n};
    }
    // Keeps the oldest `n`: a yield into a full buffer drops the new element.
    static constexpr StreamBufferingPolicy bufferingOldest(std::size_t n) noexcept {
        return {Kind::bufferingOldest, n};
    }
};

// Why a stream ended, as told to its termination handler.
enum class StreamTermination {
    finished,   // the producer finished (with or without an error), or every producer handle was dropped
    cancelled,  // the consumer's task was cancelled while reading, or every consumer handle was dropped
};

namespace detail {

class StreamCore {
public:
    enum class Outcome { enqueued, dropped, terminated };
    struct YieldStatus {
        Outcome outcome;
        std::size_t remaining;
    };

    explicit StreamCore(StreamBufferingPolicy policy);
    virtual ~StreamCore();
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;

    // `element` points at a T that is moved into the buffer when kept. When an element is dropped
    // it is moved into `dropped` (an std::optional<T>): the oldest one, or the new one itself.
    YieldStatus yield(void* element, void* dropped);
    void finish(std::exception_ptr error) noexcept;
    void cancel() noexcept;
    void setOnTermination(UniqueFunction<void(StreamTermination)> handler);

    // Blocks until an element is moved into `out` (an std::optional<T>): true. At the end: false,
    // or the finishing error, thrown once.
    bool next(void* out);

    bool isTerminated() const noexcept;

protected:
    virtual void pushBack(void* element) = 0;
    virtual void moveOut(std::size_t index, void* out) = 0;  // moves buffer[index] into *out, erases it

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace platform
