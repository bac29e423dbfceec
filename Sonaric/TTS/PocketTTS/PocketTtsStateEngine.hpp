#pragma once
// The flow language model of the `aneState` placement: one two-function model ("prefill" writes
// conditioning rows into the cache, "generate" runs one fused generation step) whose per-layer
// key/value cache lives inside the model's state as half-precision buffers, so a step moves no cache
// bytes. The engine owns the functions, the shared state and the position; it resets, snapshots and
// restores the cache, which is how a voice's cache is put back before every chunk.
//
// The engine is a serial object: its operations never overlap, and the state's buffers are touched
// only through the state's scoped access, one buffer at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
class MLState;
}  // namespace coreml

namespace sonaric {

// The two functions of a pack's stateful model, loaded from one bundle by function name.
struct PocketTtsStateModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;
};

class PocketTtsStateEngine {
public:
    // One layer's keys (or values): 512 positions of 16 x 64 half-precision values.
    static constexpr std::int64_t bufferElements = 512 * 16 * 64;
    static constexpr std::int64_t prefillBatchRows = 256;

    // The cache in half precision: raw IEEE binary16 words, row-major, one list per layer.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0.0f;

        Fp16Snapshot() = default;
        Fp16Snapshot(std::vector<std::vector<std::uint16_t>> k, std::vector<std::vector<std::uint16_t>> v,
                     float position)
            : kBuffers(std::move(k)), vBuffers(std::move(v)), position(position) {}
        // A built-in voice's precomputed cache (S positions per layer) padded to the full buffers,
        // rounded to nearest even; its position is layer 0's offset. Throws
        // PocketTTSError::processingFailed for a wrong layer count, S above 512 or a layer of the
        // wrong size.
        Fp16Snapshot(const PocketTtsVoiceCacheSnapshot& voiceSnapshot, std::int64_t layers);
    };

    class StateError : public ErrorEnumeration<StateError> {
    public:
        enum class Case { stateBufferMismatch, unsupportedStateLayout, missingOutput };

        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);

        Case errorCase() const noexcept { return case_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }
        std::string describing() const override;

        // What equality compares besides the case.
        std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
            return {name_, expected_, actual_};
        }

    private:
        StateError(Case errorCase, std::string name, std::int64_t expected, std::int64_t actual);
        Case case_;
        std::string name_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    struct GenerateResult {
        // 32 values.
        std::vector<float> latent;
        float eosLogit = 0.0f;
    };

    // A fresh state of the `generate` function, position 0. Refuses absent models or a negative
    // layer count (std::invalid_argument).
    PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers);
    PocketTtsStateEngine(const PocketTtsStateEngine&) = delete;
    PocketTtsStateEngine& operator=(const PocketTtsStateEngine&) = delete;

    std::int64_t layers() const noexcept { return layers_; }
    float position() const;

    // Every buffer zero, then position 0. A failure leaves the layers before it zeroed and the
    // position unchanged.
    void reset();
    Fp16Snapshot snapshot();
    // Writes layer i's buffers from entry i of each list, then sets the position. Lists shorter than
    // the layer count are refused before anything is written.
    void restore(const std::vector<std::vector<std::uint16_t>>& kBuffers,
                 const std::vector<std::vector<std::uint16_t>>& vBuffers, float position);
    void restore(const Fp16Snapshot& snapshot) { restore(snapshot.kBuffers, snapshot.vBuffers, snapshot.position); }

    // Writes `count` rows of 1024 values (given flat) in batches of up to 256. A failed batch leaves
    // the earlier ones in the cache and the position after them.
    void prefill(std::span<const float> sequence, std::int64_t count);
    // One step from the previous latent and the sampling noise (32 values each).
    GenerateResult generate(std::span<const float> sequence, std::span<const float> latentIn);

    // The buffer copies behind reset/restore/snapshot, on any half-precision array: a block copy
    // when the array is contiguous, otherwise element by element through its strides.
    static void writeStateBuffer(coreml::MLMultiArray& buffer, const std::string& name,
                                 std::span<const std::uint16_t> words);
    static std::vector<std::uint16_t> readStateBuffer(const coreml::MLMultiArray& buffer, const std::string& name);

private:
    void writeBuffer(const std::string& name, std::span<const std::uint16_t> words);
    std::vector<std::uint16_t> readBuffer(const std::string& name);
    std::int64_t integerPosition() const;

    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> state_;
    std::int64_t layers_;
    float position_ = 0.0f;
    mutable std::mutex mutex_;
};

}  // namespace sonaric
