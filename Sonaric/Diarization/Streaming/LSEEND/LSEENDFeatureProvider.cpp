/*
 * Implements the LS-EEND front end. Samples pass through the audio queue, preprocessUnlocked turns
 * whole audio chunks into log10-mel frames normalised by a running mean, and the mel queue hands
 * one chunk per emitNextChunk to the single LSEENDInput together with a window of the decoder
 * mask. Every public method holds the mutex while it touches the queues, normalisation or input.
 * Queue shapes come from one pair of helpers, so fresh construction and the snapshot check agree.
 * takeSnapshot and rollback copy and restore the whole stream position; reset returns it to empty.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDFeatureProvider.hpp"

#include <algorithm>

#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

namespace {

// Runs the metadata's own validation before any size is derived from it, and returns the same
// reference so it can sit inside the delegating constructor's argument list.
const LSEENDMetadata& validated(const LSEENDMetadata& metadata) {
    metadata.validate();
    return metadata;
}

// Both queue shapes are built only here, so construction and the snapshot check in checked compare
// against identical geometry.
StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    // One audio chunk is hopLength samples per mel frame of a mel chunk: with hopLength 160,
    // subsampling 10 and chunkSize 10 it is 16000 samples.
    return StreamingChunkQueue(m.hopLength * m.subsampling * m.chunkSize, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

// emitNextChunk slides a chunkSize window along this mask, so the first chunks of a stream carry
// zeros for the model's delay: convDelay 3 and chunkSize 4 give 0001111.
std::vector<float> maskFor(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<std::size_t>(m.convDelay + m.chunkSize), 1.0f);
    std::fill_n(mask.begin(), m.convDelay, 0.0f);
    return mask;
}

// A snapshot of another geometry would make the normalisation write past its mean and the queues
// hand out chunks of the wrong size.
std::optional<LSEENDFeatureProvider::Snapshot> checked(const LSEENDMetadata& metadata,
                                                       std::optional<LSEENDFeatureProvider::Snapshot> snapshot) {
    // No snapshot passes through unchanged, and the constructor then builds fresh queues and
    // state.
    if (!snapshot) return snapshot;
    const auto mel = melQueueFor(metadata);
    const auto audio = audioQueueFor(metadata);
    // Only sizes are compared, not contents.
    const bool matches = static_cast<std::int64_t>(snapshot->cmnMean.size()) == metadata.nMels &&
                         snapshot->melQueue.paddedChunkFloats() == mel.paddedChunkFloats() &&
                         snapshot->melQueue.chunkFloats() == mel.chunkFloats() &&
                         snapshot->audioQueue.paddedChunkFloats() == audio.paddedChunkFloats() &&
                         snapshot->audioQueue.chunkFloats() == audio.chunkFloats();
    // Thrown before any member is assigned, so a failed rollback leaves the provider unchanged.
    if (!matches) throw LSEENDError::invalidInputSize("Snapshot does not match the front end's geometry");
    return snapshot;
}

}  // namespace

// Delegates so that validation and the snapshot check run before any member initialiser uses the
// metadata; the int only selects the private overload.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> given)
    : LSEENDFeatureProvider(metadata, checked(validated(metadata), std::move(given)), 0) {}

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot, int)
    : metadata_(metadata),
      melSpectrogram_(metadata.sampleRate, metadata.nMels, metadata.nFFT(), metadata.hopLength, metadata.winLength,
                      0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate)),
      melQueue_(snapshot ? std::move(snapshot->melQueue) : melQueueFor(metadata)),
      audioQueue_(snapshot ? std::move(snapshot->audioQueue) : audioQueueFor(metadata)),
      cmnMean_(snapshot ? std::move(snapshot->cmnMean) : std::vector<float>(static_cast<std::size_t>(metadata.nMels))),
      cmnCount_(snapshot ? snapshot->cmnCount : 0),
      decoderMaskEnd_(snapshot ? snapshot->decoderMaskEnd : 0),
      decoderMask_(maskFor(metadata)),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
    if (snapshot) {
        input_.emplace(metadata_, std::move(snapshot->state));
    } else {
        input_.emplace(metadata_);
    }
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard guard(lock_);
    // Without a rate the samples are taken to be at the model's rate already; with a rate, empty
    // input never reaches the resampler.
    if (!sourceSampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        // Exact comparison: 16000.0 goes straight in, 48000.0 is resampled first.
        if (*sourceSampleRate != static_cast<double>(metadata_.sampleRate)) {
            const std::vector<float> resampled = converter_.resample(samples, *sourceSampleRate);
            audioQueue_.append(resampled);
        } else {
            audioQueue_.append(samples);
        }
    }
    // Without eager preprocessing the audio waits until emitNextChunk preprocesses it.
    if (eagerPreprocessing) preprocessUnlocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    // Reading and resampling happen before the lock, so a long file does not block other threads
    // that enqueue or emit; the count returned is of resampled samples.
    const std::vector<float> samples = converter_.resampleAudioFile(url);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    preprocessUnlocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::preprocessUnlocked() {
    const auto piece = audioQueue_.popAllChunks();
    // Nothing happens when no whole audio chunk is ready.
    if (!piece) return;
    auto frames = melSpectrogram_.computeFlatTransposed(*piece, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto n = static_cast<std::size_t>(nMels_);
    // Guards against melLength disagreeing with the buffer's size.
    const std::size_t frameCount = std::min(static_cast<std::size_t>(frames.melLength), frames.mel.size() / n);
    float* mean = cmnMean_.data();
    for (std::size_t t = 0; t < frameCount; ++t) {
        float* frame = frames.mel.data() + t * n;
        // The count rises before the update, so each frame is normalised by a mean that includes
        // it. For one bin with values 2 then 4: mean 2 gives 0, then mean 3 gives 1. The mean runs
        // over the whole stream until reset.
        ++cmnCount_;
        const auto count = static_cast<float>(cmnCount_);
        for (std::size_t m = 0; m < n; ++m) {
            const float value = frame[m] * log10Scale;
            mean[m] += (value - mean[m]) / count;
            frame[m] = value - mean[m];
        }
    }
    // Only the frameCount frames that were normalised are appended.
    melQueue_.append(std::span<const float>(frames.mel.data(), frameCount * n));
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.appendZeros(flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    // Pads so the unread audio past the context is whole chunks. With chunk 16000, context 256 and
    // 20000 unread: 19744 % 16000 = 3744, so 12256 zeros follow. The outer modulo adds nothing
    // when already aligned; max covers less audio than context.
    const std::int64_t remainder =
        std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.appendZeros((chunk - remainder) % chunk);
    if (flush) preprocessUnlocked();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    // Preprocesses first so audio enqueued without eager preprocessing becomes chunks here.
    preprocessUnlocked();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The mask end advances by one chunk per call and stops at the mask's length. With mask
    // 0001111 and chunk 4: end 4 gives window 0001 and warm-up 3, end 7 gives 1111 and 0, and
    // later calls keep 1111.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::span<const float> window(decoderMask_.data() + (end - chunkFrames_),
                                        static_cast<std::size_t>(chunkFrames_));
    copyIntoTensor(window, *input_->decoderMask());
    copyIntoTensor(*chunk, *input_->melFeatures());
    input_->warmupFrames = std::min(chunkFrames_, maskCount - end);
    // The pointer outlives the lock; the next call overwrites the same input.
    return &*input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // The state is copied through copy(); queues, mean and positions by value.
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot given, bool keepingState) {
    // The check runs before the lock and before any assignment.
    Snapshot snapshot = std::move(*checked(metadata_, std::move(given)));
    std::lock_guard guard(lock_);
    // With keepingState only the queues and normalisation rewind; the model's current recurrent
    // state stays. setState also rebinds the output arrays.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    // Zeroed in place so the mean keeps nMels entries, which the snapshot check relies on.
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

}  // namespace sonaric
