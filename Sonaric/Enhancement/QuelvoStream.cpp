/*
 * Validates a recurrent model's interface once, then runs audio through it block by block.
 * enhance, flush and reset all go through runOperation, which takes a first-come, first-served
 * operation lock built from a flag, a waiter queue and continuations, and resets the stream when
 * its body throws. Inside the lock, input is appended to the pending buffers, and runBlocks feeds
 * each whole block to runChunk, which turns every state output into the next block's input.
 * dropLeadingSamples trims the model's 256-sample lag and counts samplesOut_. flushLocked pads
 * with zeros to drain the lag, then trims its output to samplesIn_ - samplesOut_.
 */
#include "Sonaric/Enhancement/QuelvoStream.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Enhancement/QuelvoError.hpp"

namespace sonaric {

namespace {

using CurrentTask = platform::Task<>;

// The element count of a declared shape; a negative (flexible) dimension or an overflow can never
// equal a block size, so they read as -1 and the max.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    // For example, shape [1, 512] gives 512 and [1, -1] gives -1. An overflow returns at once, so
    // the wrapped product is never used.
    std::int64_t product = 1;
    for (const auto dimension : shape) {
        if (dimension < 0) return -1;
        if (__builtin_mul_overflow(product, dimension, &product)) return std::numeric_limits<std::int64_t>::max();
    }
    return product;
}

}  // namespace

QuelvoStream::QuelvoStream(std::shared_ptr<coreml::MLModel> model, std::int64_t samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
    // A null model is reported with the same message as a model missing its inputs.
    if (!model_) throw QuelvoError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    const auto& description = model_->modelDescription();
    const auto& inputs = description.inputDescriptionsByName();
    const auto mic = inputs.find("mic");
    const auto ref = inputs.find("ref");
    if (mic == inputs.end() || ref == inputs.end() || !mic->second.multiArrayConstraint ||
        !ref->second.multiArrayConstraint)
        throw QuelvoError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");

    const auto& micShape = mic->second.multiArrayConstraint->shape;
    const auto& refShape = ref->second.multiArrayConstraint->shape;
    // Only the mic shape is counted; ref must have the identical shape, so mic [1, 512] with ref
    // [512] is refused even though the counts agree.
    const std::int64_t product = elementCount(micShape);
    // A block size below one would make the flush arithmetic meaningless, so it never fits.
    if (samplesPerCall_ < 1 || product != samplesPerCall_ || refShape != micShape)
        throw QuelvoError::modelLoadingFailed("model consumes " + std::to_string(product) +
                                              " samples per call, expected " + std::to_string(samplesPerCall_));

    // The two input arrays are allocated once, and runChunk copies every block into them.
    micInput_ = std::make_shared<coreml::MLMultiArray>(micShape, coreml::MLMultiArrayDataType::Float32);
    refInput_ = std::make_shared<coreml::MLMultiArray>(refShape, coreml::MLMultiArrayDataType::Float32);

    const auto& outputs = description.outputDescriptionsByName();
    for (const auto& input : description.inputDescriptions()) {
        // For example, input "in_h" yields state "h" and requires an output "out_h". An "in_"
        // input that is not a multi-array is skipped.
        if (input.name.rfind("in_", 0) != 0 || !input.multiArrayConstraint) continue;
        std::string name = input.name.substr(3);
        if (!outputs.contains("out_" + name))
            throw QuelvoError::modelLoadingFailed("state '" + name + "' has no matching output");
        stateShapes_[name] = input.multiArrayConstraint->shape;
        stateNames_.push_back(std::move(name));
    }
    if (stateNames_.empty()) throw QuelvoError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    // std::string compares as unsigned bytes: plain byte order.
    std::sort(stateNames_.begin(), stateNames_.end());
    for (const auto& name : stateNames_) {
        stateInputNames_.push_back("in_" + name);
        stateOutputNames_.push_back("out_" + name);
    }
    states_ = makeZeroStates();
}

// This is a snapshot taken under the mutex; the queue can change as soon as it returns.
std::size_t QuelvoStream::waitingOperationCount() const {
    std::lock_guard lock(lockMutex_);
    return operationWaiters_.size();
}

// ----- The operation lock -----

void QuelvoStream::acquireOperation() {
    // A task that is already cancelled never takes the lock or joins the queue.
    CurrentTask::checkCancellation();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(lockMutex_);
        if (!operationInProgress_) {
            operationInProgress_ = true;
            return;
        }
        // Ids are unique per waiter and taken under the mutex, so cancelWaiter removes only this
        // caller's entry.
        id = nextWaiterId_++;
    }
    // The handler withdraws this caller from the queue the moment its task is cancelled, on the
    // cancelling thread; the queue itself is only ever touched under the lock's mutex.
    platform::withTaskCancellationHandler(
        [&] {
            // The flag is checked again because a release can happen between dropping the mutex
            // above and reaching this point.
            platform::withContinuation<void>([&](platform::Continuation<void> resumption) {
                std::lock_guard lock(lockMutex_);
                if (!operationInProgress_) {  // released while this caller was getting ready
                    operationInProgress_ = true;
                    resumption.resume();
                } else if (CurrentTask::isCancelled()) {
                    // Cancelled before the handler could see this waiter: it would never find it.
                    resumption.resumeThrowing(platform::CancellationError());
                } else {
                    // The queue now owns the resumption. Whichever of releaseOperation and
                    // cancelWaiter removes it under the mutex resumes it, so it resumes once.
                    operationWaiters_.push_back({id, std::move(resumption)});
                }
            });
        },
        [this, id] { cancelWaiter(id); });
}

void QuelvoStream::releaseOperation() {
    std::lock_guard lock(lockMutex_);
    if (operationWaiters_.empty()) {
        operationInProgress_ = false;
        return;
    }
    // The lock passes straight to the oldest waiter; the flag stays set.
    auto next = std::move(operationWaiters_.front());
    operationWaiters_.pop_front();
    // The flag stays true, so callers arriving now queue behind the woken one instead of
    // overtaking it.
    next.continuation.resume();
}

void QuelvoStream::cancelWaiter(std::uint64_t id) {
    std::lock_guard lock(lockMutex_);
    const auto found = std::find_if(operationWaiters_.begin(), operationWaiters_.end(),
                                    [id](const OperationWaiter& waiter) { return waiter.id == id; });
    if (found == operationWaiters_.end()) return;  // already handed the lock
    auto waiter = std::move(*found);
    operationWaiters_.erase(found);
    waiter.continuation.resumeThrowing(platform::CancellationError());
}

template <typename Body>
auto QuelvoStream::runOperation(Body&& body) {
    acquireOperation();
    // A task cancelled while it waited to be handed the lock passes the lock on instead of running
    // the body.
    if (CurrentTask::isCancelled()) {
        releaseOperation();
        throw platform::CancellationError();
    }
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            releaseOperation();
        } else {
            auto result = body();
            releaseOperation();
            return result;
        }
    } catch (...) {
        // A throw can come after some blocks have advanced states_ but before the pending buffers
        // were trimmed. Resetting before release keeps the next holder from seeing that mixed
        // state. Cancellation thrown from runChunk takes this path too.
        resetState();
        releaseOperation();
        throw;
    }
}

// ----- Public operations -----

std::vector<float> QuelvoStream::enhance(std::span<const float> mic, std::span<const float> reference) {
    // Checked before taking the lock, so a mismatch leaves the stream untouched.
    if (mic.size() != reference.size())
        throw QuelvoError::lengthMismatch(static_cast<std::int64_t>(mic.size()),
                                          static_cast<std::int64_t>(reference.size()));
    // A non-finite sample would stay in the recurrent state and silence every later block of the stream.
    requireFiniteSamples(mic, "Microphone signal", QuelvoError::modelProcessingFailed);
    requireFiniteSamples(reference, "Reference signal", QuelvoError::modelProcessingFailed);
    return runOperation([&] { return enhanceLocked(mic, reference); });
}

std::vector<float> QuelvoStream::flush() {
    return runOperation([&] { return flushLocked(); });
}

void QuelvoStream::reset() {
    runOperation([&] { resetState(); });
}

// ----- The signal -----

void QuelvoStream::resetState() {
    // The states are dropped, not zeroed; runChunk rebuilds zero states lazily before the next
    // block.
    states_.clear();
    pendingMic_.clear();  // clear() keeps the storage for the next signal
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    // Each new signal has its lag trimmed again.
    leadingSamplesToDrop_ = outputDelaySamples;
}

std::vector<float> QuelvoStream::enhanceLocked(std::span<const float> mic, std::span<const float> reference) {
    pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
    pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
    // samplesIn_ counts every sample appended for this signal; flushLocked measures what is still
    // owed against it.
    samplesIn_ += static_cast<std::int64_t>(mic.size());

    std::vector<float> output;
    // With a 512-sample block, 488 pending plus 1000 new samples make 1488: two blocks run, 1024
    // are consumed and 464 wait.
    const std::size_t consumed = runBlocks(output);
    // The remainder, shorter than a block, waits for the next call.
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + static_cast<std::ptrdiff_t>(consumed));
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + static_cast<std::ptrdiff_t>(consumed));
    dropLeadingSamples(output);
    return output;
}

std::vector<float> QuelvoStream::flushLocked() {
    // Example with a 512-sample block and one 1000-sample enhance: 512 out, 256 dropped,
    // samplesOut_ = 256, so remaining = 744.
    const std::int64_t remaining = samplesIn_ - samplesOut_;
    // No input, or everything already returned: there is nothing to produce, but the stream is
    // still reset for a new signal.
    if (remaining < 1) {
        resetState();
        return {};
    }
    // At least 256 zeros push the delayed tail out of the model; what the zeros themselves produce
    // is cut off below.
    const auto block = static_cast<std::size_t>(samplesPerCall_);
    const std::size_t pending = pendingMic_.size();
    // The number of pending samples plus the 256-sample lag, rounded up to whole blocks: 488
    // pending gives (488 + 256 + 511) / 512 = 2 blocks, so target = 1024.
    const std::size_t target = block * ((pending + outputDelaySamples + block - 1) / block);
    pendingMic_.resize(target, 0.0f);
    pendingRef_.resize(target, 0.0f);

    std::vector<float> output;
    runBlocks(output);
    dropLeadingSamples(output);
    // Of the 1024 samples produced in that example, only the 744 still owed are kept.
    output.resize(std::min(output.size(), static_cast<std::size_t>(remaining)));
    resetState();
    return output;
}

std::size_t QuelvoStream::runBlocks(std::vector<float>& output) {
    const auto block = static_cast<std::size_t>(samplesPerCall_);
    // Integer division leaves a partial block in the buffers.
    const std::size_t blocks = pendingMic_.size() / block;
    output.reserve(output.size() + blocks * block);
    for (std::size_t i = 0; i < blocks; ++i)
        runChunk(pendingMic_.data() + i * block, pendingRef_.data() + i * block, output);
    return blocks * block;
}

void QuelvoStream::runChunk(const float* mic, const float* reference, std::vector<float>& output) {
    // Checked per block, so a long enhance stops between blocks, and runOperation then resets the
    // stream.
    CurrentTask::checkCancellation();
    // After resetState the map is empty; zero states are created here, before the next block.
    if (states_.empty()) states_ = makeZeroStates();

    // Exactly one block is copied; the constructor guaranteed that each input array holds
    // samplesPerCall_ elements.
    const auto bytes = static_cast<std::size_t>(samplesPerCall_) * sizeof(float);
    std::memcpy(micInput_->dataPointer(), mic, bytes);
    std::memcpy(refInput_->dataPointer(), reference, bytes);

    std::shared_ptr<coreml::MLDictionaryFeatureProvider> outputs;
    try {
        coreml::MLDictionaryFeatureProvider::Dictionary features;
        features.emplace("mic", coreml::MLFeatureValue(micInput_));
        features.emplace("ref", coreml::MLFeatureValue(refInput_));
        for (std::size_t i = 0; i < stateNames_.size(); ++i) {
            const auto state = states_.find(stateNames_[i]);
            if (state != states_.end()) features.emplace(stateInputNames_[i], coreml::MLFeatureValue(state->second));
        }
        outputs = model_->prediction(coreml::MLDictionaryFeatureProvider(std::move(features)));
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation, whether seen on the task or reported by the runtime, becomes
        // CancellationError; any other failure becomes modelProcessingFailed.
        if (CurrentTask::isCancelled() || platform::isCancellation(error)) throw platform::CancellationError();
        throw QuelvoError::modelProcessingFailed(platform::localizedDescription(error));
    }
    // Cancellation here throws before any state is replaced, so this block's outputs are
    // discarded.
    CurrentTask::checkCancellation();

    for (std::size_t i = 0; i < stateNames_.size(); ++i) {
        auto next = outputs->multiArray(stateOutputNames_[i]);
        // States earlier in the order may already be replaced when this throws; runOperation's
        // reset discards them.
        if (!next) throw QuelvoError::modelProcessingFailed("missing state output '" + stateNames_[i] + "'");
        // The model's own output array is the next block's input: nothing is copied.
        states_[stateNames_[i]] = std::move(next);
    }
    const auto enhanced = outputs->multiArray("enhanced");
    if (!enhanced) throw QuelvoError::modelProcessingFailed("missing 'enhanced' output");
    readEnhancedSamples(*enhanced, output);
}

void QuelvoStream::readEnhancedSamples(const coreml::MLMultiArray& enhanced, std::vector<float>& output) const {
    const std::size_t start = output.size();
    output.resize(start + static_cast<std::size_t>(samplesPerCall_), 0.0f);
    // A short output leaves zeros behind it; extra elements are ignored.
    const std::int64_t n = std::min(enhanced.count(), samplesPerCall_);
    float* destination = output.data() + start;
    // The direct copy is used only for contiguous Float32 data; other types or layouts are read
    // element by element.
    if (enhanced.dataType() == coreml::MLMultiArrayDataType::Float32 && enhanced.isContiguous()) {
        std::memcpy(destination, enhanced.dataPointer(), static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) destination[i] = enhanced.get(i).floatValue();
}

void QuelvoStream::dropLeadingSamples(std::vector<float>& output) {
    // With a 512-sample block, the first 512 outputs lose 256. With a 128-sample block, the first
    // block is dropped whole and 128 are still owed for the next one.
    if (leadingSamplesToDrop_ >= 1) {
        const auto k = std::min(static_cast<std::size_t>(leadingSamplesToDrop_), output.size());
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(k));
        leadingSamplesToDrop_ -= static_cast<std::int64_t>(k);
    }
    // Only returned samples count, which makes samplesIn_ - samplesOut_ the number still owed.
    samplesOut_ += static_cast<std::int64_t>(output.size());
}

std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> QuelvoStream::makeZeroStates() const {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> states;
    for (const auto& name : stateNames_) {
        const auto shape = stateShapes_.find(name);
        // The constructor records a shape for every state name, so this branch is not reached for
        // names it collected.
        if (shape == stateShapes_.end()) continue;
        // New arrays come zero-filled.
        states.emplace(name,
                       std::make_shared<coreml::MLMultiArray>(shape->second, coreml::MLMultiArrayDataType::Float32));
    }
    return states;
}

}  // namespace sonaric
