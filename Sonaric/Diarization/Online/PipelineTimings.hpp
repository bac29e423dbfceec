#pragma once
// Stage durations of one diarization run, in seconds, with the two totals derived at construction.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace sonaric {

class PipelineTimings {
public:
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds) noexcept;

    double modelCompilationSeconds() const noexcept { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const noexcept { return audioLoadingSeconds_; }
    double segmentationSeconds() const noexcept { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const noexcept { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const noexcept { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const noexcept { return postProcessingSeconds_; }
    // segmentation + embedding extraction + speaker clustering.
    double totalInferenceSeconds() const noexcept { return totalInferenceSeconds_; }
    // The six stages added in stage order.
    double totalProcessingSeconds() const noexcept { return totalProcessingSeconds_; }

    // Each stage's share of the total in percent; empty unless the total is above zero.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the most seconds, the earlier stage on ties ("Model Compilation" when all are 0).
    std::string bottleneckStage() const;

    // A keyed record of all eight fields in field order. Decoding needs every key with a number and
    // keeps the stored totals as they are; a missing key or a non-number throws PlatformError
    // (Cocoa domain, coder value-not-found or read-corrupt).
    nlohmann::ordered_json toJson() const;
    static PipelineTimings fromJson(const nlohmann::json& json);

    friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;

private:
    PipelineTimings() = default;

    double modelCompilationSeconds_ = 0;
    double audioLoadingSeconds_ = 0;
    double segmentationSeconds_ = 0;
    double embeddingExtractionSeconds_ = 0;
    double speakerClusteringSeconds_ = 0;
    double postProcessingSeconds_ = 0;
    double totalInferenceSeconds_ = 0;
    double totalProcessingSeconds_ = 0;
};

}  // namespace sonaric
