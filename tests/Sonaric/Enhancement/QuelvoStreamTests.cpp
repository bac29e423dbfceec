// The enhancement stream: exact alignment of the delayed model output across any split of a signal,
// its contract checks, its error and reset behaviour, and the first-come-first-served operation lock
// with cancellation of waiting callers.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Enhancement/QuelvoError.hpp"
#include "Sonaric/Enhancement/QuelvoStream.hpp"
#include "tests/Platform/Concurrency/Support.hpp"
#include "tests/Sonaric/Enhancement/QuelvoTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using quelvotest::DelayLineCalls;
using quelvotest::DelayLineOptions;
using quelvotest::ramp;
using quelvotest::scriptedDelayLine;
namespace scripted = coreml::testing;
using coreml::MLMultiArrayDataType;

// Copies count values starting at start; the caller must keep start + count within the vector.
std::vector<float> slice(const std::vector<float>& values, std::size_t start, std::size_t count) {
    return {values.begin() + static_cast<std::ptrdiff_t>(start),
            values.begin() + static_cast<std::ptrdiff_t>(start + count)};
}

std::vector<float> zeros(std::size_t count) {
    return std::vector<float>(count, 0.0f);
}

// Uses an all-zero reference, so the delay-line output is the microphone itself, 256 samples late.
std::vector<float> enhance(QuelvoStream& stream, const std::vector<float>& mic) {
    return stream.enhance(mic, zeros(mic.size()));
}

void append(std::vector<float>& to, const std::vector<float>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Returns the QuelvoError the operation throws; if none is thrown it records a failure and returns
// notInitialized, only so the caller's comparison has a value.
QuelvoError quelvoErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const QuelvoError& error) {
        return error;
    }
    ADD_FAILURE() << "no QuelvoError thrown";
    return QuelvoError::notInitialized();
}

TEST(QuelvoStreamAlignment, BatchBlocksFollowTheDocumentedCounts) {
    auto calls = std::make_shared<DelayLineCalls>();
    QuelvoStream stream(scriptedDelayLine(DelayLineOptions().block(4096), calls), 4096);
    const auto signal = ramp(5000);
    // 1000 samples fall short of a 4096 block, so they are held back and the model is not called.
    EXPECT_TRUE(enhance(stream, slice(signal, 0, 1000)).empty());
    EXPECT_EQ(calls->count(), 0u);
    // With 5000 samples held, one 4096 block runs; its first 256 outputs are the initial zero
    // delay and are dropped, leaving 4096 − 256 = 3840 signal samples, while 904 stay pending.
    const auto second = enhance(stream, slice(signal, 1000, 4000));
    ASSERT_EQ(second.size(), 3840u);
    EXPECT_EQ(second, slice(signal, 0, 3840));
    const auto tail = stream.flush();
    // Still owed: 5000 − 3840 = 1160, which is the 256 held in the delay plus the 904 pending.
    ASSERT_EQ(tail.size(), 1160u);
    EXPECT_EQ(tail, slice(signal, 3840, 1160));
    // 904 pending + at least 256 zeros make one more block.
    EXPECT_EQ(calls->count(), 2u);
}

TEST(QuelvoStreamAlignment, RealtimeBlocksDelayTheFirstBlockWholly) {
    // With a 256-sample block, the first block's whole output is the zero delay.
    QuelvoStream stream(scriptedDelayLine(DelayLineOptions().block(256)), 256);
    const auto signal = ramp(512);
    EXPECT_TRUE(enhance(stream, slice(signal, 0, 256)).empty());
    // Each later block returns the block before it.
    EXPECT_EQ(enhance(stream, slice(signal, 256, 256)), slice(signal, 0, 256));
    // Flush runs one zero-padded block to release the last 256 samples held in the delay.
    EXPECT_EQ(stream.flush(), slice(signal, 256, 256));
}

TEST(QuelvoStreamAlignment, AnySplitOfASignalComesOutWholeAndAligned) {
    struct Case {
        std::int64_t samplesPerCall;
        std::vector<std::size_t> pieces;
    };
    // Pieces cover sizes below, at and above a block, an empty piece, a lone piece shorter than
    // the delay, and pieces that span more than one block.
    const std::vector<Case> cases{
        {256, {1, 255, 256, 257, 0, 1000, 3}}, {256, {256}},   {256, {100}},
        {4096, {4095, 1, 4096, 7000}},         {4096, {3840}}, {4096, {8192, 1}},
    };
    for (const auto& testCase : cases) {
        QuelvoStream stream(scriptedDelayLine(DelayLineOptions().block(testCase.samplesPerCall)),
                            testCase.samplesPerCall);
        std::size_t total = 0;
        for (auto piece : testCase.pieces) total += piece;
        const auto mic = ramp(total);
        // Scale and offset differ from the microphone's, so the expected difference is never all
        // zero.
        const auto reference = ramp(total, 3e-5f, 0.25f);
        std::vector<float> out;
        std::size_t at = 0;
        for (auto piece : testCase.pieces) {
            append(out, stream.enhance(slice(mic, at, piece), slice(reference, at, piece)));
            at += piece;
        }
        append(out, stream.flush());
        // Whatever the split, the joined output must equal mic minus reference sample for sample,
        // with nothing lost or repeated at piece boundaries.
        EXPECT_EQ(out, quelvotest::difference(mic, reference)) << testCase.samplesPerCall << " / " << total;
        // The stream is ready for a new signal, whose first 256 samples are delay again.
        EXPECT_TRUE(enhance(stream, ramp(256)).empty());
    }
}

TEST(QuelvoStreamAlignment, EmptyInputsAndEmptySignalsProduceNothing) {
    auto calls = std::make_shared<DelayLineCalls>();
    QuelvoStream stream(scriptedDelayLine({}, calls), 256);
    // A fresh stream owes nothing, so flush returns nothing.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_TRUE(stream.enhance({}, {}).empty());
    EXPECT_TRUE(stream.flush().empty());
    // 300 samples run one block, whose output is only the initial delay, and 44 samples wait.
    EXPECT_TRUE(enhance(stream, ramp(300)).empty());
    stream.reset();
    // After reset nothing is owed: the 44 pending samples and the delayed block are dropped, not
    // flushed.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_TRUE(stream.enhance({}, {}).empty());
    // Only the block from those 300 samples reached the model; flushes owing nothing and empty
    // calls ran no model call.
    EXPECT_EQ(calls->count(), 1u);
    // Empty calls between pieces change nothing.
    const auto signal = ramp(600);
    std::vector<float> out = enhance(stream, slice(signal, 0, 300));
    append(out, stream.enhance({}, {}));
    append(out, enhance(stream, slice(signal, 300, 300)));
    append(out, stream.flush());
    EXPECT_EQ(out, signal);
}

TEST(QuelvoStreamAlignment, StatesTravelUncopiedAndStartFromZeroAfterAReset) {
    auto calls = std::make_shared<DelayLineCalls>();
    // The counter option adds a second state pair (in_count/out_count) beside the delay, hence two
    // states.
    QuelvoStream stream(scriptedDelayLine(DelayLineOptions().counter(), calls), 256);
    EXPECT_EQ(stream.stateCount(), 2);
    EXPECT_EQ(stream.samplesPerCall(), 256);
    // 768 samples are exactly three 256-sample calls.
    enhance(stream, ramp(768));
    ASSERT_EQ(calls->count(), 3u);
    // The in_delay array each call gets is, by address, the out_delay array the call before it
    // returned, so states are passed on without copying.
    EXPECT_EQ(calls->delayInputs[1], calls->delayOutputs[0]);
    EXPECT_EQ(calls->delayInputs[2], calls->delayOutputs[1]);
    // The counter starts at zero and each call adds one.
    EXPECT_EQ(calls->counts, (std::vector<float>{0, 1, 2}));
    stream.reset();
    enhance(stream, ramp(256));
    // After reset both states start from zero again: count 0 and an all-zero delay.
    EXPECT_EQ(calls->counts.back(), 0.0f);
    EXPECT_EQ(calls->delays.back(), zeros(256));
}

TEST(QuelvoStreamOutput, OtherTypesAreConvertedAndShortOutputsPaddedWithZeros) {
    QuelvoStream half(scriptedDelayLine(DelayLineOptions().enhancedAs(MLMultiArrayDataType::Float16)), 256);
    const std::vector<float> halves(512, 0.5f);
    // 0.5 is exact in half precision, so the converted output compares equal; 512 samples yield
    // the delayed first block of 256.
    EXPECT_EQ(enhance(half, halves), std::vector<float>(256, 0.5f));

    // This model returns only 100 enhanced samples per call.
    QuelvoStream shortOutput(scriptedDelayLine(DelayLineOptions().enhancedCount(100)), 256);
    const auto signal = ramp(512);
    auto out = enhance(shortOutput, signal);
    ASSERT_EQ(out.size(), 256u);
    // The second block's output is the first block: its first 100 samples, then zeros.
    EXPECT_EQ(slice(out, 0, 100), slice(signal, 0, 100));
    EXPECT_EQ(slice(out, 100, 156), zeros(156));

    QuelvoStream longOutput(scriptedDelayLine(DelayLineOptions().enhancedCount(300)), 256);
    // Of a 300-sample output only the first 256 are used; the 44 trailing zeros are ignored.
    EXPECT_EQ(enhance(longOutput, signal), slice(signal, 0, 256));
}

TEST(QuelvoStreamContract, RefusesModelsThatDoNotFit) {
    using scripted::arrayFeature;
    const auto f32 = MLMultiArrayDataType::Float32;
    // The script returns nothing, because each of these models is refused when the stream is
    // built, before any call.
    const auto model = [](std::vector<coreml::MLFeatureDescription> inputs,
                          std::vector<coreml::MLFeatureDescription> outputs) {
        return scripted::makeScriptedModel(
            scripted::describe(std::move(inputs), std::move(outputs)),
            [](const scripted::ScriptInputs&, coreml::MLState*) { return scripted::ScriptOutputs{}; });
    };
    // A 'mic' feature that is an int64 scalar rather than an array.
    coreml::MLFeatureDescription scalarMic;
    scalarMic.name = "mic";
    scalarMic.type = coreml::MLFeatureType::int64;
    struct Case {
        std::shared_ptr<coreml::MLModel> model;
        std::int64_t samplesPerCall;
        std::string message;
    };
    // Cases in order: no 'mic', a 'mic' that is not an array, a 4096 block for a 256 stream, a
    // 'ref' shaped unlike 'mic', an in_s with no out_s, no state pairs at all, and a dynamic -1
    // dimension.
    const std::vector<Case> cases{
        {model({arrayFeature("ref", f32, {1, 256}), arrayFeature("in_s", f32, {1})}, {arrayFeature("out_s", f32, {1})}),
         256, "model lacks 'mic'/'ref' inputs"},
        {model({scalarMic, arrayFeature("ref", f32, {1, 256}), arrayFeature("in_s", f32, {1})},
               {arrayFeature("out_s", f32, {1})}),
         256, "model lacks 'mic'/'ref' inputs"},
        {quelvotest::scriptedDelayLine(DelayLineOptions().block(4096)), 256,
         "model consumes 4096 samples per call, expected 256"},
        {model({arrayFeature("mic", f32, {1, 256}), arrayFeature("ref", f32, {256}), arrayFeature("in_s", f32, {1})},
               {arrayFeature("out_s", f32, {1})}),
         256, "model consumes 256 samples per call, expected 256"},
        {model({arrayFeature("mic", f32, {1, 256}), arrayFeature("ref", f32, {1, 256}), arrayFeature("in_s", f32, {1})},
               {arrayFeature("out_t", f32, {1})}),
         256, "state 's' has no matching output"},
        {model({arrayFeature("mic", f32, {1, 256}), arrayFeature("ref", f32, {1, 256})},
               {arrayFeature("enhanced", f32, {1, 256})}),
         256, "model exposes no in_*/out_* state tensors"},
        {quelvotest::scriptedDelayLine(DelayLineOptions().block(256).shape({1, -1})), 256,
         "model consumes -1 samples per call, expected 256"},
    };
    for (const auto& testCase : cases) {
        // The stream is built inside the lambda, so construction itself must throw.
        const auto error = quelvoErrorOf([&] { QuelvoStream(testCase.model, testCase.samplesPerCall); });
        EXPECT_EQ(error, QuelvoError::modelLoadingFailed(testCase.message));
        // what() prefixes the message with "Failed to load QUELVO model: ".
        EXPECT_EQ(std::string(error.what()), "Failed to load QUELVO model: " + testCase.message);
    }
    // Any shape holding exactly one block is accepted.
    EXPECT_NO_THROW(QuelvoStream(scriptedDelayLine(DelayLineOptions().block(256).shape({1, 1, 256})), 256));
}

TEST(QuelvoStreamErrors, ErrorTextsAreTheDocumentedOnes) {
    EXPECT_STREQ(QuelvoError::lengthMismatch(10, 12).what(), "QUELVO mic (10) and reference (12) sample counts differ");
    EXPECT_STREQ(QuelvoError::modelProcessingFailed("x").what(), "QUELVO processing failed: x");
    EXPECT_STREQ(QuelvoError::notInitialized().what(), "QUELVO not initialized");
    // describing() names the case with labelled counts, apart from the what() text.
    EXPECT_EQ(QuelvoError::lengthMismatch(10, 12).describing(), "lengthMismatch(mic: 10, reference: 12)");
}

TEST(QuelvoStreamErrors, LengthMismatchLeavesTheSignalUntouched) {
    QuelvoStream stream(scriptedDelayLine({}), 256);
    const auto signal = ramp(300);
    // 200 samples make no block yet, so they are held.
    std::vector<float> out = enhance(stream, slice(signal, 0, 200));
    // The 10/12 mismatch is refused without queuing anything, so the held 200 samples stay in
    // place.
    EXPECT_EQ(quelvoErrorOf([&] { stream.enhance(zeros(10), zeros(12)); }), QuelvoError::lengthMismatch(10, 12));
    append(out, enhance(stream, slice(signal, 200, 100)));
    append(out, stream.flush());
    EXPECT_EQ(out, signal);
}

TEST(QuelvoStreamErrors, NonFiniteSamplesAreRefusedAndLeaveTheSignalUntouched) {
    std::atomic<int> calls{0};
    QuelvoStream stream(
        scriptedDelayLine(DelayLineOptions().hook([&](std::size_t, const std::vector<float>&) { ++calls; })), 256);
    const auto signal = ramp(600);
    std::vector<float> out = enhance(stream, slice(signal, 0, 300));
    // The first 300 samples ran one block; later calls are counted from here.
    const int callsBefore = calls;
    const auto clean = ramp(256, 1e-3f);
    // Each non-finite variant of the clean block is tried once in the microphone and once in the
    // reference.
    for (const auto& c : testing::nonFiniteCases(clean)) {
        SCOPED_TRACE(c.name);
        for (const bool inMic : {true, false}) {
            const auto error =
                quelvoErrorOf([&] { inMic ? stream.enhance(c.samples, clean) : stream.enhance(clean, c.samples); });
            EXPECT_EQ(error.errorCase(), QuelvoError::Case::modelProcessingFailed);
            // The message names which of the two signals holds the bad sample.
            const std::string expected = inMic ? "Microphone signal has a non-finite sample" : "Reference signal has a non-finite sample";
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(calls, callsBefore);
    append(out, enhance(stream, slice(signal, 300, 300)));
    append(out, stream.flush());
    // The output is whole, so refused calls neither queued samples nor dropped the 44 pending
    // ones.
    EXPECT_EQ(out, signal);
}

TEST(QuelvoStreamErrors, AFailedCallResetsTheStreamForAFreshSignal) {
    std::atomic<bool> fail{false};
    QuelvoStream stream(scriptedDelayLine(DelayLineOptions().hook([&](std::size_t, const std::vector<float>&) {
                            // The hook runs inside the model call, so this throw is a model
                            // failure seen by the stream.
                            if (fail) throw std::runtime_error("tensor exploded");
                        })),
                        256);
    // 600 samples run two blocks and leave 88 pending.
    enhance(stream, ramp(600));
    fail = true;
    // 88 + 300 completes a block, the model throws, and the thrown text becomes the
    // processing-failure message.
    EXPECT_EQ(quelvoErrorOf([&] { enhance(stream, ramp(300)); }),
              QuelvoError::modelProcessingFailed("tensor exploded"));
    fail = false;
    // Nothing of the failed signal is owed any more, and the new signal is delayed afresh.
    EXPECT_TRUE(stream.flush().empty());
    const auto signal = ramp(512, 1e-3f);
    EXPECT_TRUE(enhance(stream, slice(signal, 0, 256)).empty());
    EXPECT_EQ(enhance(stream, slice(signal, 256, 256)), slice(signal, 0, 256));

    // A failure inside flush resets as well.
    fail = true;
    // Flush pads a block for the owed samples, the model throws, and the stream resets again.
    EXPECT_THROW(stream.flush(), QuelvoError);
    fail = false;
    EXPECT_TRUE(stream.flush().empty());
}

TEST(QuelvoStreamErrors, AMissingEnhancedOutputIsAProcessingFailure) {
    QuelvoStream stream(scriptedDelayLine(DelayLineOptions().noEnhanced()), 256);
    // Construction succeeds without an 'enhanced' output; its absence is reported at the first
    // model call.
    EXPECT_EQ(quelvoErrorOf([&] { enhance(stream, ramp(256)); }),
              QuelvoError::modelProcessingFailed("missing 'enhanced' output"));
}

// 256 samples of `a`, then 256 of `b`.
std::vector<float> levels(float a, float b) {
    // For example levels(1, 2) is 256 ones followed by 256 twos.
    std::vector<float> values(256, a);
    values.resize(512, b);
    return values;
}

// Model calls wait at a gate until the test opens it; calls are recorded by their first sample.
class QuelvoStreamOrdering : public ::testing::Test {
protected:
    // Each model call records its first microphone sample under the mutex, then blocks at the
    // gate, so the caller inside the model keeps the stream's lock until the test opens it.
    QuelvoStreamOrdering()
        : stream(scriptedDelayLine(DelayLineOptions().hook([this](std::size_t, const std::vector<float>& mic) {
                     {
                         std::lock_guard lock(mutex);
                         order.push_back(mic[0]);
                     }
                     gate.wait();
                 })),
                 256) {}

    // Each caller sends 512 samples of one level with a zero reference, which is two model calls.
    platform::Task<std::vector<float>> caller(float level) {
        return platform::Task<std::vector<float>>(
            [this, level] { return stream.enhance(std::vector<float>(512, level), zeros(512)); });
    }
    std::vector<float> seen() {
        std::lock_guard lock(mutex);
        return order;
    }
    // Three callers of 512 samples each (levels 1, 2 and 3), the first holding the lock inside the
    // model and the other two queued behind it in that order.
    std::array<platform::Task<std::vector<float>>, 3> queueThree() {
        auto first = caller(1.0f);
        // Wait until the first caller is inside the model, so it holds the lock before the second
        // arrives.
        EXPECT_TRUE(concurrency_test::eventually([&] { return seen().size() == 1; }));
        auto second = caller(2.0f);
        // The second must be counted as waiting before the third starts, which fixes their arrival
        // order.
        EXPECT_TRUE(concurrency_test::eventually([&] { return stream.waitingOperationCount() == 1; }));
        auto third = caller(3.0f);
        EXPECT_TRUE(concurrency_test::eventually([&] { return stream.waitingOperationCount() == 2; }));
        return {first, second, third};
    }

    concurrency_test::Gate gate;
    std::mutex mutex;
    std::vector<float> order;
    // Declared after the gate, mutex and order its model's hook uses, so it is built after them
    // and destroyed before them.
    QuelvoStream stream;
};

TEST_F(QuelvoStreamOrdering, WaitingCallersAreServedInArrivalOrder) {
    auto [first, second, third] = queueThree();
    gate.open();
    // The first caller's first block is the zero delay, so it returns only its own first 256
    // samples.
    EXPECT_EQ(first.value(), std::vector<float>(256, 1.0f));
    // One signal: each caller's output continues where the previous one stopped.
    EXPECT_EQ(second.value(), levels(1.0f, 2.0f));
    // The third gets the second caller's last block (2) and then its own first block (3).
    EXPECT_EQ(third.value(), levels(2.0f, 3.0f));
    // Two model calls per caller, in arrival order.
    EXPECT_EQ(seen(), (std::vector<float>{1, 1, 2, 2, 3, 3}));
}

TEST_F(QuelvoStreamOrdering, ACancelledWaiterLeavesTheQueueAloneAndAtOnce) {
    auto [first, second, third] = queueThree();
    second.cancel();
    // The cancelled caller ends while the lock is still held by the first one.
    EXPECT_THROW(second.value(), platform::CancellationError);
    // Only the third caller is still waiting.
    EXPECT_EQ(stream.waitingOperationCount(), 1u);
    gate.open();
    EXPECT_EQ(first.value(), std::vector<float>(256, 1.0f));
    // The third follows straight on from the first, getting its last block (1) then the third's
    // first block (3); the cancelled caller's samples never entered.
    EXPECT_EQ(third.value(), levels(1.0f, 3.0f));
    EXPECT_EQ(seen(), (std::vector<float>{1, 1, 3, 3}));
}

TEST(QuelvoStreamCancellation, ACancelledCallerTakesNoLockAndRunsNoModel) {
    auto calls = std::make_shared<DelayLineCalls>();
    QuelvoStream stream(scriptedDelayLine({}, calls), 256);
    // The task yields, then spins until it is cancelled, and only then calls enhance, so that call
    // begins already cancelled.
    platform::Task<std::vector<float>> cancelled([&] {
        platform::Task<>::yield();
        while (!platform::Task<>::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return stream.enhance(ramp(512), zeros(512));
    });
    cancelled.cancel();
    EXPECT_THROW(cancelled.value(), platform::CancellationError);
    // The cancelled call reached no model.
    EXPECT_EQ(calls->count(), 0u);
    // The stream is unchanged: 512 new samples still lose their first block to the delay, so only
    // the first 256 come out.
    EXPECT_EQ(enhance(stream, ramp(512)), slice(ramp(512), 0, 256));
}

}  // namespace
}  // namespace sonaric
