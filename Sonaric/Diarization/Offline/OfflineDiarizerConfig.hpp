#pragma once
// Every tunable of the offline diarizer: windowing and speech thresholds, embedding batching,
// clustering thresholds and speaker-count bounds, VBx limits, post-processing of turns, the zero-vote
// repair and the embedding export. A plain value; each stage reads its own part, and validate()
// checks the whole before every run.

#include <cstdint>
#include <optional>
#include <string>

namespace sonaric {

// Whether the embedding stage may reuse an embedding for a mask close enough to an earlier one.
struct EmbeddingSkipStrategy {
    enum class Kind { maskSimilarity, none };

    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {Kind::none, 0.0f}; }

    Kind kind = Kind::none;
    float threshold = 0.0f;  // meaningful for maskSimilarity only

    friend bool operator==(const EmbeddingSkipStrategy& a, const EmbeddingSkipStrategy& b) noexcept {
        return a.kind == b.kind && (a.kind == Kind::none || a.threshold == b.threshold);
    }
};

struct OfflineDiarizerConfig {
    // Windowing of the recording (durations in seconds).
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;   // floor of the shortest turn kept
        double minDurationOff = 0.0;  // floor of the gap across which turns merge
        double stepRatio = 0.2;       // window step as a fraction of the window
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;  // only validated
        static Segmentation community() { return {}; }
        friend bool operator==(const Segmentation&, const Segmentation&) = default;
    };

    struct Embedding {
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
        static Embedding community() { return {}; }
        friend bool operator==(const Embedding&, const Embedding&) = default;
    };

    struct Clustering {
        double threshold = 0.6;  // distance cut-off of the agglomerative warm start
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        bool constrainedAssignment = true;
        static Clustering community() { return {}; }
        friend bool operator==(const Clustering&, const Clustering&) = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 1e-4;
        static VBx community() { return {}; }
        friend bool operator==(const VBx&, const VBx&) = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;
        static PostProcessing community() { return {}; }
        friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;
        static ZeroVoteReembed disabled() { return {}; }
        friend bool operator==(const ZeroVoteReembed&, const ZeroVoteReembed&) = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;
        static Export none() { return {}; }
        friend bool operator==(const Export&, const Export&) = default;
    };

    // The arguments of the flat constructor, one per flat property (community values by default).
    struct Flat {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        std::int64_t sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        std::int64_t embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none();
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = true;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        std::int64_t maxVBxIterations = 20;
        double convergenceTolerance = 1e-4;
        std::optional<std::string> embeddingExportPath;
    };

    Segmentation segmentation = Segmentation::community();
    Embedding embedding = Embedding::community();
    Clustering clustering = Clustering::community();
    VBx vbx = VBx::community();
    PostProcessing postProcessing = PostProcessing::community();
    ZeroVoteReembed zeroVoteReembed = ZeroVoteReembed::disabled();
    Export exportSettings = Export::none();  // `export` is a C++ keyword
    bool exposeChunkEmbeddings = false;
    // Whether the segmentation and embedding stages also write their timing summary of each run to
    // standard error, as one "[Profiling] " line each. Off by default: a host's standard error (a
    // service's log) stays free of them; the summaries are logged at debug level either way.
    bool debugMode = false;

    // The record of the seven named presets, without chunk embeddings.
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // Fills the nested fields the flat properties name; speaker counts absent, constrained assignment
    // on, zero-vote repair disabled, no chunk embeddings, no profiling lines.
    static OfflineDiarizerConfig fromFlat(const Flat& flat);

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) for the first rule
    // that fails; changes nothing.
    void validate() const;

    // A copy with the given bounds and no exact count; nothing is checked.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    // A copy with the exact count and no bounds; nothing is checked.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Samples in one window: windowDurationSeconds * sampleRate, truncated toward zero.
    std::int64_t samplesPerWindow() const noexcept;
    // Samples between window starts: stepRatio * samplesPerWindow(), truncated, at least 1.
    std::int64_t samplesPerStep() const noexcept;

    // Flat views of single nested fields.
    double clusteringThreshold() const noexcept { return clustering.threshold; }
    void setClusteringThreshold(double value) noexcept { clustering.threshold = value; }
    double Fa() const noexcept { return clustering.warmStartFa; }
    void setFa(double value) noexcept { clustering.warmStartFa = value; }
    double Fb() const noexcept { return clustering.warmStartFb; }
    void setFb(double value) noexcept { clustering.warmStartFb = value; }
    double windowDuration() const noexcept { return segmentation.windowDurationSeconds; }
    void setWindowDuration(double value) noexcept { segmentation.windowDurationSeconds = value; }
    std::int64_t sampleRate() const noexcept { return segmentation.sampleRate; }
    void setSampleRate(std::int64_t value) noexcept { segmentation.sampleRate = value; }
    double segmentationStepRatio() const noexcept { return segmentation.stepRatio; }
    void setSegmentationStepRatio(double value) noexcept { segmentation.stepRatio = value; }
    double segmentationMinDurationOn() const noexcept { return segmentation.minDurationOn; }
    void setSegmentationMinDurationOn(double value) noexcept { segmentation.minDurationOn = value; }
    double segmentationMinDurationOff() const noexcept { return segmentation.minDurationOff; }
    void setSegmentationMinDurationOff(double value) noexcept { segmentation.minDurationOff = value; }
    float speechOnsetThreshold() const noexcept { return segmentation.speechOnsetThreshold; }
    void setSpeechOnsetThreshold(float value) noexcept { segmentation.speechOnsetThreshold = value; }
    float speechOffsetThreshold() const noexcept { return segmentation.speechOffsetThreshold; }
    void setSpeechOffsetThreshold(float value) noexcept { segmentation.speechOffsetThreshold = value; }
    std::int64_t embeddingBatchSize() const noexcept { return embedding.batchSize; }
    void setEmbeddingBatchSize(std::int64_t value) noexcept { embedding.batchSize = value; }
    bool embeddingExcludeOverlap() const noexcept { return embedding.excludeOverlap; }
    void setEmbeddingExcludeOverlap(bool value) noexcept { embedding.excludeOverlap = value; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const noexcept { return embedding.skipStrategy; }
    void setEmbeddingSkipStrategy(EmbeddingSkipStrategy value) noexcept { embedding.skipStrategy = value; }
    double minSegmentDuration() const noexcept { return embedding.minSegmentDurationSeconds; }
    void setMinSegmentDuration(double value) noexcept { embedding.minSegmentDurationSeconds = value; }
    std::int64_t maxVBxIterations() const noexcept { return vbx.maxIterations; }
    void setMaxVBxIterations(std::int64_t value) noexcept { vbx.maxIterations = value; }
    double convergenceTolerance() const noexcept { return vbx.convergenceTolerance; }
    void setConvergenceTolerance(double value) noexcept { vbx.convergenceTolerance = value; }
    double minGapDuration() const noexcept { return postProcessing.minGapDurationSeconds; }
    void setMinGapDuration(double value) noexcept { postProcessing.minGapDurationSeconds = value; }
    bool exclusiveSegments() const noexcept { return postProcessing.exclusiveSegments; }
    void setExclusiveSegments(bool value) noexcept { postProcessing.exclusiveSegments = value; }
    const std::optional<std::string>& embeddingExportPath() const noexcept { return exportSettings.embeddingsPath; }
    void setEmbeddingExportPath(std::optional<std::string> value) { exportSettings.embeddingsPath = std::move(value); }

    friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;
};

}  // namespace sonaric
