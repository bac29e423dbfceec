#pragma once
// The progress stream of one recognition run: fractions from 0.0 to 1.0.
//
// A session starts with `ensureSession()`, which sends 0.0; `finishSession()` sends 1.0 and ends the
// stream, `failSession(error)` ends it with the error. A consumer reads the stream with a range-for
// (which throws the failure's error).
//
//   auto progress = emitter.ensureSession();
//   platform::Task<> watcher([progress] { for (double p : progress) show(p); });
//   ... the run ...
//   emitter.finishSession();
//
// The emitter is a serial object: one operation at a time, from any thread.

#include <exception>
#include <optional>

#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Platform/Concurrency/SerialState.hpp"

namespace sonaric {

class ProgressEmitter {
public:
    using Stream = platform::AsyncThrowingStream<double>;

    ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // Ends an active session normally: sends 1.0, then the end. Does nothing when idle.
    void finishSession();
    // Ends the session (if a stream is open) with `error`, whatever its state.
    void failSession(std::exception_ptr error);
    // The open session's stream; a new one (unbounded, 0.0 already sent) when none is open.
    Stream ensureSession();
    bool isActive() const;
    // Sends `progress` into the open session; does nothing when no session is active.
    void yieldIfActive(double progress);

private:
    struct State {
        std::optional<Stream::Continuation> continuation;
        std::optional<Stream> streamStorage;
        bool isActive = false;
    };
    // Yields and finishes never wait, so they run under the lock and keep the operations in order.
    platform::SerialState<State> state_;
};

}  // namespace sonaric
