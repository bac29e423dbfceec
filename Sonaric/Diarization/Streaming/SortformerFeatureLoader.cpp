/*
 * Validates the chunk geometry, computes the centred log-mel spectrogram of the whole recording
 * once in the constructor, and hands it out chunk by chunk through next(). The constructor
 * converts the contexts from model frames to mel frames and fixes the core length. Each next()
 * call advances startFeat_ by one core and copies the available left context, the core and the
 * full right context. The position lives only in startFeat_ and endFeat_, and nothing shown resets
 * them, so a loader walks its recording once.
 */
#include "Sonaric/Diarization/Streaming/SortformerFeatureLoader.hpp"

#include <algorithm>
#include <string>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerMelFramer.hpp"

namespace sonaric {

namespace sortformer_detail {

// Each check throws at its first violation. A configuration with several faults therefore reports
// only the earliest one in this order.
void checkProcessingGeometry(const SortformerConfig& c) {
    const auto refuse = [](const std::string& what) { throw SortformerError::configurationError(what); };
    if (c.chunkLen < 1) refuse("chunkLen must be at least 1, got " + std::to_string(c.chunkLen));
    if (c.chunkLeftContext < 0 || c.chunkRightContext < 0)
        refuse("chunk contexts must not be negative, got left " + std::to_string(c.chunkLeftContext) + " and right " +
               std::to_string(c.chunkRightContext));
    if (c.fifoLen < 0) refuse("fifoLen must not be negative, got " + std::to_string(c.fifoLen));
    if (c.spkcacheSilFramesPerSpk < 0)
        refuse("spkcacheSilFramesPerSpk must not be negative, got " + std::to_string(c.spkcacheSilFramesPerSpk));
    // For example, spkcacheSilFramesPerSpk 3 requires a cache of at least 4 × numSpeakers frames.
    const std::int64_t minimumCache = (c.spkcacheSilFramesPerSpk + 1) * SortformerConfig::numSpeakers;
    if (c.spkcacheLen < minimumCache)
        refuse("spkcacheLen must be at least " + std::to_string(minimumCache) + ", got " +
               std::to_string(c.spkcacheLen));
    // For example, chunkLen 6 and fifoLen 40 allow update periods from 6 to 46 inclusive.
    if (c.spkcacheUpdatePeriod < c.chunkLen || c.spkcacheUpdatePeriod > c.fifoLen + c.chunkLen)
        refuse("spkcacheUpdatePeriod must lie in [" + std::to_string(c.chunkLen) + ", " +
               std::to_string(c.fifoLen + c.chunkLen) + "], got " + std::to_string(c.spkcacheUpdatePeriod));
}

}  // namespace sortformer_detail

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
    // Validates before any length is derived from the configuration, so negative contexts never
    // reach the offsets computed below.
    sortformer_detail::checkProcessingGeometry(config);
    // Contexts are configured in model frames. Multiplying by the subsampling factor turns them
    // into mel frames, the unit of every other length in this class.
    lc_ = config.chunkLeftContext * SortformerConfig::subsamplingFactor;
    rc_ = config.chunkRightContext * SortformerConfig::subsamplingFactor;
    chunkLen_ = config.coreFrames();
    // The diarizer's own front end, built for this recording only.
    AudioMelSpectrogram mel = sortformer_detail::makeMelSpectrogram();
    auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq_ = std::move(result.mel);
    featLength_ = result.melLength;
    featSeqLength_ = result.numFrames;
    // For example, featLength_ 100, rc_ 8 and chunkLen_ 48 give (100 − 8) / 48 = 1. The max clamps
    // a recording shorter than rc_ to 0 instead of a negative count.
    numChunks_ = std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    // The core is clipped to the end of the features, so endFeat_ never exceeds featLength_.
    endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
    // Returns nothing once the start has reached the end, or when the full right context would run
    // past the features.
    if (startFeat_ >= endFeat_ || featLength_ < endFeat_ + rc_) return std::nullopt;
    // Left context shrinks at the start of the recording. With lc_ 16, the chunk at startFeat_ 0
    // gets none and the chunk at startFeat_ 48 gets all 16.
    const std::int64_t leftOffset = std::min(startFeat_, lc_);
    const std::int64_t from = startFeat_ - leftOffset;
    Chunk chunk;
    // Copies whole frames from the first context frame through the last right-context frame.
    // featSeq_ is frame-major with melFeatures_ values per frame.
    chunk.chunkFeatures.assign(featSeq_.begin() + from * melFeatures_,
                               featSeq_.begin() + (endFeat_ + rc_) * melFeatures_);
    // Equals min(endFeat_ + rc_ − from, featSeqLength_ − from). For example, from 32, endFeat_ 96
    // and rc_ 8 give 72, or 68 if featSeqLength_ is 100.
    chunk.chunkLength =
        std::max<std::int64_t>(0, std::min(endFeat_ + rc_ - from, featSeqLength_ - startFeat_ + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc_;
    // The next core starts where this one ended, so consecutive cores tile the features without
    // overlap.
    startFeat_ = endFeat_;
    return chunk;
}

}  // namespace sonaric
