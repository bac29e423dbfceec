#pragma once
// The loaded form of one Nemotron-3 diarization variant: the CoreML model, the learnable silence
// embedding, the pre-encode projection of split-graph variants, and every array the model reads or
// writes, allocated once and reused for each chunk.
//
// `run` drives the monolithic graph (inputs "chunk", "chunk_lengths", "spkcache", "spkcache_lengths",
// "fifo", "fifo_lengths"); `runSplit` projects the chunk on the CPU and drives the split graph (inputs
// "packed", "attn_bias", "output_mask"). Both read "speaker_preds" and "speaker_preds_10ms" (and, for
// the monolithic graph, "chunk_pre_encode_embs") back in packed row order: valid cache rows, valid
// FIFO rows, chunk rows, padding.
//
// Copies share the model, the arrays and the prediction options, so one set (with its copies) runs one
// chunk at a time: its owner serialises the calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3StateUpdater.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonaric {

class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // packedFrames rows of numSpeakers
        std::vector<float> highResPredictions;  // packedFrames x upsampleFactor rows of numSpeakers
        std::vector<float> chunkEmbeddings;     // chunkEncFrames rows of preEncoderDims
        std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Allocates every input array and output backing for `config`. Allocation failures are
    // DiarizerError::memoryAllocationFailed; a projection that is not 1024 x preEncoderDims values is
    // Nemotron3Error::invalidState.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // Loads `config.modelFileName` from `directory` (compiling the ".mlpackage" of that name when the
    // compiled bundle is missing; the compiled copy is not kept) with "learnable_sil_emb.bin" and, for
    // split graphs, "pre_encode_proj_t.bin" from the same folder. Weight files are raw little-endian
    // Float32. Missing or misshapen files are Nemotron3Error::modelLoadFailed; load and compile errors
    // pass through.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // The same from the local copy of the hub repository under `cacheDirectory` (or the default models
    // root): a copy stamped with another weights version, or none, is deleted first; the variant's bundle
    // and the missing weight files are downloaded; the copy is stamped before the model loads.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory = {},
                                               coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                               const DownloadProgressHandler& progressHandler = nullptr);

    const std::shared_ptr<coreml::MLModel>& model() const noexcept { return model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept { return preEncodeProjection_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

    // `chunk` holds chunkMelFrames x melFeatures values (mel frames, frame-major, zero-padded);
    // `chunkLength` counts its valid mel frames. `config` is the configuration the set was built with.
    // A length outside 0 ... 2^31 - 1 is Nemotron3Error::invalidState; prediction errors pass through
    // after one retry without output backings.
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config);

    // The same for the split graph. Nemotron3Error::invalidState on a set built without the split inputs
    // or projection, for a chunk of fewer than chunkEncFrames x 1024 values, and for lengths that do not
    // fit the packed sequence.
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config);

    // The projection's inner dimension: subsamplingFactor stacked mel frames of melFeatures bins.
    static constexpr std::int64_t projectionInputs = Nemotron3Config::subsamplingFactor * Nemotron3Config::melFeatures;

private:
    struct Buffers;

    std::shared_ptr<coreml::MLModel> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<Buffers> buffers_;
};

}  // namespace sonaric
