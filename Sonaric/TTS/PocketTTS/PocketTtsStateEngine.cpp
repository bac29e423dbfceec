/*
 * Implements the stateful flow-model engine: it turns a voice's float cache into zero-padded
 * half-precision buffers, copies those buffers into and out of the model state, and drives the
 * "prefill" and "generate" functions while tracking the cache position. A voice snapshot is
 * converted once into an Fp16Snapshot; restore then writes each layer's k_cache/v_cache buffers
 * and sets the position. After that, prefill appends conditioning rows in batches and generate
 * appends one step at a time, each moving the position forward. Every public operation that reads
 * or changes position_ or the buffers takes mutex_; writeBuffer, readBuffer and integerPosition
 * assume their caller already holds it.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using pockettts_detail::failure;

// rowSize is the width of one conditioning row, latentSize that of one latent, and capacity the
// most positions a voice snapshot may fill.
constexpr std::int64_t rowSize = PocketTtsConstants::embeddingDim;
constexpr std::int64_t latentSize = PocketTtsConstants::latentDim;
constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
// Values of one position of one half (keys or values) of a layer.
constexpr std::int64_t positionValues = 16 * 64;

// Buffer names in the model state, one pair per layer, e.g. layer 3 gives "k_cache3" and
// "v_cache3"; they must match the names the model declares.
std::string keyName(std::int64_t layer) {
    return "k_cache" + std::to_string(layer);
}
std::string valueName(std::int64_t layer) {
    return "v_cache" + std::to_string(layer);
}

// The copies move raw 16-bit words, which is only meaningful for Float16 arrays, so any other
// element type is refused rather than reinterpreted.
void checkHalfBuffer(const MLMultiArray& buffer, const std::string& name) {
    if (buffer.dataType() != MLMultiArrayDataType::Float16)
        throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
}

// Visits every element offset of `buffer` in row-major index order.
template <typename Visit>
void forEachOffset(const MLMultiArray& buffer, Visit&& visit) {
    // An empty array visits nothing and a rank-0 array visits offset 0 once; otherwise the
    // innermost dimension is walked by its stride and the outer indices carry like digits.
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    const std::size_t rank = shape.size();
    if (buffer.count() == 0) return;
    if (rank == 0) {
        visit(std::int64_t{0});
        return;
    }
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    const std::size_t last = rank - 1;
    const std::int64_t innerSize = shape[last];
    const std::int64_t innerStride = strides[last];
    for (;;) {
        for (std::int64_t d = 0; d < innerSize; ++d) visit(offset + d * innerStride);
        // Advance the outer dimensions like an odometer.
        std::size_t dimension = last;
        // Trace for shape {2,3}, strides {4,1}: visits 0,1,2; dimension 0 steps to index 1 and
        // offset 4, visiting 4,5,6; index 0 then reaches 2, the offset is wound back to 0, and the
        // next pass returns.
        for (;;) {
            // Reaching dimension 0 here means the outermost index has wrapped (or the rank is 1),
            // so every element has been visited.
            if (dimension == 0) return;
            --dimension;
            offset += strides[dimension];
            if (++index[dimension] < shape[dimension]) break;
            // Removes everything this dimension added so the offset is back at its index 0 before
            // the carry moves outward.
            offset -= strides[dimension] * shape[dimension];
            index[dimension] = 0;
        }
    }
}

// A missing output is reported by name; otherwise only the array's first value is read.
float checkedFloat(const std::shared_ptr<MLMultiArray>& array, const std::string& name) {
    if (!array) throw PocketTtsStateEngine::StateError::missingOutput(name);
    return PocketTtsGeneration::readFloats(*array, 1)[0];
}

}  // namespace

// MARK: - Errors

PocketTtsStateEngine::StateError::StateError(Case errorCase, std::string name, std::int64_t expected,
                                             std::int64_t actual)
    : ErrorEnumeration([&] {
          // The description is built while the base class is initialised, before name is moved
          // into name_, so the lambda still sees the caller's string.
          switch (errorCase) {
              case Case::stateBufferMismatch:
                  return describeCase("stateBufferMismatch",
                                      {"name: " + quotedPayload(name), "expected: " + std::to_string(expected),
                                       "actual: " + std::to_string(actual)});
              case Case::unsupportedStateLayout:
                  return describeCase("unsupportedStateLayout", {"name: " + quotedPayload(name)});
              // missingOutput falls through to the trailing return, which also gives every path
              // through the lambda a result.
              case Case::missingOutput:
                  break;
          }
          // Unlike the other cases, the missingOutput payload is written without a label.
          return describeCase("missingOutput", {quotedPayload(name)});
      }()),
      case_(errorCase),
      name_(std::move(name)),
      expected_(expected),
      actual_(actual) {}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name,
                                                                                       std::int64_t expected,
                                                                                       std::int64_t actual) {
    return StateError(Case::stateBufferMismatch, std::move(name), expected, actual);
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    // Cases that carry only a name store 0 for expected and actual.
    return StateError(Case::unsupportedStateLayout, std::move(name), 0, 0);
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string name) {
    return StateError(Case::missingOutput, std::move(name), 0, 0);
}

std::string PocketTtsStateEngine::StateError::describing() const {
    return errorDescription();
}

// MARK: - Snapshot of a voice

PocketTtsStateEngine::Fp16Snapshot::Fp16Snapshot(const PocketTtsVoiceCacheSnapshot& voiceSnapshot,
                                                 std::int64_t layers) {
    const auto count = static_cast<std::int64_t>(voiceSnapshot.layers.size());
    // The voice must supply exactly one entry per model layer, no more and no fewer.
    if (count != layers) {
        throw failure("voice snapshot layer count " + std::to_string(count) + " != model layer count " +
                      std::to_string(layers));
    }
    const std::int64_t seqLen = voiceSnapshot.cacheSeqLen;
    if (seqLen > capacity) {
        throw failure("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds capacity " +
                      std::to_string(capacity));
    }
    // Each layer stores keys then values, each seqLen positions of 1024 values; e.g. seqLen 100
    // gives half = 102400, so the layer must hold 204800 floats.
    const std::int64_t half = seqLen * positionValues;
    kBuffers.reserve(static_cast<std::size_t>(layers));
    vBuffers.reserve(static_cast<std::size_t>(layers));
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto& cache = voiceSnapshot.layers[static_cast<std::size_t>(i)].cache;
        const auto values = static_cast<std::int64_t>(cache.size());
        // A negative length never matches a real size, so it fails here too.
        if (values != 2 * half) {
            throw failure("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(values) +
                          " floats, expected " + std::to_string(2 * half));
        }
        // Both buffers start zeroed at full size, so positions past seqLen stay zero and restore
        // always writes bufferElements words per buffer.
        std::vector<std::uint16_t> keys(static_cast<std::size_t>(bufferElements), 0);
        std::vector<std::uint16_t> vals(static_cast<std::size_t>(bufferElements), 0);
        // Keys come from the first half of the layer's floats, values from the second half.
        coreml::convertFloatToHalf(cache.data(), keys.data(), static_cast<std::size_t>(half));
        coreml::convertFloatToHalf(cache.data() + half, vals.data(), static_cast<std::size_t>(half));
        kBuffers.push_back(std::move(keys));
        vBuffers.push_back(std::move(vals));
    }
    // With zero layers there is no offset to read, so the position is 0.
    position = layers > 0 ? static_cast<float>(voiceSnapshot.layers.front().offset) : 0.0f;
}

// MARK: - Buffer copies

void PocketTtsStateEngine::writeStateBuffer(MLMultiArray& buffer, const std::string& name,
                                            std::span<const std::uint16_t> words) {
    // Type and element count are checked before any write, so a mismatch leaves the buffer
    // untouched.
    checkHalfBuffer(buffer, name);
    const auto expected = static_cast<std::int64_t>(words.size());
    if (buffer.count() != expected) throw StateError::stateBufferMismatch(name, expected, buffer.count());
    auto* data = static_cast<std::uint16_t*>(buffer.dataPointer());
    if (buffer.isContiguous()) {
        // An empty span may carry a null data pointer, which memcpy must not receive.
        if (!words.empty()) std::memcpy(data, words.data(), words.size() * sizeof(std::uint16_t));
        return;
    }
    // The words are in row-major order and are scattered to the strided offsets; the equal counts
    // checked above keep next inside the span.
    const std::uint16_t* next = words.data();
    forEachOffset(buffer, [&](std::int64_t offset) { data[offset] = *next++; });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const MLMultiArray& buffer, const std::string& name) {
    checkHalfBuffer(buffer, name);
    const auto* data = static_cast<const std::uint16_t*>(buffer.dataPointer());
    // One pass over the new list: a range copy, not a zero fill followed by a copy.
    if (buffer.isContiguous()) return std::vector<std::uint16_t>(data, data + buffer.count());
    // Strided layout: elements are gathered in row-major order into a list of exactly count()
    // words.
    std::vector<std::uint16_t> words(static_cast<std::size_t>(buffer.count()));
    std::uint16_t* next = words.data();
    forEachOffset(buffer, [&](std::int64_t offset) { *next++ = data[offset]; });
    return words;
}

// MARK: - Engine

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers)
    : models_(std::move(models)), layers_(layers) {
    if (!models_.prefill || !models_.generate) throw std::invalid_argument("PocketTtsStateEngine needs both functions");
    if (layers_ < 0) throw std::invalid_argument("PocketTtsStateEngine needs a non-negative layer count");
    // The state comes from the generate function but is also passed to every prefill prediction,
    // so both functions work on one cache.
    state_ = models_.generate->makeState();
}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void PocketTtsStateEngine::writeBuffer(const std::string& name, std::span<const std::uint16_t> words) {
    // Scoped access to one named buffer; the caller holds mutex_, and an unknown name is left to
    // the state to handle.
    state_->withMultiArray(name, [&](MLMultiArray& buffer) { writeStateBuffer(buffer, name, words); });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readBuffer(const std::string& name) {
    return state_->withMultiArray(name, [&](MLMultiArray& buffer) { return readStateBuffer(buffer, name); });
}

void PocketTtsStateEngine::reset() {
    std::lock_guard lock(mutex_);
    // One zero list serves both halves of every layer.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferElements), 0);
    for (std::int64_t i = 0; i < layers_; ++i) {
        writeBuffer(keyName(i), zeros);
        writeBuffer(valueName(i), zeros);
    }
    position_ = 0.0f;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::snapshot() {
    std::lock_guard lock(mutex_);
    Fp16Snapshot result;
    result.kBuffers.reserve(static_cast<std::size_t>(layers_));
    result.vBuffers.reserve(static_cast<std::size_t>(layers_));
    for (std::int64_t i = 0; i < layers_; ++i) {
        result.kBuffers.push_back(readBuffer(keyName(i)));
        result.vBuffers.push_back(readBuffer(valueName(i)));
    }
    result.position = position_;
    return result;
}

void PocketTtsStateEngine::restore(const std::vector<std::vector<std::uint16_t>>& kBuffers,
                                   const std::vector<std::vector<std::uint16_t>>& vBuffers, float position) {
    std::lock_guard lock(mutex_);
    const auto needed = static_cast<std::size_t>(layers_);
    // The check runs before anything is written; lists longer than the layer count are accepted
    // and their extra entries ignored.
    if (kBuffers.size() < needed || vBuffers.size() < needed) {
        throw failure("state snapshot holds " + std::to_string(kBuffers.size()) + " key and " +
                      std::to_string(vBuffers.size()) + " value buffers, expected " + std::to_string(layers_));
    }
    for (std::size_t i = 0; i < needed; ++i) {
        writeBuffer(keyName(static_cast<std::int64_t>(i)), kBuffers[i]);
        writeBuffer(valueName(static_cast<std::int64_t>(i)), vBuffers[i]);
    }
    position_ = position;
}

std::int64_t PocketTtsStateEngine::integerPosition() const {
    // Restored positions come from voice files: refuse what has no integer instead of converting.
    if (!std::isfinite(position_) || std::fabs(position_) > 9.0e15f) {
        throw failure("PocketTTS state position is not a whole number in range");
    }
    return static_cast<std::int64_t>(position_);
}

void PocketTtsStateEngine::prefill(std::span<const float> sequence, std::int64_t count) {
    // A count below 1 returns before locking and leaves the cache and position unchanged.
    if (count < 1) return;
    std::lock_guard lock(mutex_);
    // Capacity is checked once for all count rows, before the first batch runs.
    PocketTtsKVCacheState::checkCapacity(integerPosition(), count);
    const auto available = static_cast<std::int64_t>(sequence.size());
    for (std::int64_t done = 0; done < count;) {
        // E.g. count 600 runs batches of 256, 256 and 88 rows; from and take clip each slice to
        // the values the span actually holds, so a short sequence is never read past its end.
        const std::int64_t batch = std::min(count - done, prefillBatchRows);
        const std::int64_t from = std::min(done * rowSize, available);
        const std::int64_t take = std::min(available - from, batch * rowSize);
        coreml::MLDictionaryFeatureProvider::Dictionary inputs;
        // The input is always shaped for a full 256-row batch; valid_len tells the model how many
        // of those rows count.
        inputs.insert_or_assign("conditioning",
                                coreml::MLFeatureValue(pockettts_detail::float32Array(
                                    {1, prefillBatchRows, rowSize},
                                    sequence.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(take)))));
        const float validLength = static_cast<float>(batch);
        inputs.insert_or_assign("valid_len",
                                coreml::MLFeatureValue(pockettts_detail::float32Array({1}, {&validLength, 1})));
        inputs.insert_or_assign("position",
                                coreml::MLFeatureValue(pockettts_detail::float32Array({1}, {&position_, 1})));
        const auto outputs =
            models_.prefill->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
        // The model's reported new_position is preferred; without it the position moves on by the
        // batch's row count.
        if (const auto newPosition = outputs->multiArray("new_position")) {
            position_ = PocketTtsGeneration::readFloats(*newPosition, 1)[0];
        } else {
            position_ += static_cast<float>(batch);
        }
        done += batch;
    }
}

PocketTtsStateEngine::GenerateResult PocketTtsStateEngine::generate(std::span<const float> sequence,
                                                                    std::span<const float> latentIn) {
    std::lock_guard lock(mutex_);
    // One step needs room for one more position.
    PocketTtsKVCacheState::checkCapacity(integerPosition(), 1);
    // Each input is cut to at most latentSize values; shorter spans are passed as they are.
    const auto first32 = [](std::span<const float> values) {
        return values.first(std::min(values.size(), static_cast<std::size_t>(latentSize)));
    };
    coreml::MLDictionaryFeatureProvider::Dictionary inputs;
    inputs.insert_or_assign(
        "sequence", coreml::MLFeatureValue(pockettts_detail::float32Array({1, 1, latentSize}, first32(sequence))));
    inputs.insert_or_assign("latent_in",
                            coreml::MLFeatureValue(pockettts_detail::float32Array({1, latentSize}, first32(latentIn))));
    inputs.insert_or_assign("position", coreml::MLFeatureValue(pockettts_detail::float32Array({1}, {&position_, 1})));
    const auto outputs = models_.generate->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
    const auto latent = outputs->multiArray("latent_final");
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eos = outputs->multiArray("is_eos");
    if (!eos) throw StateError::missingOutput("is_eos");
    // The position advances only after both outputs were found, so a missing output leaves it
    // unchanged.
    position_ += 1.0f;
    GenerateResult result;
    result.latent = PocketTtsGeneration::readFloats(*latent, latentSize);
    // The end-of-speech logit is the first value of is_eos.
    result.eosLogit = checkedFloat(eos, "is_eos");
    return result;
}

}  // namespace sonaric
