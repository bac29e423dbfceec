#pragma once
// The Nemotron-3 streaming speaker diarizer: it drives the model set chunk by chunk while the speaker
// cache and FIFO of the streaming state carry the speakers from one chunk to the next. It keeps no
// timeline; each call hands back per-chunk speaker probabilities at 10 ms per frame, and `segments`
// turns a probability matrix into speaker turns.
//
//   Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder));
//   diarizer.appendAudio(piece);                               // 16 kHz mono, any size
//   for (auto& chunk : diarizer.processBufferedAudio()) ...    // chunks with their full right context
//   for (auto& chunk : diarizer.finishStream()) ...            // the rest, capped at the audio's end
//   diarizer.reset();                                          // before the next stream
//
//   auto [probabilities, frames] = diarizer.processComplete(samples, speechMask);
//   auto turns = Nemotron3Diarizer::segments(probabilities, frames, 8, 0.5f, 0.01f, 0.0f);
//
// The diarizer has no lock: one operation of one instance runs at a time (the caller sees to it). Model
// calls run on the caller's thread; the streaming calls and processComplete check the current task's
// cancellation before every chunk (CancellationError).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StreamingFrontend.hpp"

namespace sonaric {

class Nemotron3Diarizer {
public:
    // Where the time of the last whole-recording run went, in seconds, and its chunk counts.
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;     // chunks that ran through the model
        std::int64_t skippedChunks = 0;  // chunks skipped for lack of speech

        bool operator==(const PipelineProfile&) const = default;
    };

    struct CompleteResult {
        std::vector<float> probabilities;  // frame-major, numSpeakers per frame
        std::int64_t frameCount = 0;
    };

    // Throws Nemotron3Error::invalidState for a chunk geometry that could not be cut (a core below one
    // encoder frame, negative or absurd contexts).
    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    const Nemotron3Config& config() const noexcept { return config_; }
    // Result frames returned by the streaming calls since the last reset.
    std::int64_t streamedFrameCount() const noexcept { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const noexcept { return lastProfile_; }
    const Nemotron3StreamingState& state() const noexcept { return state_; }
    const Nemotron3StreamingFrontend& frontend() const noexcept { return frontend_; }
    bool streamFinished() const noexcept { return streamFinished_; }

    // A new stream: fresh state, empty front end. lastProfile stays.
    void reset();
    // 16 kHz mono samples; nothing is computed here. Throws Nemotron3Error::invalidState after
    // finishStream() until reset().
    void appendAudio(std::span<const float> samples);
    // The chunks whose full right context has arrived. A failure passes through; the chunks that ran
    // before it keep their effect on the state and on streamedFrameCount, and their results are lost.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The remaining chunks, without the frames beyond the audio's end. Empty when already finished.
    std::vector<Nemotron3ChunkResult> finishStream();
    // One prepared chunk (mel frames, frame-major, zero-padded to the chunk capacity) with its length
    // and contexts in mel frames. Changes the state and nothing else. Negative lengths or offsets, or
    // offsets longer than the chunk, are Nemotron3Error::invalidState.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);

    // Diarizes a whole 16 kHz recording from a fresh state. With a speech mask (one value per mel frame;
    // frames beyond its end count as silent), chunks whose core holds no speech are skipped and give
    // zeros. Leaves the state at the end of the recording and the stream unfinished. On a failure
    // lastProfile keeps its earlier value.
    CompleteResult processComplete(std::span<const float> audio,
                                   const std::optional<std::vector<bool>>& speechMask = std::nullopt);

    // The maximal runs of frames whose probability is strictly above `threshold` (NaN counts as
    // inactive), of at least `minDurationSeconds`, for every speaker, sorted by start (stable: equal
    // starts keep speaker order). Single-precision seconds. Throws Nemotron3Error::invalidState for
    // negative counts or fewer than frameCount x numSpeakers probabilities.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

private:
    struct ChunkRun {
        Nemotron3ChunkResult result;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
    };

    ChunkRun runChunk(std::span<const float> chunk, std::int64_t chunkMelLength, std::int64_t leftOffsetMel,
                      std::int64_t rightOffsetMel);
    std::vector<Nemotron3ChunkResult> streamChunks(bool flush);
    // The chunk's length in encoder frames, cut so that its core is at most chunkLen frames.
    std::int64_t coreBoundedLength(std::int64_t chunkEncLength, std::int64_t lc) const noexcept;

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_{"Nemotron3Diarizer"};
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

}  // namespace sonaric
