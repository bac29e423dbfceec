/*
 * Defines the field-by-field ASRConfig constructor, which stores each setting as given apart from
 * the two clamped numbers.
 */
#include "Sonaric/ASR/Batch/ASRConfig.hpp"

#include <cmath>

namespace sonaric {

// Every member is set here, so the header's in-class defaults matter only to ASRConfig() and
// defaultConfig(). The clamped gap floor of 0.5 sits below the default of 1.5.
ASRConfig::ASRConfig(std::int64_t sampleRate_, TdtConfig tdtConfig_, std::int64_t encoderHiddenSize_,
                     std::int64_t parallelChunkConcurrency_, bool streamingEnabled_, std::int64_t streamingThreshold_,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration_, bool seamGapRepair_,
                     double seamGapRepairMinGapSeconds_)
    : sampleRate(sampleRate_),
      tdtConfig(std::move(tdtConfig_)),
      encoderHiddenSize(encoderHiddenSize_),
      parallelChunkConcurrency(parallelChunkConcurrency_ > 1 ? parallelChunkConcurrency_ : 1),
      streamingEnabled(streamingEnabled_),
      streamingThreshold(streamingThreshold_),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration_),
      seamGapRepair(seamGapRepair_),
      seamGapRepairMinGapSeconds(
          std::isnan(seamGapRepairMinGapSeconds_) ? 0.5 : std::fmax(seamGapRepairMinGapSeconds_, 0.5)) {}

}  // namespace sonaric
