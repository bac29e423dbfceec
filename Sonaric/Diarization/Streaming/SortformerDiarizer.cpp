/*
 * Streaming speaker diarization on the Sortformer model. Each public entry resamples its audio
 * without the lock, then takes lock_; the private helpers assume it is held. Streamed audio goes
 * through framer_ into featureBuffer_, and nextChunkFeatures cuts core-plus-context windows from
 * it. runChunk feeds each window and the speaker cache and FIFO in state_ to the main model, and
 * stateUpdater_ turns the output into confirmed and tentative predictions for the shared timeline.
 * Whole recordings bypass the framer through SortformerFeatureLoader and rebuild the timeline in
 * one go. Enrolment streams a clip through the same path and names the slot that spoke most.
 */
#include "Sonaric/Diarization/Streaming/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerFeatureLoader.hpp"

namespace sonaric {

namespace {

// S converts model frames to mel frames: chunk sizes in model frames are multiplied by it to index
// featureBuffer_.
constexpr std::int64_t S = SortformerConfig::subsamplingFactor;
// N is the number of floats per frame in prediction arrays, so dividing their size by N gives
// frame counts.
constexpr std::int64_t N = SortformerConfig::numSpeakers;
// D is the number of embedding floats per model frame, used to cut the model's embeddings to their
// valid length.
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
// B is the number of floats per mel frame in featureBuffer_, so its size divided by B gives the
// frames held.
constexpr std::int64_t B = SortformerConfig::melFeatures;

// Whatever the caller passes, the slot count is forced to N so the timeline matches the width of
// the model's predictions.
DiarizerTimelineConfig withSortformerSlots(std::optional<DiarizerTimelineConfig> config) {
    DiarizerTimelineConfig result = config.value_or(DiarizerTimelineConfig::sortformerDefault());
    result.numSpeakers = N;
    return result;
}

// Only formats log text, e.g. "Ada" gives "named 'Ada'".
std::string describeSpeaker(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}

// Runs `body` when the scope ends, also when an error leaves it.
template <class Body>
class ScopeExit {
public:
    explicit ScopeExit(Body body) : body_(std::move(body)) {}
    ~ScopeExit() { body_(); }
    // Not copyable, so the body runs exactly once, from the one instance that owns it.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Body body_;
};

}  // namespace

// Members initialize in declaration order: state_ precedes config_ and so is built from the
// parameter before it is moved, while stateUpdater_ follows config_ and can read it.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, std::optional<DiarizerTimelineConfig> timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSortformerSlots(std::move(timelineConfig)))),
      state_(config),
      config_(std::move(config)),
      stateUpdater_(config_) {
    // resetAudioBuffers expects lock_ held like every private helper; it also leaves the buffer
    // without the reservation resetSession would make.
    std::lock_guard guard(lock_);
    resetAudioBuffers();
}

// ---- Models and session control

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading and compilation run before the lock, so a throw here leaves the diarizer unchanged
    // and a slow load does not block other calls.
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    warnOnConfigMismatch(models);
    const double duration = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + platform::NumberText::fixed(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    warnOnConfigMismatch(models);
    std::lock_guard guard(lock_);
    installLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    // Fresh streaming state and a session without speakers (resetSession(false)), so no cache,
    // FIFO or slot computed under earlier models carries over.
    state_ = SortformerStreamingState(config_);
    resetSession(false);
}

void SortformerDiarizer::warnOnConfigMismatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    // A bundle without an embedded configuration cannot be checked and is installed silently.
    if (!embedded) return;
    const auto& c = config_;
    // Only these five geometry fields are compared; any other difference produces no log line.
    if (embedded->chunkLen == c.chunkLen && embedded->chunkLeftContext == c.chunkLeftContext &&
        embedded->chunkRightContext == c.chunkRightContext && embedded->fifoLen == c.fifoLen &&
        embedded->spkcacheLen == c.spkcacheLen)
        return;
    const auto geometry = [](std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifo,
                             std::int64_t cache) {
        return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
               ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
               ", spkcacheLen=" + std::to_string(cache) + ")";
    };
    logger_.error(
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
        "much slower diarization. diarizer" +
        geometry(c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen) + " vs model" +
        geometry(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
                 embedded->spkcacheLen) +
        ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetSession(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    state_.cleanup();
    resetSession(false);
    logger_.info("Sortformer resources cleaned up");
}

// Resetting the framer also clears its end-of-input state, which is what lets audio in again after
// finalizeSession.
void SortformerDiarizer::resetAudioBuffers() {
    featureBuffer_.clear();
    startFeat_ = 0;
    warnedDroppedAudio_ = false;
    framer_.reset();
}

// The streaming state is left alone here: callers that need a fresh one (reset, installLocked,
// runWholeRecording when not keeping) replace state_ themselves.
void SortformerDiarizer::resetSession(bool keepingSpeakers) {
    resetAudioBuffers();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // One chunk plus one core: the most the buffer holds between two chunks.
    const std::int64_t frames = config_.chunkMelFrames() + config_.coreFrames();
    // The clamp bounds the reservation to between 0 and 2^20 frames of B floats each, whatever the
    // configured geometry.
    featureBuffer_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(frames, 0, 1 << 20) * B));
}

// ---- Audio intake

std::vector<float> SortformerDiarizer::resampleIfNeeded(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    // Exact equality: 16000.0 is copied as is, while 15999.9 is resampled.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(SortformerConfig::sampleRate))
        return std::vector<float>(samples.begin(), samples.end());
    // An empty input at another rate returns early without building a converter.
    if (samples.empty()) return {};
    const AudioConverter converter(static_cast<double>(SortformerConfig::sampleRate));
    return converter.resample(samples, *sourceSampleRate);
}

// The framer is exhausted once finalizeSession has flushed it. warnedDroppedAudio_ is cleared by
// resetAudioBuffers, so each session warns at most once.
bool SortformerDiarizer::dropIfExhausted() {
    if (!framer_.isExhausted()) return false;
    if (!warnedDroppedAudio_) {
        warnedDroppedAudio_ = true;
        logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
    }
    return true;
}

void SortformerDiarizer::appendAudio(std::span<const float> samples) {
    if (dropIfExhausted()) return;
    framer_.append(samples, featureBuffer_);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Resampling happens before the lock, so a slow conversion never holds it and a throw leaves
    // the buffer untouched.
    const std::vector<float> audio = resampleIfNeeded(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudio(audio);
}

// ---- Chunks

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::nextChunkFeatures() {
    // All arithmetic is in mel frames. Example with S 8, chunkLen 6, left 1, right 7: core 48,
    // left 8, right 56.
    const std::int64_t core = S * config_.chunkLen;
    const std::int64_t left = S * config_.chunkLeftContext;
    const std::int64_t right = S * config_.chunkRightContext;
    const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / B;
    const std::int64_t end = std::min(available, startFeat_ + core);
    // The cursor has reached the end of the buffered frames, so there is no new core to run.
    if (startFeat_ >= end) return std::nullopt;
    const std::int64_t stop = end + right;
    // A chunk waits until its whole look-ahead is buffered. With 100 frames and startFeat_ 0, end
    // is 48 and stop 104, so nothing runs yet. A short core (end == available) passes only when
    // the right context is zero.
    if (available < stop) return std::nullopt;
    // Left context is clamped at the buffer start, so the first chunk begins at frame 0; with 110
    // frames buffered it spans 0..104 and has length 104.
    const std::int64_t from = startFeat_ - std::min(startFeat_, left);
    ChunkFeatures chunk{std::vector<float>(featureBuffer_.begin() + from * B, featureBuffer_.begin() + stop * B),
                        stop - from};
    startFeat_ = end;
    // Only the next chunk's left context stays before its core.
    const std::int64_t drop = end - left;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * B);
        startFeat_ -= drop;
    }
    return chunk;
}

StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> chunk, std::int64_t chunkLength,
                                                   std::int64_t leftContext, std::int64_t rightContext) {
    // The model reads the current speaker cache and FIFO; only the state update below changes
    // them.
    auto output = models_->runMainModel(chunk, chunkLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                        state_.fifoLength, config_);
    // The length is the model's word: never trust it beyond the embeddings it actually returned.
    const auto count = static_cast<std::int64_t>(output.chunkEmbeddings.size());
    // A negative length gives 0 floats, and a length above what was returned is cut to count, e.g.
    // 5*D floats returned for a claimed length of 10.
    const std::int64_t valid = std::min(count, std::max<std::int64_t>(0, output.chunkLength) * D);
    const std::span<const float> embeddings(output.chunkEmbeddings.data(), static_cast<std::size_t>(valid));
    // The updater mutates state_ and splits the predictions into confirmed core frames and
    // tentative look-ahead frames.
    return stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, leftContext, rightContext);
}

std::optional<DiarizerChunkResult> SortformerDiarizer::runAvailableChunks() {
    // Both checks come before any chunk is taken from the buffer, so a throw consumes no features.
    if (!models_) throw SortformerError::notInitialized();
    sortformer_detail::checkProcessingGeometry(config_);
    std::vector<float> confirmed;
    std::int64_t finalizedFrames = 0;
    std::vector<float> tentative;
    while (auto chunk = nextChunkFeatures()) {
        platform::Task<>::checkCancellation();
        // The first chunk of a session was cut with no frames before its core, so the updater is
        // told zero left context.
        const std::int64_t leftContext = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
        auto result = runChunk(chunk->features, chunk->length, leftContext, config_.chunkRightContext);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        finalizedFrames += static_cast<std::int64_t>(result.confirmed.size()) / N;
        // Only the latest chunk's look-ahead is kept; each later chunk predicts those frames
        // again.
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
    }
    // Nothing is reported when no chunk confirmed a frame.
    if (confirmed.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / N;
    // The result starts at the frame count before this batch; processStep advances the counter
    // afterwards.
    return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), finalizedFrames, std::move(tentative),
                               tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processStep() {
    auto result = runAvailableChunks();
    if (!result) return std::nullopt;
    // Only finalized frames advance the counter, since tentative ones are predicted again by later
    // chunks.
    numFramesProcessed_ += result->finalizedFrameCount();
    return timeline_->addChunk(*result);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processStep();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> audio = resampleIfNeeded(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    // Returning here also skips processStep, so after finalizeSession no chunk runs even when
    // chunks are left buffered.
    if (dropIfExhausted()) return std::nullopt;
    appendAudio(audio);
    return processStep();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    // Adds the closing padding to the buffer and marks the framer exhausted, which stops all
    // further intake until a reset.
    framer_.flush(featureBuffer_);
    std::vector<float> collected;
    std::optional<std::vector<float>> tail;
    // Each call drains every complete chunk, so the loop ends once a call finds nothing confirmed.
    while (auto result = runAvailableChunks()) {
        collected.insert(collected.end(), result->finalizedPredictions().begin(), result->finalizedPredictions().end());
        numFramesProcessed_ += result->finalizedFrameCount();
        tail = result->tentativePredictions();
    }
    // When no chunk ran here, the look-ahead that the timeline still holds from the last process
    // call becomes final instead.
    if (!tail) tail = timeline_->tentativePredictions();
    collected.insert(collected.end(), tail->begin(), tail->end());
    numFramesProcessed_ += static_cast<std::int64_t>(tail->size()) / N;
    std::optional<DiarizerTimelineUpdate> update;
    // Called only when there is something to add; otherwise the update stays empty.
    if (!collected.empty()) update = timeline_->addPredictions(std::move(collected), {});
    // The timeline is finalized even when no predictions were added.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// ---- Whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::runWholeRecording(const std::vector<float>& samples,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const ProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    sortformer_detail::checkProcessingGeometry(config_);
    // Enrolled speakers and the cache that holds their voices survive when nothing was streamed since.
    const bool keep = keepingEnrolledSpeakers.value_or(framer_.realSamplesReceived() == 0 && diarizerChunkIndex_ == 0);
    // A fresh state discards the speaker cache primed by enrolment; resetSession receives the same
    // flag, so the timeline keeps or drops its speakers to match.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetSession(keep);

    // The loader builds chunks from the whole signal on its own, so framer_ and featureBuffer_
    // only get cleared here.
    SortformerFeatureLoader loader(config_, samples);
    const auto totalSamples = static_cast<std::int64_t>(samples.size());
    // Used only for progress reporting, to convert chunks done into samples covered.
    const std::int64_t samplesPerChunk = config_.coreFrames() * SortformerConfig::melStride;
    std::vector<float> collected;
    collected.reserve(static_cast<std::size_t>(loader.numChunks() * config_.chunkLen * N));
    std::vector<float> tentative;
    while (auto chunk = loader.next()) {
        platform::Task<>::checkCancellation();
        // Offsets in mel frames become model frames: the left offset is rounded to nearest and the
        // right one up. With S 8, left offset 12 gives 2 and 11 gives 1, and right offset 9 gives
        // 2.
        const std::int64_t leftContext = (chunk->leftOffset + S / 2) / S;
        const std::int64_t rightContext = (chunk->rightOffset + S - 1) / S;
        auto result = runChunk(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
        collected.insert(collected.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        if (progressCallback)
            progressCallback(std::min(totalSamples, diarizerChunkIndex_ * samplesPerChunk), totalSamples,
                             diarizerChunkIndex_);
    }
    const auto totalProbs = static_cast<std::int64_t>(collected.size() + tentative.size());
    // Unlike streaming, the count here includes the tentative frames of the last chunk.
    numFramesProcessed_ = totalProbs / N;
    if (config_.debugMode) {
        const std::string line = "[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                                 ", totalProbs=" + std::to_string(totalProbs) +
                                 ", totalFrames=" + std::to_string(numFramesProcessed_) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    // The timeline is rebuilt from every prediction at once instead of chunk by chunk; keep
    // decides whether its speakers survive.
    timeline_->rebuild(collected, tentative, keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const std::vector<float> audio = resampleIfNeeded(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    return runWholeRecording(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    // The file is read and converted before the lock, so decoding never blocks other calls.
    const AudioConverter converter(static_cast<double>(SortformerConfig::sampleRate));
    const std::vector<float> audio = converter.resampleAudioFile(audioFileURL);
    std::lock_guard guard(lock_);
    return runWholeRecording(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// ---- Enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string desc = describeSpeaker(name);
    // An empty clip is refused before the sample check and before any resampling.
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
        return nullptr;
    }
    // The caller's samples are checked before resampling, and a failure is reported as
    // SortformerError::invalidAudioData.
    requireFiniteSamples(audio, "Enrolment audio", [](const std::string&) { return SortformerError::invalidAudioData(); });
    const std::vector<float> samples = resampleIfNeeded(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    sortformer_detail::checkProcessingGeometry(config_);

    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    // Clears segments but keeps the named speakers, so the slots the clip matches can be compared
    // with them.
    timeline_->reset(true);
    // Records the slots that had speakers before the clip; at the end only these and the newly
    // enrolled one survive.
    std::set<std::int64_t> known;
    for (const auto& [slot, speaker] : timeline_->speakers()) known.insert(slot);

    // Whatever happens below, the stream starts over with the primed state.
    const ScopeExit restart([this] {
        resetAudioBuffers();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    });
    const auto keepKnown = [&known](const DiarizerSpeaker& speaker) { return known.contains(speaker.index()); };

    // Cleared up front as well, so audio streamed before enrolment never enters the clip's chunks.
    resetAudioBuffers();
    diarizerChunkIndex_ = 0;
    framer_.append(samples, featureBuffer_);
    // Flushing pads the clip's end so its last chunks can complete; the exhaustion this causes is
    // undone by the framer reset on scope exit.
    framer_.flush(featureBuffer_);

    auto update = processStep();
    if (!update) {
        // The shortest clip that yields a confirmed frame: for example, 0.08 s frames with
        // chunkLen 6 and right context 7 give 1.04 s.
        const float seconds =
            config_.frameDurationSeconds() * static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + desc + ": not enough audio was provided. " +
                        "Please provide at least " + platform::NumberText::fixed(seconds, 2) + " seconds of speech.");
        return nullptr;
    }
    // Speech frames per slot, in slot order: on equal totals the lowest slot wins.
    std::map<std::int64_t, std::int64_t> totals;
    while (true) {
        // Totals finalized speech per slot across every update; the last update's look-ahead is
        // added once after the loop.
        for (const auto& segment : update->finalizedSegments) totals[segment.speakerIndex] += segment.length();
        auto next = processStep();
        if (!next) break;
        update = std::move(next);
    }
    for (const auto& segment : update->tentativeSegments) totals[segment.speakerIndex] += segment.length();

    std::optional<std::int64_t> best;
    for (const auto& [slot, total] : totals) {
        // Strict comparison during ascending iteration keeps the lower slot on ties.
        if (!best || total > totals.at(*best)) best = slot;
    }
    std::shared_ptr<DiarizerSpeaker> enrolled;
    // No segments at all, or only zero-length ones, count as no speech.
    if (!best || totals.at(*best) <= 0) {
        logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
    } else {
        const auto speakers = timeline_->speakers();
        const auto existing = speakers.find(*best);
        if (existing != speakers.end()) {
            if (const auto existingName = existing->second->name()) {
                if (!overwritingAssignedSpeakerName) {
                    logger_.warning("Failed to enroll speaker " + desc + ": diarizer matched existing speaker '" +
                                    *existingName + "' " + "at index " + std::to_string(*best) +
                                    " and overwritingAssignedSpeakerName=false");
                    // On refusal the timeline drops any slots the clip created, but the streaming
                    // state stays primed with the clip.
                    timeline_->resetKeepingSpeakersWhere(keepKnown);
                    return nullptr;
                }
                logger_.warning("Newly-enrolled speaker " + desc + " will overwrite the old one named " +
                                *existingName + " at index " + std::to_string(*best));
            }
        }
        // known grows only on success; keepKnown captures it by reference, so the trim below keeps
        // the new speaker.
        enrolled = timeline_->upsertSpeaker(name, *best);
        if (enrolled) known.insert(*best);
    }
    timeline_->resetKeepingSpeakersWhere(keepKnown);
    // Duration of the resampled clip at 16 kHz, used only for the log line.
    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(SortformerConfig::sampleRate);
    logger_.info("Enrolled speaker " + desc + " with " + std::to_string(samples.size()) + " samples " + "(" +
                 platform::NumberText::fixed(seconds, 1) + "s), " +
                 "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    return enrolled;
}

}  // namespace sonaric
