#pragma once
// The FSMN voice activity detector: a preprocessor turns 16 kHz audio into 400-wide feature frames
// at a 10 ms hop, a scorer scores each frame (low means speech), and a frame state machine with a
// 20-frame voting window turns the scores into speech segments in milliseconds.
//
// Whole recordings only. Long audio is cut into chunks of 488,320 samples that overlap by two
// frames, which keeps each chunk within the scorer's largest input of 3,072 frames; the scorer's
// input is padded to the next of 512, 1,024, 2,048 or 3,072 frames.
//
// A serial object: detections on one manager run one after the other; each starts from a fresh
// window, so calls never influence each other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

struct FsmnVadModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> scorer;

    // Both "FsmnVadPreprocessor.mlmodelc" and "FsmnVad.mlmodelc" exist in `directory`.
    static bool modelsExist(const std::filesystem::path& directory);
    // The preprocessor on the CPU only, then the scorer; each from its compiled bundle, else from
    // its package compiled on the spot. Throws ASRError::processingFailed("FSMN-VAD model not
    // found: <name>") when neither exists, or the compiler's or the model runtime's error.
    static FsmnVadModels load(const std::filesystem::path& directory);
    // <models root>/fsmn-vad, downloaded from the hub unless both bundles are there (`force`
    // removes the folder first). Returns the folder; the hub's errors pass unchanged.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = nullptr);
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = nullptr);
};

class FsmnVadManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    // 30.52 s: at a 160-sample hop no more feature frames than the scorer's largest input.
    static constexpr std::int64_t chunkSamples = 488320;
    static constexpr std::int64_t hopSamples = 160;
    static constexpr std::int64_t featureWidth = 400;
    static constexpr std::int64_t overlapFrames = 2;

    // download(false), load, then the manager.
    static std::shared_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = nullptr);

    explicit FsmnVadManager(FsmnVadModels models);
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    const FsmnVadModels& models() const noexcept { return models_; }

    // Speech segments of 16 kHz mono samples, in order of their start. Throws the models' errors,
    // ASRError::processingFailed for missing or malformed model outputs, CancellationError between
    // chunks when the current task is cancelled.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);
    // The file converted to 16 kHz mono float first; the converter's errors pass unchanged.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);

    // One score per 10 ms frame of the whole recording (the first step of `detect`), with the same
    // errors. Takes no lock: the models are never changed.
    std::vector<float> frameScores(std::span<const float> audio) const;
    // The frame state machine over one score per 10 ms frame.
    static std::vector<FsmnVadSegment> segments(std::span<const float> scores);

private:
    std::vector<float> scoreChunk(std::span<const float> chunk) const;

    FsmnVadModels models_;
    std::mutex mutex_;  // one detection at a time
};

}  // namespace sonaric
