/*
 * Cuts a whole recording's frame-major mel features into chunks with left and right context, each
 * zero-padded to the chunk capacity. Each next() call advances startFeat by one core until
 * featLength is reached. The constructor checks the chunk geometry and that the buffer holds
 * featLength frames.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3FeatureLoader.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"

namespace sonaric {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : featSeq_(std::move(featSeq)), featLength_(featLength), featSeqLength_(featSeqLength) {
    nemotron3_detail::checkChunkGeometry(config);
    constexpr std::int64_t s = Nemotron3Config::subsamplingFactor;
    lcMel_ = s * config.chunkLeftContext;
    rcMel_ = s * config.chunkRightContext;
    coreMel_ = s * config.chunkLen;
    capacityMel_ = config.chunkMelFrames();
    if (featLength_ < 0 || featSeqLength_ < 0 ||
        static_cast<std::int64_t>(featSeq_.size()) / melFeatures_ < featLength_)
        throw Nemotron3Error::invalidState("mel frames: " + std::to_string(featSeq_.size()) + " values for " +
                                           std::to_string(featLength_) + " frames, " + std::to_string(featSeqLength_) +
                                           " valid");
}

std::optional<Nemotron3Chunk> Nemotron3FeatureLoader::next() {
    const std::int64_t a = startFeat_;
    if (a >= featLength_) return std::nullopt;
    // With coreMel 72, lcMel 0, rcMel 32 and featLength 100, the first chunk covers 0–100 with a
    // right context of 28. The second starts at 72, with core end 100 and no right context, and
    // then iteration stops.
    const std::int64_t coreEnd = std::min(featLength_, a + coreMel_);
    const std::int64_t left = std::min(a, lcMel_);
    const std::int64_t start = a - left;
    const std::int64_t right = std::min(featLength_ - coreEnd, rcMel_);
    const std::int64_t end = coreEnd + right;

    Nemotron3Chunk chunk;
    // Every chunk has the full capacity, so frames past end stay zero.
    chunk.features.assign(static_cast<std::size_t>(capacityMel_ * melFeatures_), 0.0f);
    std::copy(featSeq_.begin() + start * melFeatures_, featSeq_.begin() + end * melFeatures_, chunk.features.begin());
    // Frames past featSeqLength are padding, not chunk length.
    chunk.length = std::max<std::int64_t>(0, std::min(end - start, featSeqLength_ - a + left));
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    startFeat_ = coreEnd;
    return chunk;
}

}  // namespace sonaric
