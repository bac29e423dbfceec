#pragma once
// Incremental speech enhancement: the recurrent enhancement model run over a microphone signal (and
// a time-aligned reference signal, silence when there is none) that arrives in pieces of any length.
//
// The model consumes fixed blocks of `samplesPerCall()` samples, carries its recurrent state from one
// block to the next through "in_<name>" inputs and "out_<name>" outputs, and answers each block 256
// samples late. The stream removes that lag: output sample k always belongs to input sample k, and
// `flush()` returns exactly the samples still owed, so a whole signal comes out as long as it went in.
//
//   auto stream = manager.makeStream();
//   for (const auto& [mic, reference] : blocks) sink(stream->enhance(mic, reference));
//   sink(stream->flush());
//
// A serial object: `enhance`, `flush` and `reset` hold the stream's operation lock for their whole
// run, model calls included, and the lock goes to waiting callers first come, first served. A caller
// whose task is cancelled while it waits leaves the queue at once with CancellationError; the others
// keep their places. A failed `enhance` or `flush` leaves a freshly reset stream.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/Concurrency/Continuation.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class QuelvoStream {
public:
    // Model output lag removed at the start of every signal.
    static constexpr std::int64_t outputDelaySamples = 256;

    // Checks the model against the stream's contract ("mic" and "ref" inputs of `samplesPerCall`
    // elements, at least one "in_<name>" input with its "out_<name>" output) and prepares the input
    // buffers and zero states. Throws QuelvoError::modelLoadingFailed naming what does not fit, or
    // the model runtime's allocation error.
    QuelvoStream(std::shared_ptr<coreml::MLModel> model, std::int64_t samplesPerCall);

    QuelvoStream(const QuelvoStream&) = delete;
    QuelvoStream& operator=(const QuelvoStream&) = delete;

    // Appends the two equally long blocks and returns the enhanced samples that are ready (possibly
    // none). Throws QuelvoError::lengthMismatch at once when the lengths differ (the stream stays as
    // it was), QuelvoError::modelProcessingFailed at once when a block holds a NaN or infinite sample
    // (the stream stays as it was), CancellationError, or modelProcessingFailed for a failed model call.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference);
    // Ends the signal: pushes the held-back samples through the model and returns exactly the samples
    // still owed; the stream is then ready for a new signal. Errors as for `enhance`.
    std::vector<float> flush();
    // Forgets the current signal without producing output. Throws only CancellationError.
    void reset();

    std::int64_t samplesPerCall() const noexcept { return samplesPerCall_; }
    std::int64_t stateCount() const noexcept { return static_cast<std::int64_t>(stateNames_.size()); }
    // Callers waiting for the operation lock right now.
    std::size_t waitingOperationCount() const;

private:
    struct OperationWaiter {
        std::uint64_t id;
        platform::Continuation<void> continuation;
    };

    template <typename Body>
    auto runOperation(Body&& body);
    void acquireOperation();
    void releaseOperation();
    void cancelWaiter(std::uint64_t id);

    void resetState();
    std::vector<float> enhanceLocked(std::span<const float> mic, std::span<const float> reference);
    std::vector<float> flushLocked();
    // Runs every whole block of the pending buffers from the start and appends the enhanced blocks to
    // `output`; returns how many samples were consumed.
    std::size_t runBlocks(std::vector<float>& output);
    void runChunk(const float* mic, const float* reference, std::vector<float>& output);
    void dropLeadingSamples(std::vector<float>& output);
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> makeZeroStates() const;
    void readEnhancedSamples(const coreml::MLMultiArray& enhanced, std::vector<float>& output) const;

    const std::shared_ptr<coreml::MLModel> model_;
    const std::int64_t samplesPerCall_;
    std::shared_ptr<coreml::MLMultiArray> micInput_;
    std::shared_ptr<coreml::MLMultiArray> refInput_;
    // Sorted by byte order: the order in which states are fed and read.
    std::vector<std::string> stateNames_;
    std::vector<std::string> stateInputNames_;   // "in_" + name, in the order above
    std::vector<std::string> stateOutputNames_;  // "out_" + name
    std::map<std::string, std::vector<std::int64_t>> stateShapes_;

    // The signal: touched only by the holder of the operation lock.
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> states_;
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    std::int64_t leadingSamplesToDrop_ = outputDelaySamples;
    std::int64_t samplesIn_ = 0;
    std::int64_t samplesOut_ = 0;

    // The operation lock. Its mutex is held only for the bookkeeping, never across a model call.
    mutable std::mutex lockMutex_;
    bool operationInProgress_ = false;
    std::deque<OperationWaiter> operationWaiters_;
    std::uint64_t nextWaiterId_ = 0;
};

}  // namespace sonaric
