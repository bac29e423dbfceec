/*
 * Runs streaming LS-EEND diarization: audio enters a feature session that cuts it into model
 * chunks, runChunks feeds each ready chunk to the model, and the collected probabilities enter a
 * shared DiarizerTimeline as finalized frames. The model's metadata fixes slot count, frame
 * duration and sample rate, so install replaces the timeline whenever a model arrives. Enrolment
 * runs a clip through the same path, names the slot that answered it most strongly, and undoes
 * every change when it cannot.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

namespace {

DiarizerTimelineConfig usable(DiarizerTimelineConfig config) {
    // The unloaded diarizer's timeline only stands in until a model sets the slot count.
    config.numSpeakers = std::max<std::int64_t>(config.numSpeakers, 1);
    return config;
}

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))) {
    timeline_ = std::make_shared<DiarizerTimeline>(usable(timelineConfig_));
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    install(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, coreml::MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::install(std::shared_ptr<LSEENDModel> model) {
    const LSEENDMetadata& metadata = model->metadata();
    // Session and timeline are built before any member changes, so a throwing constructor here,
    // such as the timeline's for a model reporting fewer than one speaker, leaves the diarizer as
    // it was.
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    DiarizerTimelineConfig config = timelineConfig_;
    // The model's slot count and frame duration override whatever the caller configured.
    config.numSpeakers = metadata.maxSpeakers;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);

    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    // A new timeline object: holders of the previous shared pointer keep the old one with its
    // speakers, and nothing carries over.
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    install(std::move(model));
    // Also clears the warmup counter and the finalized flag, which install leaves alone.
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the session check, so it never throws, even when uninitialized.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    return runChunks(true, nullptr);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runChunks(bool trackWarmup,
                                                                const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model_->metadata();
    // Samples behind one model chunk, say 160 × 10 × 10 = 16000; ready is read once so the
    // progress total stays fixed.
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> collected;
    collected.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));

    std::int64_t chunks = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        if (trackWarmup) {
            // The first convDelay frames fed since the last reset are marked as warmup: with
            // convDelay 12 and chunkSize 5 the chunks get 5, 5, 2, then 0. Without trackWarmup the
            // field is not written and the counter stays.
            input->warmupFrames = std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
            framesFedToModel_ += m.chunkSize;
        }
        const std::vector<float> probabilities = model_->predict(*input);
        collected.insert(collected.end(), probabilities.begin(), probabilities.end());
        ++chunks;
        // Reports samples done, the fixed total and chunks done after each chunk; cancellation is
        // checked between chunks.
        if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
        platform::Task<>::checkCancellation();
    }
    // All chunks of one call enter the timeline as a single finalized batch; nothing collected
    // means no timeline call.
    if (collected.empty()) return std::nullopt;
    return timeline_->addPredictions(std::move(collected), {});
}

void LSEENDDiarizer::finalizeTimeline() {
    DiarizerTimelineExclusiveAccess(*timeline_).finalize();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call returns nothing until startStream clears the flag, which is set only after
    // every step succeeded.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = runChunks(true, nullptr);
    finalizeTimeline();
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::startStream(bool keepingSpeakers) {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    // The timeline exists even without a model, so this also works on an uninitialized diarizer.
    DiarizerTimelineExclusiveAccess(*timeline_).reset(keepingSpeakers);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processRecording(const std::function<void()>& enqueue,
                                                                   std::optional<bool> keepingEnrolledSpeakers,
                                                                   bool finalizeOnCompletion,
                                                                   const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // Enrolled speakers survive unless this stream already diarized something.
    startStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    enqueue();
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    // The update is dropped; callers read the returned timeline. Without finalizeOnCompletion
    // there is no drain or timeline finalize and finalized_ stays false.
    runChunks(true, progressCallback);
    if (finalizeOnCompletion) {
        finalizeTimeline();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    return processRecording([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                            progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    return processRecording([&] { session_->enqueueAudioFile(audioFileURL); }, keepingEnrolledSpeakers,
                            finalizeOnCompletion, progressCallback);
}

void LSEENDDiarizer::reset() {
    startStream(false);
}

void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    // Model and session are released but timeline_ and timelineConfig_ stay, so the timeline still
    // answers queries while process throws notInitialized.
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    requireFiniteSamples(audio, "Enrolment audio", LSEENDError::invalidInputSize);
    auto frontEndSnapshot = session_->takeSnapshot();
    auto timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t savedFrames = framesFedToModel_;
    // Restores session, timeline (names included) and warmup counter; it moves the snapshots out,
    // so each path calls it at most once.
    const auto rollback = [&] {
        session_->rollback(std::move(frontEndSnapshot), false);
        timeline_->rollback(std::move(timelineSnapshot), false);
        framesFedToModel_ = savedFrames;
    };

    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }
    std::optional<DiarizerTimelineUpdate> update;
    std::set<std::int64_t> occupied;
    try {
        // Pending stream audio is flushed and run first, with warmup tracking, before the speaker
        // list is read.
        session_->drainRightContextWithSilence(true);
        runChunks(true, nullptr);
        {
            DiarizerTimelineExclusiveAccess access(*timeline_);
            for (const auto& [slot, speaker] : access.speakers()) {
                // Without a name every existing speaker counts as occupied; with one, only
                // speakers already named do, so unnamed slots stay open to it.
                if (!name || speaker->name()) occupied.insert(slot);
            }
        }
        session_->enqueueAudio(audio, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        update = runChunks(false, nullptr);
    } catch (...) {
        // An enrolment that fails half way must not leave the stream flushed and the clip half
        // consumed: it ends as one without a result does.
        rollback();
        throw;
    }
    // No finalized segment from the clip means no voice to assign, so everything is undone.
    if (!update || update->finalizedSegments.empty()) {
        rollback();
        return nullptr;
    }

    // Scored in ascending slot order, so among equals the lower slot wins.
    std::map<std::int64_t, float> scores;
    for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
        for (const auto& segment : *list) {
            // A slot's score is activity times length() summed over its finalized and tentative
            // segments from the clip.
            scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.length());
        }
    }
    std::optional<std::int64_t> best;
    for (const auto& [slot, score] : scores) {
        if (!best) {
            best = slot;
            continue;
        }
        const bool candidateFree = !occupied.contains(slot);
        const bool bestFree = !occupied.contains(*best);
        // A free slot beats an occupied one whatever the scores; between two of the same kind only
        // a strictly higher score wins, so {0: 5.0 occupied, 2: 3.0 free} picks slot 2. At least
        // one candidate exists here.
        if ((candidateFree && (!bestFree || score > scores.at(*best))) ||
            (!candidateFree && !bestFree && score > scores.at(*best))) {
            best = slot;
        }
    }
    // Refused only when a name is given, the chosen slot already carries a name and overwriting is
    // not allowed; an unnamed enrolment may land on any slot.
    if (!(overwritingAssignedSpeakerName || !name || !occupied.contains(*best))) {
        rollback();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(name, *best);
    if (!speaker) {
        rollback();
        return nullptr;
    }
    // On success the timeline is reset keeping its speakers and warmup restarts for the next
    // stream audio; the session itself is not reset.
    DiarizerTimelineExclusiveAccess(*timeline_).reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace sonaric
