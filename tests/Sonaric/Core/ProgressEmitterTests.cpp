/*
 * Tests of ProgressEmitter sessions. ensureSession opens a session and returns a stream already
 * holding 0.0. finishSession sends 1.0 and ends the stream, while failSession ends it with an
 * exception. isActive reports whether a session is open. drain collects a stream's values until it
 * ends.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/Core/ProgressEmitter.hpp"

using sonaric::ProgressEmitter;

namespace {

// drain reads until the stream ends; on the test's own thread it is called only after the session
// has finished.
std::vector<double> drain(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    for (double value : stream) values.push_back(value);
    return values;
}

}  // namespace

TEST(ProgressEmitter, SessionSendsZeroThenOneThenEnds) {
    ProgressEmitter emitter;
    EXPECT_FALSE(emitter.isActive());
    auto stream = emitter.ensureSession();
    EXPECT_TRUE(emitter.isActive());
    // The 0.0 is queued by ensureSession itself, so it can be read before the session ends.
    EXPECT_EQ(stream.next(), 0.0);
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(drain(stream), (std::vector<double>{1.0}));
}

TEST(ProgressEmitter, EnsureTwiceGivesTheSameStreamAndOneZero) {
    ProgressEmitter emitter;
    auto first = emitter.ensureSession();
    // A second ensure while a session is active returns a handle to the same stream and queues no
    // second 0.0.
    auto second = emitter.ensureSession();
    emitter.finishSession();
    // Both handles read one stream: together they see 0.0 once and 1.0 once.
    EXPECT_EQ(first.next(), 0.0);
    EXPECT_EQ(second.next(), 1.0);
    EXPECT_FALSE(first.next().has_value());
}

TEST(ProgressEmitter, ConsumerOnAnotherTaskSeesTheWholeSession) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    // The task holds its own copy of the stream handle and drains it while the test thread
    // finishes the session; value() waits for the result.
    platform::Task<std::vector<double>> consumer([stream] { return drain(stream); });
    emitter.finishSession();
    EXPECT_EQ(consumer.value(), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, FailureEndsTheStreamWithTheError) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(stream.next(), 0.0);
    // The stored error is thrown once, after the buffered 0.0, and the stream then reports its
    // end.
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_FALSE(stream.next().has_value());
}

TEST(ProgressEmitter, IdleOperationsChangeNothingAndANewSessionStartsFresh) {
    ProgressEmitter emitter;
    // With no session open, finish and fail neither start one nor leave anything to read.
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(emitter.isActive());

    auto first = emitter.ensureSession();
    emitter.finishSession();
    emitter.finishSession();  // already idle: no second 1.0
    EXPECT_EQ(drain(first), (std::vector<double>{0.0, 1.0}));

    // A new session gets a fresh stream that again begins with 0.0.
    auto second = emitter.ensureSession();
    EXPECT_TRUE(emitter.isActive());
    emitter.finishSession();
    EXPECT_EQ(drain(second), (std::vector<double>{0.0, 1.0}));
}
