/*
 * Holds one run's six stage durations and two totals computed from them. It reports each stage's
 * share and the largest stage, and converts to and from a keyed JSON record. The stages helper
 * fixes the names and the order that both reports use.
 */
#include "Sonaric/Diarization/Online/PipelineTimings.hpp"

#include <array>
#include <utility>

#include "Sonaric/Diarization/Online/DecodingSupport.hpp"

namespace sonaric {

// Both totals are fixed here from the arguments; fromJson bypasses this constructor and so keeps
// whatever totals were stored.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds) noexcept
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

using Stage = std::pair<const char*, double>;

// The order here decides ties in bottleneckStage, and the names become the keys of
// stagePercentages.
std::array<Stage, 6> stages(const PipelineTimings& t) {
    return {{{"Model Compilation", t.modelCompilationSeconds()},
             {"Audio Loading", t.audioLoadingSeconds()},
             {"Segmentation", t.segmentationSeconds()},
             {"Embedding Extraction", t.embeddingExtractionSeconds()},
             {"Speaker Clustering", t.speakerClusteringSeconds()},
             {"Post Processing", t.postProcessingSeconds()}}};
}

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The test is negated so that a zero, negative or NaN total gives an empty map instead of
    // being divided by.
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    // Example: segmentation of 2.5 in a 10 second total gives 25. The map orders its keys by name,
    // not by stage.
    for (const auto& [name, seconds] : stages(*this)) percentages[name] = seconds / totalProcessingSeconds_ * 100.0;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    const Stage* best = &all[0];
    for (std::size_t i = 1; i < all.size(); ++i)
        if (all[i].second > best->second) best = &all[i];
    return best->first;
}

nlohmann::ordered_json PipelineTimings::toJson() const {
    // ordered_json keeps insertion order, so the keys come out in field order.
    nlohmann::ordered_json json;
    json["modelCompilationSeconds"] = modelCompilationSeconds_;
    json["audioLoadingSeconds"] = audioLoadingSeconds_;
    json["segmentationSeconds"] = segmentationSeconds_;
    json["embeddingExtractionSeconds"] = embeddingExtractionSeconds_;
    json["speakerClusteringSeconds"] = speakerClusteringSeconds_;
    json["postProcessingSeconds"] = postProcessingSeconds_;
    json["totalInferenceSeconds"] = totalInferenceSeconds_;
    json["totalProcessingSeconds"] = totalProcessingSeconds_;
    return json;
}

PipelineTimings PipelineTimings::fromJson(const nlohmann::json& json) {
    using decoding::requireDouble;
    // Uses the private default constructor so that each field, the totals included, is set
    // straight from the record. Reading stops at the first key that fails.
    PipelineTimings timings;
    timings.modelCompilationSeconds_ = requireDouble(json, "modelCompilationSeconds");
    timings.audioLoadingSeconds_ = requireDouble(json, "audioLoadingSeconds");
    timings.segmentationSeconds_ = requireDouble(json, "segmentationSeconds");
    timings.embeddingExtractionSeconds_ = requireDouble(json, "embeddingExtractionSeconds");
    timings.speakerClusteringSeconds_ = requireDouble(json, "speakerClusteringSeconds");
    timings.postProcessingSeconds_ = requireDouble(json, "postProcessingSeconds");
    timings.totalInferenceSeconds_ = requireDouble(json, "totalInferenceSeconds");
    timings.totalProcessingSeconds_ = requireDouble(json, "totalProcessingSeconds");
    return timings;
}

}  // namespace sonaric
