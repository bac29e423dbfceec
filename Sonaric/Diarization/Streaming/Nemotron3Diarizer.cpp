/*
 * Runs the Nemotron-3 model and the state updater one chunk at a time, either for streamed audio
 * taken from the front end or for a whole recording cut by a feature loader. runChunk is the
 * shared path: it validates the chunk geometry, calls the monolithic or split model, converts mel
 * context offsets to encoder frames and passes the outputs to the updater, which advances state_.
 * streamChunks drains the front end and, when flushing, caps results at the audio's mel length.
 * processComplete resets first, builds its own mel spectrogram and may replace speechless chunks
 * with zeros of the same size. segments reads no instance state.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3Diarizer.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3FeatureLoader.hpp"

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;
// Short aliases used in the frame arithmetic below.
constexpr std::int64_t s = Nemotron3Config::subsamplingFactor;
constexpr std::int64_t ns = Nemotron3Config::numSpeakers;

// The end-of-stream cap compares result frames with mel frames: one result frame per mel frame.
static_assert(Nemotron3Config::upsampleFactor == Nemotron3Config::subsamplingFactor);

// Context offsets in mel frames as encoder frames: the left one rounded to nearest, the right one up.
std::int64_t leftEncoderFrames(std::int64_t leftOffsetMel) {
    // For example, 12 mel frames give (12+4)/8 = 2 encoder frames and 11 give 15/8 = 1; on the
    // right, 9 mel frames give (9+7)/8 = 2.
    return (leftOffsetMel + s / 2) / s;
}
std::int64_t rightEncoderFrames(std::int64_t rightOffsetMel) {
    return (rightOffsetMel + s - 1) / s;
}

// Whether the mask marks speech anywhere in frames [from, to).
bool anySpeech(const std::vector<bool>& mask, std::int64_t from, std::int64_t to) {
    // Frames beyond the mask's end count as silent, and an empty or inverted range returns false.
    const std::int64_t end = std::min(to, static_cast<std::int64_t>(mask.size()));
    for (std::int64_t i = from; i < end; ++i)
        if (mask[static_cast<std::size_t>(i)]) return true;
    return false;
}

}  // namespace

// For example, with chunkLen 9 and lc 0, a 13-frame chunk is cut to 9; with lc 2 and 15 frames it
// becomes 11.
std::int64_t Nemotron3Diarizer::coreBoundedLength(std::int64_t chunkEncLength, std::int64_t lc) const noexcept {
    // A chunk without its left context (the first) is shorter than the capacity by that context, which
    // the update would otherwise fill with right-context frames: they would be reported twice, once here
    // and once as the next chunk's core, and every later frame would lie that many frames late.
    return std::min(chunkEncLength, lc + config_.chunkLen);
}

// The updater, state and front end are built from the members config_ and models_, not the
// moved-from parameters. This works only because those members are declared first.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_) {}

// Models, updater and lastProfile_ are untouched; only the stream-related members start over.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    streamedFrameCount_ = 0;
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) throw Nemotron3Error::invalidState("the stream is finished; reset before appending audio");
    frontend_.appendAudio(samples);
}

Nemotron3Diarizer::ChunkRun Nemotron3Diarizer::runChunk(std::span<const float> chunk, std::int64_t chunkMelLength,
                                                        std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    // For the "fast" preset the capacity is 104 mel frames. A chunk of 104 with offsets 0 and 32
    // passes, while a left offset greater than length minus right offset is rejected before any
    // model call.
    if (chunkMelLength < 0 || leftOffsetMel < 0 || rightOffsetMel < 0 ||
        leftOffsetMel > chunkMelLength - rightOffsetMel || chunkMelLength > config_.chunkMelFrames())
        throw Nemotron3Error::invalidState("chunk of " + std::to_string(chunkMelLength) + " mel frames with contexts " +
                                           std::to_string(leftOffsetMel) + " and " + std::to_string(rightOffsetMel) +
                                           " does not fit a capacity of " + std::to_string(config_.chunkMelFrames()));
    ChunkRun run;
    const auto inferenceStart = Clock::now();
    // Split bundles take the packed input through runSplit; the choice follows config_.splitGraph
    // only.
    auto out = config_.splitGraph ? models_.runSplit(chunk, chunkMelLength, state_, config_)
                                  : models_.run(chunk, chunkMelLength, state_, config_);
    // Measured around the whole model call, so it includes the prep, predict and readback times
    // reported inside it.
    run.inferenceSeconds = platform::secondsSince(inferenceStart);
    run.inputPrepSeconds = out.inputPrepSeconds;
    run.predictSeconds = out.predictSeconds;
    run.readbackSeconds = out.readbackSeconds;

    // The rounded contexts tell the updater which encoder frames belong to the core.
    const std::int64_t lc = leftEncoderFrames(leftOffsetMel);
    const auto updateStart = Clock::now();
    run.result = updater_.update(state_, out.chunkEmbeddings, coreBoundedLength(out.chunkLength, lc), out.predictions,
                                 out.highResPredictions, lc, rightEncoderFrames(rightOffsetMel));
    run.stateUpdateSeconds = platform::secondsSince(updateStart);
    return run;
}

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel).result;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::streamChunks(bool flush) {
    std::vector<Nemotron3ChunkResult> results;
    while (true) {
        // Throws before each chunk; the chunks already run keep their effect on state_ and
        // streamedFrameCount_.
        platform::Task<>::checkCancellation();
        // Returns nothing once no further chunk can be cut; with flush set, it also cuts chunks
        // that lack their full right context.
        auto chunk = frontend_.nextChunk(flush);
        if (!chunk) return results;
        auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset).result;
        // The last chunks' zero padding is no audio: no result frame may lie beyond the stream's mel frames.
        const std::int64_t remaining = frontend_.melFramesComputed() - streamedFrameCount_;
        if (flush && result.frameCount > remaining) {
            // The clamp covers the case where earlier results already reach the audio's end, so
            // remaining is zero or below.
            result.frameCount = std::max<std::int64_t>(0, remaining);
            // The probabilities are frame-major, so resizing keeps the first frames whole and
            // drops the later ones.
            result.probabilities.resize(static_cast<std::size_t>(result.frameCount * ns));
            result.numSpeakers = ns;
        }
        // This accumulates the capped counts, so each later flushed chunk sees a smaller
        // remaining.
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
    return streamChunks(false);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    // A second call returns nothing, without touching the front end or the state.
    if (streamFinished_) return {};
    // The flag is set before the chunks run, so appendAudio refuses audio even if a chunk below
    // throws.
    streamFinished_ = true;
    return streamChunks(true);
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(
    std::span<const float> audio, const std::optional<std::vector<bool>>& speechMask) {
    const auto totalStart = Clock::now();
    // The whole recording starts from a fresh state and an empty front end, like a new stream.
    reset();
    PipelineProfile profile;

    const auto melStart = Clock::now();
    auto mel = nemotron3_detail::makeMelSpectrogram(nemotron3_detail::preemphasis)
                   ->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    // H is the mel length the loader walks over; P is its valid frame count and also the cap on
    // output frames.
    const std::int64_t H = mel.melLength;
    const std::int64_t P = mel.numFrames;
    profile.melSeconds = platform::secondsSince(melStart);

    Nemotron3FeatureLoader loader(config_, std::move(mel.mel), H, P);
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(ns * H));
    const std::int64_t capacity = config_.chunkEncFrames();
    while (true) {
        platform::Task<>::checkCancellation();
        // Read before next(), because next() moves the start to the end of the core it hands out.
        const std::int64_t p = loader.startFeat();
        const auto sliceStart = Clock::now();
        auto chunk = loader.next();
        profile.chunkSliceSeconds += platform::secondsSince(sliceStart);
        if (!chunk) break;
        // x is the end of this chunk's core in mel frames, clipped to the recording's length.
        const std::int64_t x = std::min(H, p + loader.coreMel());

        if (speechMask && !anySpeech(*speechMask, p, x)) {
            // The frames the state update would have produced for this chunk, all silent.
            const std::int64_t lc = leftEncoderFrames(chunk->leftOffset);
            const std::int64_t rc = rightEncoderFrames(chunk->rightOffset);
            // The chunk's mel length is rounded up to encoder frames, then cut like a model-run
            // chunk. For "fast", a 104-frame chunk with lc 0 and rc 4 gives encLength 9 and v =
            // min(13-0-4, 9) = 9.
            const std::int64_t encLength = coreBoundedLength((chunk->length + s - 1) / s, lc);
            const std::int64_t v = std::min(capacity - lc - rc, std::max<std::int64_t>(0, encLength - lc));
            const auto appendStart = Clock::now();
            // upsampleFactor × v × ns zeros, for example 8 × 9 × 8 = 576, which is 72 frames. This
            // matches the 72 mel frames of the core, so later chunks stay aligned.
            output.insert(output.end(), static_cast<std::size_t>(Nemotron3Config::upsampleFactor * v * ns), 0.0f);
            profile.outputAppendSeconds += platform::secondsSince(appendStart);
            ++profile.skippedChunks;
            continue;
        }

        // Only chunks with speech, or every chunk when there is no mask, pass through the model
        // and the state.
        const auto run = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset);
        profile.inferenceSeconds += run.inferenceSeconds;
        profile.inputPrepSeconds += run.inputPrepSeconds;
        profile.predictSeconds += run.predictSeconds;
        profile.readbackSeconds += run.readbackSeconds;
        profile.stateUpdateSeconds += run.stateUpdateSeconds;
        const auto appendStart = Clock::now();
        output.insert(output.end(), run.result.probabilities.begin(), run.result.probabilities.end());
        profile.outputAppendSeconds += platform::secondsSince(appendStart);
        ++profile.chunkCount;
    }

    // Integer division drops any partial frame, and the count is capped at P, the valid mel
    // frames, so zero padding at the end is dropped.
    const std::int64_t frames = std::min(static_cast<std::int64_t>(output.size()) / ns, P);
    output.resize(static_cast<std::size_t>(frames * ns));
    profile.totalSeconds = platform::secondsSince(totalStart);
    // The profile is stored only after a full run; an exception above leaves the previous one.
    lastProfile_ = profile;
    logger_.debug("Whole recording: " + std::to_string(frames) + " frames, " + std::to_string(profile.chunkCount) +
                  " chunks run, " + std::to_string(profile.skippedChunks) + " skipped");
    return {std::move(output), frames};
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                          std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    // With zero speakers nothing is read and the result is empty.
    if (frameCount < 0 || numSpeakers < 0 ||
        (numSpeakers > 0 && static_cast<std::int64_t>(probabilities.size()) / numSpeakers < frameCount))
        throw Nemotron3Error::invalidState("segments of " + std::to_string(frameCount) + " frames of " +
                                           std::to_string(numSpeakers) + " speakers from " +
                                           std::to_string(probabilities.size()) + " probabilities");
    std::vector<Nemotron3Segment> out;
    // For example, with frameSeconds 0.01, a run from frame 10 to 60 becomes a segment from 0.1 s
    // to 0.6 s. It is kept if 0.5 s is at least minDurationSeconds.
    const auto close = [&](std::int64_t speaker, std::int64_t a, std::int64_t b) {
        if (frameSeconds * static_cast<float>(b - a) >= minDurationSeconds)
            out.push_back({speaker, frameSeconds * static_cast<float>(a), frameSeconds * static_cast<float>(b)});
    };
    for (std::int64_t j = 0; j < numSpeakers; ++j) {
        std::optional<std::int64_t> runStart;
        for (std::int64_t f = 0; f < frameCount; ++f) {
            // A NaN compares false: inactive.
            const bool active = probabilities[static_cast<std::size_t>(f * numSpeakers + j)] > threshold;
            if (active && !runStart) runStart = f;
            if (!active && runStart) {
                close(j, *runStart, f);
                runStart.reset();
            }
        }
        // A run still open at the last frame closes at frameCount.
        if (runStart) close(j, *runStart, frameCount);
    }
    // Segments were collected speaker by speaker. The stable sort interleaves them by start time
    // and keeps speaker order on ties.
    std::stable_sort(out.begin(), out.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return out;
}

}  // namespace sonaric
