#pragma once
// The chunks of a whole recording for the Nemotron-3 diarizer: the same cut as the live front end's
// (Nemotron3StreamingFrontend), over mel frames computed in one go. The last chunk may have a short core
// and no right context.
//
//   Nemotron3FeatureLoader loader(config, mel.mel, mel.melLength, mel.numFrames);
//   while (auto chunk = loader.next()) run(*chunk);

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StreamingFrontend.hpp"

namespace sonaric {

class Nemotron3FeatureLoader {
public:
    // `featSeq` holds `featLength` frames of melFeatures values, frame-major; frames from `featSeqLength`
    // on are padding. Throws Nemotron3Error::invalidState for a geometry checkChunkGeometry refuses, a
    // negative count, or fewer values than `featLength` frames.
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    // The next chunk, or nothing once the recording is exhausted.
    std::optional<Nemotron3Chunk> next();

    std::int64_t lcMel() const noexcept { return lcMel_; }
    std::int64_t rcMel() const noexcept { return rcMel_; }
    std::int64_t coreMel() const noexcept { return coreMel_; }
    std::int64_t melFeatures() const noexcept { return melFeatures_; }
    std::int64_t capacityMel() const noexcept { return capacityMel_; }
    std::int64_t featLength() const noexcept { return featLength_; }
    std::int64_t featSeqLength() const noexcept { return featSeqLength_; }
    // The first frame of the next core.
    std::int64_t startFeat() const noexcept { return startFeat_; }

private:
    std::int64_t lcMel_ = 0;
    std::int64_t rcMel_ = 0;
    std::int64_t coreMel_ = 0;
    std::int64_t melFeatures_ = Nemotron3Config::melFeatures;
    std::int64_t capacityMel_ = 0;
    std::vector<float> featSeq_;
    std::int64_t featLength_ = 0;
    std::int64_t featSeqLength_ = 0;
    std::int64_t startFeat_ = 0;
};

}  // namespace sonaric
