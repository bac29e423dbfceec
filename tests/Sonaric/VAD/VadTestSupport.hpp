#pragma once
// Detectors for the voice-activity tests: scripted Silero-style and FSMN models whose answers the
// tests control exactly, tiny real bundles of both written with the BundleWriter, and recordings
// of tone bursts and silence.
//
// The scripted Silero-style detector answers the root mean square of the chunk's 4,096 samples
// (so a chunk of constant value a has probability |a|), adds 1 to every hidden-state value and
// passes the cell state through. The real bundle answers min(1, 100 x mean square) the same way.
//
// The scripted FSMN preprocessor gives floor(n / 160) frames whose first value is the frame's first
// sample (the waveform / 32768) and whose others are 0; the scripted scorer gives each frame's
// first value as its score. A recording whose frames hold constant values thus scores exactly those
// values. The real FSMN bundles score 0 (speech) for frames whose mean square is clearly above
// silence and 1 otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace vadtest {

struct DetectorOptions {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    coreml::MLMultiArrayDataType probabilityType = coreml::MLMultiArrayDataType::Float32;
    std::int64_t probabilityLength = 1;
    std::int64_t stateLength = 128;
    // Extra outputs that are not multi-arrays cannot be scripted; an extra array output can.
    std::vector<std::string> extraOutputs;
};

// What the scripted detector was given, call by call.
struct DetectorCalls {
    std::mutex mutex;
    std::vector<std::vector<float>> audio;   // the 4,160 input samples
    std::vector<std::vector<float>> hidden;  // the 128 hidden-state values
    std::size_t count() {
        std::lock_guard lock(mutex);
        return audio.size();
    }
};

std::shared_ptr<coreml::MLModel> scriptedDetector(std::shared_ptr<DetectorCalls> calls = nullptr,
                                                  DetectorOptions options = {});

// Consecutive 4,096-sample chunks, chunk i filled with levels[i].
std::vector<float> levelChunks(const std::vector<float>& levels);

struct FsmnScript {
    // Frames the preprocessor reports for n samples (floor(n / 160) by default).
    std::function<std::int64_t(std::int64_t n)> frames;
    bool omitFeatures = false;
    bool omitScores = false;
    // Rows the scorer gives (its input's rows by default).
    std::function<std::int64_t(std::int64_t bucket)> scoreRows;
    std::vector<std::int64_t> featureShapeOverride;  // non-empty: the features' shape
};

struct FsmnCalls {
    std::mutex mutex;
    std::vector<std::int64_t> waveformLengths;
    std::vector<std::int64_t> buckets;
};

std::shared_ptr<coreml::MLModel> scriptedFsmnPreprocessor(FsmnScript script = {},
                                                          std::shared_ptr<FsmnCalls> calls = nullptr);
std::shared_ptr<coreml::MLModel> scriptedFsmnScorer(FsmnScript script = {}, std::shared_ptr<FsmnCalls> calls = nullptr);

// Writes "silero-vad-unified-256ms-v6.2.1.mlmodelc" into `directory`.
std::filesystem::path writeSileroBundle(const std::filesystem::path& directory);
// Writes the preprocessor (waveform with a ranged length) and the scorer (enumerated frame counts)
// into `directory`, as compiled bundles or as packages.
void writeFsmnBundles(const std::filesystem::path& directory, bool packages = false);

// `total` samples of silence at `sampleRate` with 440 Hz tone bursts (amplitude 0.5) over the
// given [start, end) sample ranges.
std::vector<float> toneBursts(std::size_t total, const std::vector<std::pair<std::size_t, std::size_t>>& bursts,
                              double sampleRate = 16000.0);

}  // namespace vadtest
