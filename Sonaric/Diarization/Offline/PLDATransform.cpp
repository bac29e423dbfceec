/*
 * Turns fixed-length embeddings into rho vectors by running a CoreML model, and compares two rho
 * vectors by cosine. The batch transform checks every embedding's length before any prediction,
 * warms the model up, then sends slices of at most maxBatchSize embeddings through predictBatch.
 * predictBatch writes each slice into a fresh aligned array, feeds it as "embeddings" and cuts the
 * "rho" output into one row per embedding. Rows come back in input order, and the single-embedding
 * transform is a one-element batch.
 */
#include "Sonaric/Diarization/Offline/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Offline/CosineSimilarity.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArrayDataType;

// Feeds the input under the feature name "embeddings" and prefetches it before predicting; both
// warm-up and batches use it.
std::shared_ptr<coreml::MLDictionaryFeatureProvider> predictEmbeddings(
    const coreml::MLModel& model, const std::shared_ptr<coreml::MLMultiArray>& input) {
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", coreml::MLFeatureValue(input)}});
    prefetchToNeuralEngine(*input);
    return model.prediction(provider);
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> model, std::vector<double> psiValues)
    : pldaRhoModel(std::move(model)),
      psi(std::move(psiValues)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Predicts on a pooled zero row of embeddingDimension values. Any failure is logged at debug level
// and swallowed, so a failed warm-up never stops a transform.
void PLDATransform::warmUp() const {
    try {
        auto input =
            memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                              {1, embeddingDimension}, MLMultiArrayDataType::Float32);
        fill(*input, 0);
        predictEmbeddings(*pldaRhoModel, input);
    } catch (...) {
        logger_.debug("PLDA warmup skipped due to error: " + platform::localizedDescription(std::current_exception()));
    }
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    // With no embeddings, nothing is predicted, not even the warm-up.
    if (embeddings.empty()) return {};
    // Every length is checked first, so a wrong-sized embedding anywhere throws before any batch
    // runs.
    for (const auto& embedding : embeddings)
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
    warmUp();
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // Works in slices of maxBatchSize; cancellation is checked before each slice, so a cancelled
    // run stops between predictions.
    for (std::size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
        platform::Task<>::checkCancellation();
        const std::size_t end = std::min(start + static_cast<std::size_t>(maxBatchSize), embeddings.size());
        for (auto& row : predictBatch(embeddings, start, end)) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    // The length is checked here as well, so the error message speaks of one embedding; the batch
    // path then returns a single row.
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::predictBatch(const std::vector<std::vector<float>>& embeddings,
                                                             std::size_t begin, std::size_t end) const {
    const auto n = static_cast<std::int64_t>(end - begin);
    if (n == 0) return {};
    // Slices larger than maxBatchSize are refused before any buffer is allocated.
    if (n > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    // A new array is created for each batch, sized to exactly n rows.
    auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < n; ++i)
        writeFloats(*input, i * embeddingDimension, embeddings[begin + static_cast<std::size_t>(i)]);
    auto output = predictEmbeddings(*pldaRhoModel, input);
    auto rho = output->multiArray("rho");
    if (rho == nullptr) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The model's output is read in row-major order whatever its strides and element type, and only
    // as far as it reaches.
    if (rho->count() < n * rhoDimension)
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + std::to_string(rho->count()) +
                                                        " rho values for " + std::to_string(n) + " embeddings of " +
                                                        std::to_string(rhoDimension));
    // For rhoDimension d, row i takes values [i·d, (i+1)·d). The count check above makes sure
    // these exist; any values past n·d are ignored.
    const std::vector<float> values = rho->floatValues();
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        rows[static_cast<std::size_t>(i)].assign(values.begin() + i * rhoDimension,
                                                 values.begin() + (i + 1) * rhoDimension);
    return rows;
}

// If a's length is not rhoDimension, the score is 0.0; otherwise it is the cosine returned by
// cosineOf.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension) return 0.0;
    return cosineOf(a, b);
}

}  // namespace sonaric
