#pragma once
// The geometry and thresholds of one Nemotron-3 streaming diarization variant: the fixed model sizes,
// the chunk and its contexts in encoder frames, the FIFO and speaker-cache capacities, the thresholds of
// speaker-cache compression and the bundle that holds the compiled model.
//
// An encoder frame is `subsamplingFactor` mel frames (80 ms); a high-resolution frame is one encoder
// frame divided by `upsampleFactor` (10 ms).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

struct Nemotron3Config {
    // Fixed by the model family.
    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t upsampleFactor = 8;
    static constexpr std::int64_t maxIndex = 99999;  // marks an empty slot; exceeds every candidate index

    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph);

    std::int64_t chunkLen;           // core encoder frames per chunk
    std::int64_t chunkLeftContext;   // encoder frames before the core
    std::int64_t chunkRightContext;  // look-ahead encoder frames after the core
    std::int64_t fifoLen;
    std::int64_t spkcacheLen;
    std::int64_t spkcacheUpdatePeriod;  // least number of frames moved into the cache on FIFO overflow
    float silenceThreshold = 0.2f;      // carried along; nothing reads it
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    bool debugMode = false;  // carried along; nothing reads it
    std::string modelFileName;
    bool splitGraph;  // the bundle takes a packed input and needs the CPU pre-encode projection

    std::int64_t chunkEncFrames() const noexcept { return chunkLen + chunkLeftContext + chunkRightContext; }
    std::int64_t chunkMelFrames() const noexcept { return chunkEncFrames() * subsamplingFactor; }
    std::int64_t packedFrames() const noexcept { return (fifoLen + spkcacheLen) + chunkEncFrames(); }
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    float outputFrameSeconds() const noexcept { return 0.01f; }
    double chunkSeconds() const noexcept { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
    double latencySeconds() const noexcept {
        return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
    }

    bool operator==(const Nemotron3Config&) const = default;

    // Presets, each made once on first use and handed out as a copy.
    static Nemotron3Config offline();
    static Nemotron3Config low();
    static Nemotron3Config veryLow();
    static Nemotron3Config ultraLow();
    static Nemotron3Config fast();
    static Nemotron3Config efficient();
    static Nemotron3Config fast24();
    static Nemotron3Config fast32();
    static Nemotron3Config fast128();

    // The preset of a name ("fast", "c256-split", ...). A trailing "-int8" (which may repeat) selects
    // the quantised bundle of the rest of the name. Names are case-sensitive.
    static std::optional<Nemotron3Config> preset(std::string_view name);
};

}  // namespace sonaric
