/*
 * Runs the offline diarization pipeline around one configuration and one set of loaded models.
 * prepareModels loads the models, purging the cached repository and retrying once when a purge can
 * help, and install then runs each model once on silent input. process is prepare followed by
 * cluster. prepare validates the configuration, loads the models if none are present, and runs
 * segmentation and embedding extraction as two concurrent tasks joined by a chunk stream. cluster
 * filters non-finite embeddings, seeds VBx with AHC labels, applies speaker-count bounds, derives
 * centroids, assigns every embedding, and hands the chunk-by-speaker table to
 * OfflineReconstruction. models_ is shared by both phases, and cluster throws modelNotLoaded while
 * it is empty.
 */
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarization/Offline/AHCClustering.hpp"
#include "Sonaric/Diarization/Offline/EmbeddingExport.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineEmbeddingExtractor.hpp"
#include "Sonaric/Diarization/Offline/OfflineReconstruction.hpp"
#include "Sonaric/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "Sonaric/Diarization/Offline/PLDATransform.hpp"
#include "Sonaric/Diarization/Offline/SpeakerCountConstraints.hpp"
#include "Sonaric/Diarization/Offline/VBxClustering.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::NumberText::description;
using platform::NumberText::fixed;

// Name of the folder under the models base directory that a purge deletes.
constexpr const char* repositoryFolder = "speaker-diarization";
// Logged by initialize whenever the operating system's major version is 14.
constexpr const char* bnnsWarning =
    "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
    "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; "
    "serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is unverified. "
    "Fixed in macOS 15. See https://github.com/kestrow/sonaric/issues/412";

std::string describe(const std::exception_ptr& error) {
    return platform::localizedDescription(error);
}

// Failures after which deleting the cache cannot help: the next load could not fetch anything, and
// the installed models would be lost.
bool keepsCache(const std::exception_ptr& error) {
    // Any one of the three conditions keeps the cache. Offline mode, cancellation and retryable
    // network errors all make the first load's failure rethrow without a purge.
    return ModelHub::offlineMode() || RetryPolicy::isCancellation(error) || RetryPolicy::isRetryable(error);
}

// Divides by the Euclidean norm, so {3, 4} becomes {0.6, 0.8}. A zero or NaN sum of squares fails
// the test and leaves the vector unchanged, so a zero vector later scores 0 against everything.
void scaleToUnitLength(std::vector<double>& vector) {
    double squared = 0;
    for (double v : vector) squared += v * v;
    if (!(squared > 0)) return;
    const double norm = std::sqrt(squared);
    for (double& v : vector) v /= norm;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Replaces any earlier models. It does not prewarm; install adds that step.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    if (platform::ProcessInfo::operatingSystemVersion().majorVersion == 14) logger_.warning(bnnsWarning);
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
    initialize(std::move(models));
    // Prewarm failures are logged at debug level inside prewarm, so install reports only what
    // initialize throws.
    prewarm(*models_);
}

void OfflineDiarizerManager::removeCachedDiarizerRepository(const fs::path& baseDirectory) {
    const fs::path folder = baseDirectory / repositoryFolder;
    std::error_code error;
    // symlink_status makes a dangling symlink count as present, so it is removed too. The
    // error_code overload turns a status failure into "absent" instead of an exception.
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    platform::FileManager::removeItem(folder);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    // Without a forced reload, an existing model set is kept as is.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // The base is made absolute and normalized so that the purge and both loads use the same
    // folder.
    const fs::path base =
        fs::absolute(directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
    // A failed purge here is only logged; the load below still runs.
    if (forceRedownload) {
        try {
            removeCachedDiarizerRepository(base);
        } catch (...) {
            logger_.warning("Failed to purge diarizer cache during forced reload: " +
                            describe(std::current_exception()));
        }
    }
    try {
        install(OfflineDiarizerModels::load(base, configuration));
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        const auto firstError = std::current_exception();
        logger_.error("Initial offline diarizer model load failed: " + describe(firstError));
        // throw; rethrows the original exception of the first load. Only other failures fall
        // through to the purge and the second attempt.
        if (keepsCache(firstError)) {
            logger_.info(
                "Keeping the cached diarizer repository: the load was cancelled, offline or hit a "
                "transient network error");
            throw;
        }
    }
    // Reached only after a first load failure that keepsCache rejected.
    logger_.info("Attempting fallback download and compilation");
    try {
        removeCachedDiarizerRepository(base);
    } catch (...) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + describe(std::current_exception()));
    }
    try {
        OfflineDiarizerModels models = OfflineDiarizerModels::load(base, configuration);
        // compilationDuration is read before install moves the models away.
        const double duration = models.compilationDuration;
        install(std::move(models));
        logger_.info("Fallback download + compile completed in " + fixed(duration, 2) + "s at " + base.string());
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " + describe(std::current_exception()));
        throw;
    }
}

void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
    // Clamped to at least one sample so that a zero or negative window still gives a valid 1x1xN
    // input shape.
    const std::int64_t window = std::max<std::int64_t>(1, config_.samplesPerWindow());
    auto started = Clock::now();
    // Each stage runs inside its own try, so a segmentation failure does not stop the embedding
    // prewarm, and neither failure propagates.
    try {
        ANEMemoryOptimizer optimizer;
        auto audio = optimizer.createAlignedArray({1, 1, window}, coreml::MLMultiArrayDataType::Float32);
        ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(audio)}});
        models.segmentationModel->prediction(provider);
        logger_.debug("Segmentation model prewarmed in " + fixed(platform::secondsSince(started), 3) + "s");
    } catch (...) {
        logger_.debug("Segmentation prewarm skipped: " + describe(std::current_exception()));
    }
    started = Clock::now();
    try {
        OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
        // A minimal segmentation: one chunk, one frame, one speaker, log-probability 0 and weight
        // 1, so the extractor has exactly one span to embed.
        SegmentationOutput segmentation;
        segmentation.logProbs = {FrameMatrix(1, 1, 0.0f)};
        segmentation.speakerWeights = {FrameMatrix(1, 1, 1.0f)};
        segmentation.numChunks = 1;
        segmentation.numFrames = 1;
        segmentation.numSpeakers = 1;
        segmentation.chunkOffsets = {0.0};
        // A floor of one millisecond keeps the frame duration positive even when the configured
        // window is zero or negative.
        segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(window), 0.0f), segmentation);
        logger_.debug("Embedding stack prewarmed in " + fixed(platform::secondsSince(started), 3) + "s");
    } catch (...) {
        logger_.debug("Embedding prewarm skipped: " + describe(std::current_exception()));
    }
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const ProgressCallback& progressCallback) {
    return cluster(prepare(audio, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

// Loads the file into a disk-backed source at the configured rate. cleanup runs on both the
// success path and the error path before the result or the exception leaves.
DiarizationResult OfflineDiarizerManager::process(const fs::path& url, const ProgressCallback& progressCallback) {
    auto loaded = AudioSourceFactory().makeDiskBackedSource(url, config_.segmentation.sampleRate);
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(loaded.source));
    try {
        DiarizationResult result = cluster(prepare(source, loaded.loadDuration, progressCallback));
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

PreparedDiarization OfflineDiarizerManager::prepare(const std::vector<float>& audio,
                                                    const ProgressCallback& progressCallback) {
    // In-memory samples need no loading, so the loading time is recorded as 0.
    return prepare(std::make_shared<ArrayAudioSampleSource>(audio), 0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
    // Validation comes first, so an invalid configuration throws before any model load or audio
    // read.
    config_.validate();
    // Models are loaded lazily on first use with the default directory. If none are present
    // afterwards, modelNotLoaded is thrown.
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // A null source is reported as noSpeechDetected rather than as a processing failure.
    if (audioSource == nullptr) throw OfflineDiarizationError::noSpeechDetected();
    const auto start = Clock::now();
    const std::int64_t sampleCount = audioSource->sampleCount();
    const std::int64_t step = config_.samplesPerStep();
    // The number of window starts, ceil(sampleCount / step), used only as the progress
    // denominator. For 160000 samples and a step of 32000, 159999 / 32000 = 4, plus 1 gives 5. An
    // empty or negative count gives 1.
    const std::int64_t totalChunks = sampleCount > 0 ? std::max<std::int64_t>(1, (sampleCount - 1) / step + 1) : 1;

    using ChunkStream = OfflineEmbeddingExtractor::ChunkStream;
    // The stream carries each segmentation chunk to the embedding task as it is produced, so the
    // two tasks run concurrently.
    auto [chunks, producer] = ChunkStream::makeStream();
    // Both tasks capture these by reference. The task group lives in the inner block below, which
    // is left before the function returns.
    const OfflineDiarizerModels& models = *models_;
    const OfflineDiarizerConfig& config = config_;
    const AudioSampleSource& source = *audioSource;

    std::optional<OfflinePreparationWorkerResult::Segmentation> segmentation;
    std::optional<OfflinePreparationWorkerResult::Embeddings> embeddings;
    {
        platform::TaskGroup<OfflinePreparationWorkerResult> group;
        // The producer task reports progress with a 1-based chunk index. Its callback returns
        // whether the stream was terminated, which is passed back to the segmentation processor.
        group.addTask(
            [&models, &config, &source, &progressCallback, totalChunks, producer = producer] {
                const auto started = Clock::now();
                try {
                    OfflineSegmentationProcessor processor;
                    auto output = processor.process(source, *models.segmentationModel, config,
                                                    [&](const SegmentationChunk& chunk) {
                                                        if (progressCallback)
                                                            progressCallback(chunk.chunkIndex + 1, totalChunks);
                                                        return producer.yield(chunk).isTerminated();
                                                    });
                    // Finishing the stream tells the consumer that no more chunks will come.
                    // Without it the embedding task would keep waiting.
                    producer.finish();
                    return OfflinePreparationWorkerResult{OfflinePreparationWorkerResult::Segmentation{
                        std::move(output), platform::secondsSince(started)}};
                } catch (...) {
                    // Finishing with the error lets the consumer end with that failure instead of
                    // blocking on a stream that never closes.
                    producer.finish(std::current_exception());
                    throw;
                }
            },
            platform::TaskPriority::userInitiated);
        group.addTask(
            [&models, &config, &source, chunks = chunks] {
                OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                    PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
                const auto started = Clock::now();
                auto list = extractor.extractEmbeddings(source, chunks);
                return OfflinePreparationWorkerResult{
                    OfflinePreparationWorkerResult::Embeddings{std::move(list), platform::secondsSince(started)}};
            },
            platform::TaskPriority::userInitiated);
        try {
            // Results arrive in completion order and are told apart by their variant type, so
            // either task may finish first.
            while (auto result = group.next()) {
                if (auto* s = std::get_if<OfflinePreparationWorkerResult::Segmentation>(&result->payload))
                    segmentation = std::move(*s);
                else
                    embeddings = std::move(std::get<OfflinePreparationWorkerResult::Embeddings>(result->payload));
            }
        } catch (...) {
            // On the first failure the remaining work is cancelled and the stream is closed with
            // the error so that a blocked consumer wakes up. The remaining tasks are then awaited
            // and their own errors dropped, and the first exception is rethrown.
            const auto error = std::current_exception();
            group.cancelAll();
            producer.finish(error);
            try {
                group.waitForAll();
            } catch (...) {
                // The first failure is the one reported.
            }
            throw;
        }
        // Both results are needed. An empty group that left either one unset is reported as
        // processingFailed.
        if (!segmentation || !embeddings) {
            group.cancelAll();
            throw OfflineDiarizationError::processingFailed(
                "Offline preparation workers ended without complete results");
        }
    }
    logger_.debug("Segmentation completed in " + description(segmentation->seconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->embeddings.size()) + " vectors in " +
                  description(embeddings->seconds) + "s (async)");

    // The audio source is kept in the result so that cluster can embed spans from it again for the
    // zero-vote repair.
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation->output);
    prepared.timedEmbeddings = std::move(embeddings->embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentation->seconds;
    prepared.embeddingExtractionSeconds = embeddings->seconds;
    prepared.prepareWallSeconds = platform::secondsSince(start);
    return prepared;
}

// Returns the ascending indices of embeddings whose values are all finite. An empty vector passes
// all_of and is kept.
std::vector<std::int64_t> OfflineDiarizerManager::finiteEmbeddingIndices(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
            kept.push_back(static_cast<std::int64_t>(i));
    }
    return kept;
}

// Mismatched lengths or empty input give no centroids. The std::map orders centroids by ascending
// label, so centroid k belongs to the k-th smallest label, not to label value k. For example,
// labels {2, 0, 2} on rows a, b, c give centroids [b, (a + c) / 2].
std::vector<std::vector<double>> OfflineDiarizerManager::labelMeanCentroids(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& labels) {
    if (embeddings.size() != labels.size() || embeddings.empty()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    const std::size_t dimension = embeddings.front().size();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [total, count] = sums[labels[i]];
        // The first row fixes the dimension of every sum.
        if (total.empty()) total.assign(dimension, 0.0);
        // Rows of another length add what they share with the first.
        for (std::size_t d = 0; d < dimension && d < embeddings[i].size(); ++d) total[d] += embeddings[i][d];
        ++count;
    }
    std::vector<std::vector<double>> centroids;
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// Centroids are chosen in priority order. First come VBx's own centroids when it adjusted the
// speaker count. Next come gamma-weighted means of clusters whose pi exceeds the activity epsilon.
// Last come plain means over the fallback labels.
std::vector<std::vector<double>> OfflineDiarizerManager::speakerCentroids(
    const std::vector<std::vector<double>>& embeddings, const VBxOutput& vbx,
    const std::vector<std::int64_t>& fallbackLabels) {
    if (embeddings.empty()) return {};
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        const std::size_t dimension = embeddings.front().size();
        // Only rows present in both embeddings and gamma contribute.
        const std::size_t rows = std::min(embeddings.size(), vbx.gamma.size());
        std::vector<std::vector<double>> centroids;
        for (std::size_t s = 0; s < vbx.pi.size(); ++s) {
            if (!(vbx.pi[s] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> centroid(dimension, 0.0);
            double weight = 0;
            for (std::size_t j = 0; j < rows; ++j) {
                if (s >= vbx.gamma[j].size()) continue;
                const double g = vbx.gamma[j][s];
                if (!(g > 0)) continue;
                for (std::size_t d = 0; d < dimension && d < embeddings[j].size(); ++d)
                    centroid[d] += g * embeddings[j][d];
                weight += g;
            }
            // An active cluster with no positive responsibility keeps an all-zero centroid, which
            // later scores 0 against every embedding.
            if (weight > 0)
                for (double& v : centroid) v /= weight;
            centroids.push_back(std::move(centroid));
        }
        if (!centroids.empty()) return centroids;
    }
    return labelMeanCentroids(embeddings, fallbackLabels);
}

std::vector<std::vector<double>> OfflineDiarizerManager::meanCentroid(
    const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) return {};
    // Giving every row label 0 yields exactly one centroid, the mean of all rows.
    return labelMeanCentroids(embeddings, std::vector<std::int64_t>(embeddings.size(), 0));
}

// Produces one row per embedding and one column per centroid, holding cosines in [-1, 1].
// Centroids are normalized once up front. Any pair with different lengths, or an empty embedding,
// keeps a score of 0.
std::vector<std::vector<double>> OfflineDiarizerManager::cosineScores(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::vector<double>>& centroids) {
    std::vector<std::vector<double>> units = centroids;
    for (auto& c : units) scaleToUnitLength(c);
    std::vector<std::vector<double>> scores(embeddings.size(), std::vector<double>(centroids.size(), 0.0));
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        std::vector<double> e = embeddings[i];
        if (e.empty()) continue;
        scaleToUnitLength(e);
        for (std::size_t k = 0; k < units.size(); ++k) {
            if (units[k].size() != e.size()) continue;
            double dot = 0;
            for (std::size_t d = 0; d < e.size(); ++d) dot += e[d] * units[k][d];
            scores[i][k] = dot;
        }
    }
    return scores;
}

// No centroids puts every embedding on centroid 0. The strict comparison keeps the lowest index on
// ties, and a row whose scores are all NaN stays at 0.
std::vector<std::int64_t> OfflineDiarizerManager::nearestCentroidAssignments(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::vector<double>>& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<std::int64_t>(embeddings.size(), 0);
    const auto scores = cosineScores(embeddings, centroids);
    std::vector<std::int64_t> assignments(embeddings.size(), 0);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < scores[i].size(); ++k)
            if (scores[i][k] > best) {
                best = scores[i][k];
                assignments[i] = static_cast<std::int64_t>(k);
            }
    }
    return assignments;
}

// Builds a table indexed by chunk and then by local speaker, holding global centroid indices.
// Slots with no in-range embedding or assignment keep the sentinel -2. When two embeddings hit the
// same slot, the later one wins.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::chunkSpeakerAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t centroidCount) {
    const std::int64_t chunks = std::max<std::int64_t>(0, segmentation.numChunks);
    const std::int64_t speakers = std::max<std::int64_t>(0, segmentation.numSpeakers);
    std::vector<std::vector<std::int64_t>> table(static_cast<std::size_t>(chunks),
                                                 std::vector<std::int64_t>(static_cast<std::size_t>(speakers), -2));
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        if (e.chunkIndex < 0 || e.chunkIndex >= chunks || e.speakerIndex < 0 || e.speakerIndex >= speakers) continue;
        if (assignments[i] < 0 || assignments[i] >= centroidCount) continue;
        table[static_cast<std::size_t>(e.chunkIndex)][static_cast<std::size_t>(e.speakerIndex)] = assignments[i];
    }
    return table;
}

// Labels are 1-based strings, so assignment 0 becomes "S1". Unequal lengths yield an empty list
// and a warning instead of a misaligned pairing.
std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments) const {
    if (timedEmbeddings.size() != assignments.size()) {
        logger_.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                        ") != assignments.count (" + std::to_string(assignments.size()) +
                        "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> result;
    result.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        result.push_back(ChunkEmbedding{"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex,
                                        e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return result;
}

// Does not alter the models or the configuration. Zero embeddings throw noSpeechDetected.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto start = Clock::now();
    const OfflineDiarizerModels& models = *models_;
    PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    const std::size_t n = timed.size();
    if (n == 0) throw OfflineDiarizationError::noSpeechDetected();

    // E (256-d as double), R (rho128) and C (chunk index) cover every embedding, including
    // non-finite ones, because the final assignment runs over all of them.
    std::vector<std::vector<double>> E(n), R(n);
    std::vector<std::int64_t> C(n);
    for (std::size_t i = 0; i < n; ++i) {
        E[i].assign(timed[i].embedding256.begin(), timed[i].embedding256.end());
        R[i] = timed[i].rho128;
        C[i] = timed[i].chunkIndex;
    }
    const auto clusteringStart = Clock::now();
    std::vector<std::int64_t> kept = finiteEmbeddingIndices(timed);
    // If every embedding has a non-finite value, all of them are used rather than clustering
    // nothing.
    if (kept.empty()) {
        kept.resize(n);
        for (std::size_t i = 0; i < n; ++i) kept[i] = static_cast<std::int64_t>(i);
    }
    std::vector<std::vector<double>> keptE, keptR;
    keptE.reserve(kept.size());
    keptR.reserve(kept.size());
    for (auto index : kept) {
        keptE.push_back(E[static_cast<std::size_t>(index)]);
        keptR.push_back(R[static_cast<std::size_t>(index)]);
    }
    logger_.debug("Clustering will use " + std::to_string(kept.size()) + "/" + std::to_string(n) +
                  " embeddings (NaN filtered)");

    // AHC needs at least two rows. A single row gets the lone label {0}.
    std::vector<std::int64_t> warmStart =
        keptE.size() >= 2 ? AHCClustering{}.cluster(keptE, config_.clustering.threshold) : std::vector<std::int64_t>{0};
    const auto& clustering = config_.clustering;
    std::optional<SpeakerCountConstraints> constraints;
    // Constraints are resolved only when some count is set, and they are resolved against the
    // number of kept embeddings.
    if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers)
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(kept.size()), clustering.numSpeakers,
                                                       clustering.minSpeakers, clustering.maxSpeakers);
    VBxClustering vbxClustering{config_, transform.phiParameters()};
    // Speaker-count bounds are applied after VBx using the kept 256-d embeddings, and the result
    // may be marked as adjusted.
    const VBxOutput vbx =
        VBxClustering::enforceSpeakerCountBounds(vbxClustering.cluster(keptR, warmStart), keptE, constraints);

    // The AHC warm-start labels serve as the fallback labels. If no centroid results, the mean of
    // all embeddings gives a single speaker.
    std::vector<std::vector<double>> centroids = speakerCentroids(keptE, vbx, warmStart);
    if (centroids.empty()) centroids = meanCentroid(E);

    std::vector<std::int64_t> assignments;
    // Within-chunk assignment needs at least two centroids and an unadjusted VBx result. Otherwise
    // each embedding simply takes its nearest centroid.
    if (clustering.constrainedAssignment && !vbx.wasAdjusted && centroids.size() >= 2)
        assignments = assignWithinChunks(cosineScores(E, centroids), C);
    else
        assignments = nearestCentroidAssignments(E, centroids);

    const auto table =
        chunkSpeakerAssignments(prepared.segmentation, timed, assignments, static_cast<std::int64_t>(centroids.size()));
    const double clusteringSeconds = platform::secondsSince(clusteringStart);
    // The histogram is keyed by centroid index, for example "[0: 12, 1: 7]", and it only feeds the
    // debug log.
    if (!assignments.empty()) {
        std::map<std::int64_t, std::int64_t> histogram;
        for (auto a : assignments) ++histogram[a];
        std::string text = "[";
        for (const auto& [value, count] : histogram) {
            if (text.size() > 1) text += ", ";
            text += std::to_string(value) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + description(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: " + text + "])");
    } else {
        logger_.debug("Clustering completed in " + description(clusteringSeconds) + "s with no assignments");
    }

    OfflineReconstruction::Reembed reembed;
    std::shared_ptr<OfflineEmbeddingExtractor> extractor;
    // The repair needs centroids, the setting enabled and a kept audio source. The callback holds
    // shared ownership of the extractor and the source, and any embedding failure becomes nullopt
    // instead of an exception.
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && prepared.audioSource != nullptr) {
        extractor =
            std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel, transform, config_);
        reembed = [extractor, source = prepared.audioSource](double from,
                                                             double to) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, from, to);
            } catch (...) {
                return std::nullopt;
            }
        };
    }
    OfflineReconstruction reconstruction{config_};
    auto segments = reconstruction.buildSegments(prepared.segmentation, table, centroids, reembed);
    auto speakerDatabase = OfflineReconstruction::averageEmbeddings(segments);

    // Export uses every embedding with its assignment, not only the finite ones.
    if (config_.exportSettings.embeddingsPath)
        exportEmbeddings(timed, assignments, *config_.exportSettings.embeddingsPath, logger_);

    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config_.exposeChunkEmbeddings) chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments);

    const double totalClusterSeconds = platform::secondsSince(start);
    // Post-processing is the wall time not charged to any named stage. For example, 5.0 + 2.0 -
    // 3.0 - 1.5 - 0.8 = 1.7 s. The concurrent stages can make the remainder negative, and a
    // negative or NaN result is recorded as 0.
    double postProcessing = prepared.prepareWallSeconds + totalClusterSeconds - prepared.segmentationSeconds -
                            prepared.embeddingExtractionSeconds - clusteringSeconds;
    if (!(postProcessing > 0)) postProcessing = 0;
    DiarizationResult result;
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    result.chunkEmbeddings = std::move(chunkEmbeddings);
    result.timings =
        PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                        prepared.embeddingExtractionSeconds, clusteringSeconds, postProcessing);
    return result;
}

}  // namespace sonaric
