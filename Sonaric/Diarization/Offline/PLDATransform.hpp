#pragma once
// Maps 256-value speaker embeddings to 128-value PLDA features ("rho") with the PldaRho model, and
// carries the PLDA psi vector that VBx reads as its per-dimension between-speaker variances.

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class ANEMemoryOptimizer;

class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    // Checks nothing: psi may have any length.
    PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    const std::vector<double>& phiParameters() const noexcept { return psi; }

    // One row of 128 values per embedding, in input order, predicted in batches of at most 32 after
    // a throw-away warm-up prediction. Throws OfflineDiarizationError (invalidConfiguration for an
    // embedding that is not 256 values long, processingFailed for a model without a "rho" output or
    // with fewer values than the batch needs), the model's prediction error, or CancellationError
    // between batches.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    // The row of one embedding (empty if the model gave none).
    std::vector<double> transform(const std::vector<float>& embedding) const;

    // Cosine similarity of two 128-value features in double precision; 0 for other lengths or a zero
    // vector. Psi takes no part.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    std::vector<double> psi;

private:
    std::vector<std::vector<double>> predictBatch(const std::vector<std::vector<float>>& embeddings, std::size_t begin,
                                                  std::size_t end) const;
    void warmUp() const;

    // Copies of a transform share one pool.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonaric
