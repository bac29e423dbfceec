/*
 * Runs each step of a progress session under one lock. ensureSession creates a stream and its
 * continuation together and stores both. yieldIfActive and finishSession send through the stored
 * continuation. Finishing or failing drops both, so the next ensureSession starts a fresh stream.
 */
#include "Sonaric/Core/ProgressEmitter.hpp"

namespace sonaric {

void ProgressEmitter::finishSession() {
    state_.withLock([](State& state) {
        // When idle, this sends no second 1.0 and no second finish.
        if (!state.isActive) return;
        if (state.continuation) {
            state.continuation->yield(1.0);
            state.continuation->finish();
        }
        state.continuation.reset();
        state.streamStorage.reset();
        state.isActive = false;
    });
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    state_.withLock([&](State& state) {
        // Unlike finishSession, this skips the isActive check and sends no final 1.0.
        if (state.continuation) state.continuation->finish(error);
        state.continuation.reset();
        state.streamStorage.reset();
        state.isActive = false;
    });
}

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    return state_.withLock([](State& state) {
        // Repeated calls return the stored stream, so all callers share one session and 0.0 is
        // sent only once.
        if (state.streamStorage) return *state.streamStorage;
        auto [stream, continuation] = Stream::makeStream(platform::StreamBufferingPolicy::unbounded());
        continuation.yield(0.0);
        state.continuation = std::move(continuation);
        state.streamStorage = stream;
        state.isActive = true;
        return stream;
    });
}

void ProgressEmitter::yieldIfActive(double progress) {
    state_.withLock([&](State& state) {
        if (state.isActive && state.continuation) state.continuation->yield(progress);
    });
}

bool ProgressEmitter::isActive() const {
    return state_.withLock([](const State& state) { return state.isActive; });
}

}  // namespace sonaric
