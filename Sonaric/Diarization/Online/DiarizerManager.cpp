/*
 * Runs the windowed online diarizer. performCompleteDiarization checks the window settings, walks
 * the recording in steps of window minus overlap, and hands each piece to processWindow.
 * processWindow zero-pads the piece to a full window, segments it into local speakers, embeds each
 * speaker under an overlap-free mask, matches the embeddings against the long-lived speaker
 * database, and turns runs of active frames into timed turns. The database and the models are the
 * state shared between calls, and both entry points throw notInitialized until initialize has
 * stored models. extractSpeakerEmbedding reuses the embedding stage on a single clip under an
 * all-ones mask.
 */
#include "Sonaric/Diarization/Online/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"
#include "Sonaric/Diarization/Online/PipelineTimings.hpp"

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;

// A frame whose local activities sum to this or more counts as overlapped speech and is masked out
// of every speaker's embedding.
constexpr float overlapSum = 2.0f;
// Frame activity a speaker needs to count as speaking on its own; the lower overlap bar below
// applies only while another speaker is above this one.
constexpr float activityThreshold = 0.3f;
constexpr float overlapActivityThreshold = 0.15f;
// Embedding norm that maps to full quality: quality is the norm divided by 10, capped at 1.
constexpr float qualityNormScale = 10.0f;
// Scales the configured base threshold for the speaker database: the default 0.7 gives 0.84 and
// 0.56.
constexpr float speakerThresholdFactor = 1.2f;
constexpr float embeddingThresholdFactor = 0.8f;
constexpr float clipActivityThreshold = 10.0f;
// validateAudio measures duration as if the audio were at 16 kHz, whatever its real rate.
constexpr double validationSampleRate = 16000;
constexpr float minimumAudioSeconds = 1.0f;
constexpr float minimumLevel = 0.01f;
constexpr float minimumEmbeddingMagnitude = 0.1f;
// A declared frame count beyond this is not a segmentation model's.
constexpr std::int64_t maximumDeclaredFrames = std::int64_t{1} << 24;

// Whole seconds (halves away from zero) times the rate; nothing when the product is not a usable
// sample count.
std::optional<std::int64_t> samplesOf(float seconds, std::int64_t sampleRate) {
    // Example: 10.4 s at 16000 Hz rounds to 10 s and gives 160000, while 10.5 s rounds to 11 s.
    // The product is formed in double, so a large rate cannot overflow before the bound check.
    const double samples = std::round(static_cast<double>(seconds)) * static_cast<double>(sampleRate);
    // Negative results inside the bound pass here; the caller rejects a window below one sample.
    if (!std::isfinite(samples) || std::abs(samples) > static_cast<double>(DiarizerManager::maximumWindowSamples))
        return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

float euclideanNorm(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) sum += v * v;
    return std::sqrt(sum);
}

}  // namespace

struct DiarizerManager::WindowOutcome {
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0;
    double embeddingSeconds = 0;
    double clusteringSeconds = 0;
};

// The speaker database is built once here and outlives later initialize and cleanup calls.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(config.clusteringThreshold * speakerThresholdFactor,
                      config.clusteringThreshold * embeddingThresholdFactor, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor is built before the models are stored, so a throwing constructor leaves the
    // previous models in place.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    // After this, both diarization entry points throw notInitialized until initialize runs again.
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    // 8000 samples give 0.5 s and the too-short issue, whatever the real rate.
    result.durationSeconds = static_cast<float>(static_cast<double>(samples.size()) / validationSampleRate);
    if (result.durationSeconds < minimumAudioSeconds) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    double sumOfSquares = 0;
    for (float v : samples) sumOfSquares += static_cast<double>(v) * v;
    const double level = samples.empty() ? 0.0 : std::sqrt(sumOfSquares / static_cast<double>(samples.size()));
    // Root mean square level; the negated comparison also flags a NaN level, such as one caused by
    // a NaN sample.
    if (!(level >= minimumLevel)) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sum = 0;
    for (float v : embedding) {
        // A non-finite value rejects at once instead of feeding a NaN or infinite norm.
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    return std::sqrt(sum) > minimumEmbeddingMagnitude;
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    // Non-finite samples raise invalidAudioData rather than the message-based error.
    requireFiniteSamples(samples, "Speaker audio", [](const std::string&) { return DiarizerError::invalidAudioData(); });
    const auto cannotTell = [] {
        return DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    };
    if (!models_->segmentationModel) throw cannotTell();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName();
    const auto found = outputs.find("segments");
    if (found == outputs.end() || !found->second.multiArrayConstraint ||
        found->second.multiArrayConstraint->shape.size() < 2)
        throw cannotTell();
    // Dimension 1 of the declared shape is taken as the frame count; a negative value or one above
    // 2^24 is rejected.
    const std::int64_t frames = found->second.multiArrayConstraint->shape[1];
    if (frames < 0 || frames > maximumDeclaredFrames) throw cannotTell();
    // One mask covering every frame, so the whole clip is embedded as one speaker.
    const std::vector<std::vector<float>> masks = {std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, masks, clipActivityThreshold);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    // The single mask asks for one embedding, and only the first one returned is used.
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    const auto windowSamples = samplesOf(config_.chunkDuration, sampleRate);
    const auto overlapSamples = samplesOf(config_.chunkOverlap, sampleRate);
    // A window must hold at least one sample, while an overlap of 0 is allowed.
    if (!windowSamples || !overlapSamples || *windowSamples < 1)
        throw DiarizerError::processingFailed("Window settings give no usable window");
    // Example: 10 s windows with 2 s overlap at 16 kHz give 160000 - 32000 = 128000 samples per
    // step.
    const std::int64_t step = *windowSamples - *overlapSamples;
    // Without a forward step the first window would be diarized for ever.
    if (step == 0) throw DiarizerError::processingFailed("Window overlap equals the window length");

    std::vector<float> buffer(static_cast<std::size_t>(*windowSamples), 0.0f);
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    if (step > 0) {
        for (std::int64_t start = 0; start < total; start += step) {
            // The last window may be short; processWindow pads it with zeros to the full window
            // length.
            const std::int64_t length = std::min(*windowSamples, total - start);
            // Turn times are absolute (atTime plus the window's start in seconds), so successive
            // calls can continue one timeline.
            const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
            auto outcome =
                processWindow(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                              *windowSamples, buffer, offset);
            segments.insert(segments.end(), std::make_move_iterator(outcome.segments.begin()),
                            std::make_move_iterator(outcome.segments.end()));
            segmentationSeconds += outcome.segmentationSeconds;
            embeddingSeconds += outcome.embeddingSeconds;
            clusteringSeconds += outcome.clusteringSeconds;
            if (progressHandler)
                progressHandler(static_cast<double>(std::min(start + step, total)) / static_cast<double>(total));
            // Example: with 250000 samples and a step of 160000, the window at 160000 leaves 90000
            // <= 160000, so the loop ends without computing 320000.
            if (total - start <= step) break;  // the next start would reach the end (and must not overflow)
        }
    }
    // Also reached for an empty recording, which gets no window and no turns.
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    // Turns are in window order and sorted by start only within each window, so with overlapping
    // windows a later window can repeat earlier times.
    result.segments = std::move(segments);
    const double postProcessingSeconds = platform::secondsSince(postStart);
    // The speaker database export and the timings are filled only in debug mode; otherwise both
    // stay empty.
    if (config_.debugMode) {
        std::unordered_map<std::string, std::vector<float>> database;
        for (const auto& [key, speaker] : speakerManager_.getAllSpeakers())
            database[speaker.id()] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

DiarizerManager::WindowOutcome DiarizerManager::processWindow(std::span<const float> window, std::int64_t windowSamples,
                                                              std::vector<float>& buffer, double offset) {
    WindowOutcome outcome;
    const auto segmentationStart = Clock::now();
    // The buffer is reallocated only when its size differs, so the caller's buffer is reused
    // across windows.
    if (static_cast<std::int64_t>(buffer.size()) != windowSamples)
        buffer.assign(static_cast<std::size_t>(windowSamples), 0.0f);
    // Zeroing first leaves the tail of a short final window silent.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(window.begin(), std::min<std::size_t>(window.size(), buffer.size()), buffer.begin());
    // The whole padded window goes to segmentation, in chunks of 160000 samples.
    auto segmentation = segmentationProcessor_.getSegments(buffer, *models_->segmentationModel, segmentationChunkSize);
    outcome.segmentationSeconds = platform::secondsSince(segmentationStart);

    const auto embeddingStart = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    // Only the first segmentation chunk is read: frames by local speakers of soft activity.
    const auto& activity = segmentation.segments.front();
    const std::size_t frames = activity.size();
    // The speaker count comes from frame 0; with no frames there are no speakers and no turns.
    const std::size_t speakers = frames > 0 ? activity.front().size() : 0;
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (float v : activity[f]) sum += v;
        // Example: activities 0.9, 0.8 and 0.4 sum to 2.1, so the frame stays 0 for all; 0.9, 0.6
        // and 0.1 sum to 1.6, so each speaker keeps its soft value.
        if (sum < overlapSum)
            for (std::size_t s = 0; s < speakers; ++s) masks[s][f] = activity[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    outcome.embeddingSeconds = platform::secondsSince(embeddingStart);
    // ids and turns index embeddings by local speaker, so any other count is an error.
    if (embeddings.size() != speakers)
        throw DiarizerError::processingFailed("Embedding stage returned a wrong number of embeddings");

    const auto clusteringStart = Clock::now();
    std::vector<float> activities(speakers, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t s = 0; s < speakers; ++s) activities[s] += activity[f][s];
    std::vector<std::string> ids(speakers);
    for (std::size_t s = 0; s < speakers; ++s) {
        // Speakers at or below the frame minimum, or with an empty, non-finite or near-zero
        // embedding, get no id, and their turns are dropped below.
        if (activities[s] > config_.minActiveFramesCount && validateEmbedding(embeddings[s])) {
            const auto speaker =
                speakerManager_.assignSpeaker(embeddings[s], activities[s] * static_cast<float>(frameStepSeconds));
            // The database may return no speaker, and the id then stays empty.
            if (speaker) ids[s] = speaker->id();
        }
    }
    outcome.clusteringSeconds = platform::secondsSince(clusteringStart);

    // Example: offset 20 s and frame 100 give 21.6875 s.
    const auto frameTime = [&](std::size_t frame) { return offset + frameStepSeconds * static_cast<double>(frame); };
    for (std::size_t s = 0; s < speakers; ++s) {
        // Low-activity speakers are skipped before their frames are scanned.
        if (activities[s] < config_.minActiveFramesCount) continue;
        const auto isActive = [&](std::size_t f) {
            const float value = activity[f][s];
            // Example: a value of 0.2 alone is inactive, but 0.2 while another speaker is at 0.5
            // counts as active.
            if (value > activityThreshold) return true;
            for (std::size_t k = 0; k < speakers; ++k)
                if (k != s && activity[f][k] > activityThreshold) return value > overlapActivityThreshold;
            return false;
        };
        // A norm of 8 gives quality 0.8; any norm of 10 or more gives 1.
        const float quality = std::min(euclideanNorm(embeddings[s]) / qualityNormScale, 1.0f);
        for (std::size_t f = 0; f < frames;) {
            if (!isActive(f)) {
                ++f;
                continue;
            }
            // A run is a maximal stretch of active frames; f stops on the first inactive frame,
            // which becomes the turn's exclusive end.
            const std::size_t begin = f;
            while (f < frames && isActive(f)) ++f;
            const double start = frameTime(begin);
            const double end = frameTime(f);
            // Example: a 50-frame run lasts 0.84375 s and is dropped under the default 1 s
            // minimum; f already points past the run, so the scan just continues.
            if (ids[s].empty() || static_cast<float>(end - start) < config_.minSpeechDuration) continue;
            // Confidence is the speaker's total activity divided by the run's frame count, times
            // the quality factor.
            outcome.segments.emplace_back(ids[s], embeddings[s], static_cast<float>(start), static_cast<float>(end),
                                          activities[s] / static_cast<float>(f - begin) * quality);
        }
    }
    // Stable, so turns with equal starts keep their speaker order.
    std::stable_sort(outcome.segments.begin(), outcome.segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds() < b.startTimeSeconds(); });
    return outcome;
}

}  // namespace sonaric
