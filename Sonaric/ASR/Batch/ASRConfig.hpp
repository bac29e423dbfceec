#pragma once
// The settings of one batch recognition manager (ASRConfig) and of its transducer decoder
// (TdtConfig), each with a `defaultConfig()` preset.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

// The decoder's numbers; the greedy decoder gives each its meaning. Nothing is checked here.
struct TdtConfig {
    bool includeTokenDuration = true;
    std::int64_t maxSymbolsPerStep = 10;
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    static TdtConfig defaultConfig() { return {}; }
    friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

class ASRConfig {
public:
    // The default preset.
    ASRConfig() = default;
    // `parallelChunkConcurrency` below 1 is stored as 1; `seamGapRepairMinGapSeconds` below 0.5 (or
    // NaN) as 0.5; `melChunkContext` is kept as the override.
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
              double seamGapRepairMinGapSeconds);

    static ASRConfig defaultConfig() { return {}; }

    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    std::int64_t streamingThreshold = 480000;
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;

    // The override when set, else true.
    bool melChunkContext() const noexcept { return melChunkContextOverride.value_or(true); }

    friend bool operator==(const ASRConfig&, const ASRConfig&) = default;
};

}  // namespace sonaric
