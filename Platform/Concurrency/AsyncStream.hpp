#pragma once
// AsyncStream<T>: a sequence of values produced on one side and read, blocking, on the other.
//
//   auto [updates, continuation] = platform::AsyncStream<Update>::makeStream(
//       platform::StreamBufferingPolicy::bufferingNewest(1));   // keep only the latest
//   continuation.onTermination([](platform::StreamTermination) { /* stop producing */ });
//   producerQueue.async([continuation] { continuation.yield(Update{...}); continuation.finish(); });
//   for (const Update& update : updates) show(update);     // ends when finished
//
// Producer (Continuation, any thread, never blocks):
// - `yield(value)` returns enqueued (with the room left), dropped (with the element that was
//   dropped: the oldest buffered one for bufferingNewest, the new one for bufferingOldest), or
//   terminated (the stream has ended; the value is discarded).
// - `finish()` ends the stream; values already buffered are still delivered. Finishing twice does
//   nothing. Dropping every copy of the continuation finishes the stream.
// - `onTermination(fn)` runs fn once when the stream ends (finished or cancelled), on the thread
//   that ends it. Set after the end, fn runs at once. Setting it again replaces the handler.
// A value yielded while a consumer is already waiting goes straight to it, even with a zero-size
// buffer.
//
// Consumer (the stream, one reader at a time is the usual use):
// - `next()` blocks until a value arrives (returns it) or the stream has ended and is drained
//   (returns nullopt). If the reading task is cancelled, the stream ends with
//   StreamTermination::cancelled: values already buffered are still returned, then nullopt.
//   Callers that must tell cancellation from the end check Task<>::checkCancellation() after.
// - Dropping every copy of the stream ends it as cancelled (the producer sees terminated).
// - `weakReference()` gives a handle that does not count as a copy: an owner that hands the
//   stream out can keep one, so that the stream still ends when its readers drop theirs.
//
// AsyncThrowingStream (AsyncThrowingStream.hpp) is the same with `finish(error)`: the consumer
// gets the buffered values, then `next()` throws the error once, then returns nullopt.

#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/detail/StreamCore.hpp"

namespace platform {

// What a yield did.
template <typename T>
struct StreamYieldResult {
    enum class Kind { enqueued, dropped, terminated };
    Kind kind = Kind::enqueued;
    // For enqueued: how many more elements fit before the policy starts dropping
    // (std::numeric_limits<std::size_t>::max() when unbounded).
    std::size_t remaining = 0;
    // For dropped: the element that was dropped.
    std::optional<T> droppedElement;

    bool isEnqueued() const noexcept { return kind == Kind::enqueued; }
    bool isDropped() const noexcept { return kind == Kind::dropped; }
    bool isTerminated() const noexcept { return kind == Kind::terminated; }
};

namespace detail {

template <typename T>
class StreamStorage final : public StreamCore {
public:
    using StreamCore::StreamCore;

private:
    void pushBack(void* element) override { buffer_.push_back(std::move(*static_cast<T*>(element))); }
    void moveOut(std::size_t index, void* out) override {
        auto it = buffer_.begin() + static_cast<std::ptrdiff_t>(index);
        static_cast<std::optional<T>*>(out)->emplace(std::move(*it));
        buffer_.erase(it);
    }
    std::deque<T> buffer_;
};

}  // namespace detail

template <typename T, bool Throwing>
class BasicAsyncStream {
    using Storage = detail::StreamStorage<T>;

    // Dropping the last producer handle finishes; dropping the last consumer handle cancels.
    struct Producer {
        explicit Producer(std::shared_ptr<Storage> s) : storage(std::move(s)) {}
        ~Producer() { storage->finish(nullptr); }
        std::shared_ptr<Storage> storage;
    };
    struct Consumer {
        explicit Consumer(std::shared_ptr<Storage> s) : storage(std::move(s)) {}
        ~Consumer() { storage->cancel(); }
        std::shared_ptr<Storage> storage;
    };

public:
    using Element = T;
    using BufferingPolicy = StreamBufferingPolicy;
    using YieldResult = StreamYieldResult<T>;

    class Continuation {
    public:
        YieldResult yield(T value) const {
            std::optional<T> dropped;
            const auto status = producer_->storage->yield(&value, &dropped);
            YieldResult result;
            switch (status.outcome) {
                case detail::StreamCore::Outcome::enqueued:
                    result.kind = YieldResult::Kind::enqueued;
                    break;
                case detail::StreamCore::Outcome::dropped:
                    result.kind = YieldResult::Kind::dropped;
                    break;
                case detail::StreamCore::Outcome::terminated:
                    result.kind = YieldResult::Kind::terminated;
                    break;
            }
            result.remaining = status.remaining;
            result.droppedElement = std::move(dropped);
            return result;
        }

        void finish() const noexcept { producer_->storage->finish(nullptr); }

        template <bool B = Throwing, typename = std::enable_if_t<B>>
        void finish(std::exception_ptr error) const noexcept {
            producer_->storage->finish(std::move(error));
        }

        template <typename F>
        void onTermination(F&& handler) const {
            producer_->storage->setOnTermination(
                detail::UniqueFunction<void(StreamTermination)>(std::forward<F>(handler)));
        }

        bool isTerminated() const noexcept { return producer_->storage->isTerminated(); }

    private:
        friend class BasicAsyncStream;
        explicit Continuation(std::shared_ptr<Producer> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<Producer> producer_;
    };

    // A reference that does not keep the stream open (see above).
    class WeakReference {
    public:
        // A copy while any copy of the stream lives; after that a handle onto the ended stream,
        // which returns the values still buffered and then the end (the error of a throwing one).
        BasicAsyncStream lock() const {
            if (auto consumer = consumer_.lock()) return BasicAsyncStream(std::move(consumer));
            return BasicAsyncStream(std::make_shared<Consumer>(storage_));
        }
        // True once every copy of the stream is gone.
        bool expired() const noexcept { return consumer_.expired(); }

    private:
        friend class BasicAsyncStream;
        WeakReference(std::weak_ptr<Consumer> consumer, std::shared_ptr<Storage> storage)
            : consumer_(std::move(consumer)), storage_(std::move(storage)) {}
        std::weak_ptr<Consumer> consumer_;
        std::shared_ptr<Storage> storage_;
    };

    WeakReference weakReference() const { return WeakReference(consumer_, consumer_->storage); }

    // A new stream and its producer side.
    static std::pair<BasicAsyncStream, Continuation> makeStream(BufferingPolicy policy = BufferingPolicy::unbounded()) {
        auto storage = std::make_shared<Storage>(policy);
        return {BasicAsyncStream(std::make_shared<Consumer>(storage)),
                Continuation(std::make_shared<Producer>(storage))};
    }

    // A new stream whose producer is set up by `build`, which receives the continuation and runs now.
    template <typename Build, typename = std::enable_if_t<std::is_invocable_v<Build&, Continuation>>>
    explicit BasicAsyncStream(Build&& build, BufferingPolicy policy = BufferingPolicy::unbounded()) {
        auto [stream, continuation] = makeStream(policy);
        consumer_ = std::move(stream.consumer_);
        build(std::move(continuation));
    }

    // The next value, or nullopt at the end (see above). Throws the finishing error of a throwing stream.
    std::optional<T> next() const {
        std::optional<T> value;
        consumer_->storage->next(&value);
        return value;
    }

    struct Sentinel {};
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        T& operator*() { return *current_; }
        T* operator->() { return &*current_; }
        Iterator& operator++() {
            current_ = stream_->next();
            return *this;
        }
        friend bool operator==(const Iterator& it, Sentinel) noexcept { return !it.current_; }

    private:
        friend class BasicAsyncStream;
        explicit Iterator(const BasicAsyncStream* stream) : stream_(stream), current_(stream->next()) {}
        const BasicAsyncStream* stream_;
        std::optional<T> current_;
    };

    // Reading with a range-for: each step is a next().
    Iterator begin() const { return Iterator(this); }
    Sentinel end() const noexcept { return {}; }

private:
    explicit BasicAsyncStream(std::shared_ptr<Consumer> consumer) : consumer_(std::move(consumer)) {}
    std::shared_ptr<Consumer> consumer_;
};

template <typename T>
using AsyncStream = BasicAsyncStream<T, false>;

}  // namespace platform
