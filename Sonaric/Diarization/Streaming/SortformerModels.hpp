#pragma once
// The one CoreML model of the streaming Sortformer diarizer with the input arrays it reuses for every
// run: loading from a local bundle or through the hub, the choice of compute units, the geometry the
// model was exported with, and one run on a chunk with the current speaker cache and FIFO.
//
// Model contract. Inputs: "chunk" Float32 [1, chunkMelFrames, 128] (log-mel frames, frame-major),
// "chunk_lengths" Int32 [1], "spkcache" Float32 [1, spkcacheLen, 512], "spkcache_lengths" Int32 [1],
// "fifo" Float32 [1, fifoLen, 512], "fifo_lengths" Int32 [1]; frames past the valid ones are zero.
// Outputs (the "_out" name first): "speaker_preds_out"/"speaker_preds" Float32, four probabilities per
// frame for the valid cache frames, the valid FIFO frames and every chunk frame, packed;
// "chunk_pre_encoder_lengths_out"/"chunk_pre_encoder_lengths" Int32, the valid chunk frames first;
// "chunk_pre_encoder_embs_out"/"chunk_pre_encoder_embs" Float32 (Float16 accepted for the "_out" name
// on systems from version 15 on), 512 values per frame.
//
// Copies share the model and the arrays, so one model set runs one chunk at a time: its owner
// serialises the runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class ANEMemoryOptimizer;

class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;      // frame-major, numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame
        std::int64_t chunkLength = 0;        // valid embedding frames, as the model reports it
    };

    // The geometry the model file says it was exported with.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    // Allocates the input arrays for `config`'s geometry; an allocation failure is
    // DiarizerError::memoryAllocationFailed.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

    // Compiles the bundle at `mainModelPath` (whatever its form) and loads it with `computeUnits`, or
    // the recommended ones. Compile and load errors pass through.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);

    // Fetches the configuration's variant bundle into `cacheDirectory` (or the default models root)
    // and loads it, with the hub's recovery. A configuration without a variant is
    // SortformerError::modelLoadFailed("Unsupported Sortformer configuration") before any download.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                                std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                                DownloadProgressHandler progressHandler = nullptr);

    // `cpuOnly` for the fp16 high-context variants on a machine with less than 8 GiB (their Neural
    // Engine compile can hang for minutes); `all` otherwise.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    // The same for a machine with `physicalMemoryBytes`.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                          std::uint64_t physicalMemoryBytes);

    // From the model's creator-defined metadata; absent when any of the five keys is missing or not a
    // plain decimal integer.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // Copies the inputs into the arrays (cut at, or zero-padded to, each array's size), runs the model
    // and reads its outputs. Lengths must fit in 32 bits (else SortformerError::inferenceFailed);
    // missing outputs are SortformerError::inferenceFailed; prediction errors pass through. `config`
    // is not consulted.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength, const SortformerConfig& config);

    const std::shared_ptr<coreml::MLModel>& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

    const std::shared_ptr<coreml::MLMultiArray>& chunkArray() const noexcept { return chunkArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& chunkLengthArray() const noexcept { return chunkLengthArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& fifoArray() const noexcept { return fifoArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& fifoLengthArray() const noexcept { return fifoLengthArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& spkcacheArray() const noexcept { return spkcacheArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& spkcacheLengthArray() const noexcept { return spkcacheLengthArray_; }

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> chunkArray_;
    std::shared_ptr<coreml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<coreml::MLMultiArray> fifoArray_;
    std::shared_ptr<coreml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<coreml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<coreml::MLMultiArray> spkcacheLengthArray_;
};

}  // namespace sonaric
