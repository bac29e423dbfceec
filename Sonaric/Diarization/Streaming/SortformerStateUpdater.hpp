#pragma once
// The streaming state of the Sortformer diarizer and its update after every model run.
//
// A run's predictions cover, frame after frame, the speaker-cache frames, the FIFO frames and the
// chunk's frames. The update keeps the final predictions of the chunk's core (confirmed) and the
// provisional ones of its look-ahead (tentative), pushes the core embeddings into the FIFO, moves what
// overflows the FIFO into the speaker cache while keeping a running mean of silent frames, and
// compresses an overflowing speaker cache back to its capacity, keeping per speaker the frames that
// characterise it best plus a few silence slots.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

namespace sonaric {

// What the next model run reads as its "spkcache" and "fifo" inputs. Embeddings and predictions are
// frame-major (preEncoderDims resp. numSpeakers values per frame).
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the cache first overflows
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first update
    std::vector<float> meanSilenceEmbedding;      // preEncoderDims values in a live state
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty memories with their maximum size reserved, so appends never reallocate; a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Drops everything. A cleaned state is replaced by a fresh one before it is updated again.
    void cleanup();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // predictions of the chunk's core, frame-major
    std::vector<float> tentative;  // predictions of the chunk's right context
    std::int64_t numSpeakers = SortformerConfig::numSpeakers;

    StreamingUpdateResult() = default;
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    std::int64_t confirmedFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
    }
    std::int64_t tentativeFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
    }
};

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const noexcept { return config_; }

    // `chunk` is the run's chunk embeddings cut to its valid frames, `preds` the run's predictions;
    // `leftContext` and `rightContext` are the chunk's context frames. Throws
    // SortformerError::insufficientPredsLength or insufficientChunkLength when the inputs are too short
    // (then nothing has changed, or only `fifoPreds` has been replaced by the run's view of the FIFO),
    // insufficientChunkLength as well when the contexts are negative or exceed the chunk, and
    // invalidState for a state whose arrays disagree with its lengths (a cleaned state, for one).
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    // Compresses a speaker cache holding more than spkcacheLen frames (with spkcachePreds present) to
    // exactly spkcacheLen frames. The update calls it on overflow; it is public for tests and tools.
    void compressSpeakerCache(SortformerStreamingState& state) const;

    // 1 / (1 + e^-x) for every element. The streaming path never needs it: the model's predictions are
    // already probabilities.
    static std::vector<float> applySigmoid(std::span<const float> values);

private:
    void updateSilenceMean(SortformerStreamingState& state, std::span<const float> embeddings,
                           std::span<const float> preds, std::int64_t frames) const;

    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonaric
