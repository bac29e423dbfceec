/*
 * Diarizes a whole recording with an offline Sortformer model. processComplete resamples to the
 * configured rate when asked and computes a centred mel spectrogram. It then runs the model over
 * windows of W × S mel frames that start hop frames apart and stitches their outputs into one
 * frame-major prediction array for a DiarizerTimeline. Each window may order its speakers
 * differently, so bestSpeakerMapping permutes the columns of every later window to best match the
 * rows already written in the overlap. lock_ guards models_, and processComplete holds it for the
 * whole run, so initialize cannot swap the models mid-recording.
 */
#include "Sonaric/Diarization/Streaming/OfflineSortformerDiarizer.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerMelFramer.hpp"

namespace sonaric {

namespace {

// A given timeline configuration is kept except for its speaker count, which always follows the
// model configuration.
DiarizerTimelineConfig offlineTimelineConfig(const OfflineSortformerConfig& config,
                                             std::optional<DiarizerTimelineConfig> given) {
    DiarizerTimelineConfig result =
        given.value_or(DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()));
    result.numSpeakers = config.numSpeakers;
    return result;
}

// Visits every permutation of order[depth...] in recursive swap order.
template <class Visit>
void permute(std::vector<std::int64_t>& order, std::size_t depth, Visit& visit) {
    if (depth == order.size()) {
        visit(order);
        return;
    }
    // The unswapped order is visited first, so the identity is the first of the k! permutations,
    // and each swap is undone so the caller's loop sees order unchanged.
    permute(order, depth + 1, visit);
    for (std::size_t other = depth + 1; other < order.size(); ++other) {
        std::swap(order[depth], order[other]);
        permute(order, depth + 1, visit);
        std::swap(order[depth], order[other]);
    }
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(offlineTimelineConfig(config, std::move(timelineConfig))),
      // The front end is fixed; the configuration's audio values describe this same one.
      melSpectrogram_(sortformer_detail::makeMelSpectrogram()) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

// emplace replaces any models loaded before.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           coreml::MLComputeUnits computeUnits) {
    // The models are loaded before the other overload takes the lock, so the lock is held only for
    // the emplace.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          DownloadProgressHandler progressHandler) {
    initialize(
        OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, std::move(progressHandler)));
}

std::vector<std::int64_t> OfflineSortformerDiarizer::bestSpeakerMapping(std::span<const float> previous,
                                                                        std::span<const float> current, std::int64_t n,
                                                                        std::int64_t k) {
    std::vector<std::int64_t> identity(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
    std::iota(identity.begin(), identity.end(), 0);
    // The identity, empty for a non-positive k, is returned when there are no rows or when either
    // span holds fewer than n × k values.
    if (n < 1 || k <= 0) return identity;
    const auto needed = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k);
    if (previous.size() < needed || current.size() < needed) return identity;

    // correlation[i × k + j] sums previous[t][i] × current[t][j] over the n overlap rows; a zero
    // previous probability adds nothing, so its row is skipped.
    std::vector<float> correlation(static_cast<std::size_t>(k * k), 0.0f);
    for (std::int64_t t = 0; t < n; ++t) {
        for (std::int64_t i = 0; i < k; ++i) {
            const float p = previous[static_cast<std::size_t>(t * k + i)];
            if (p == 0.0f) continue;
            for (std::int64_t j = 0; j < k; ++j)
                correlation[static_cast<std::size_t>(i * k + j)] += p * current[static_cast<std::size_t>(t * k + j)];
        }
    }
    float bestScore = std::numeric_limits<float>::lowest();
    std::vector<std::int64_t> best = identity;
    // A permutation scores the sum of correlation[i][permutation[i]], pairing stitched column i
    // with new speaker permutation[i]; the strict > keeps the earliest permutation on a tie, so
    // the identity wins when all scores are equal.
    auto visit = [&](const std::vector<std::int64_t>& permutation) {
        float score = 0.0f;
        for (std::int64_t i = 0; i < k; ++i)
            score += correlation[static_cast<std::size_t>(i * k + permutation[static_cast<std::size_t>(i)])];
        if (score > bestScore) {
            bestScore = score;
            best = permutation;
        }
    };
    std::vector<std::int64_t> order = identity;
    permute(order, 0, visit);
    // Stitched column i takes the new window's speaker best[i].
    std::vector<std::int64_t> mapping(identity.size());
    // Inverted so that mapping[new speaker] is its stitched column: for k = 3 and best = {1, 2,
    // 0}, mapping = {2, 0, 1}.
    for (std::int64_t i = 0; i < k; ++i) mapping[static_cast<std::size_t>(best[static_cast<std::size_t>(i)])] = i;
    return mapping;
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();

    std::vector<float> resampled;
    std::span<const float> audio = samples;
    // Resampling happens only when a rate is given and differs; empty input skips the converter
    // and leaves audio empty, which returns an empty timeline below.
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate)) {
        if (!samples.empty()) {
            const AudioConverter converter(static_cast<double>(config_.sampleRate));
            resampled = converter.resample(samples, *sourceSampleRate);
        }
        audio = resampled;
    }
    if (audio.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto mel = melSpectrogram_.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t numMelFrames = mel.numFrames;
    // A spectrogram without frames also yields an empty timeline.
    if (mel.melLength < 1 || numMelFrames < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    constexpr std::int64_t W = OfflineSortformerConfig::windowOutputFrames;
    constexpr std::int64_t S = OfflineSortformerConfig::subsamplingFactor;
    constexpr std::int64_t K = OfflineSortformerConfig::numSpeakers;
    constexpr std::int64_t F = OfflineSortformerConfig::melFeatures;
    constexpr std::int64_t Wm = W * S;
    // The overlap is clamped to [0, W - 1] output frames, so hop is at least S mel frames and the
    // loop always advances.
    const std::int64_t overlapRaw = std::min(W - 1, config_.overlapOutputFrames);
    const std::int64_t overlap = std::max<std::int64_t>(0, overlapRaw);
    const std::int64_t hop = (W - overlap) * S;
    // One output frame per S mel frames, rounded up: 10 mel frames with S = 4 give 3.
    const std::int64_t totalOut = (numMelFrames + S - 1) / S;
    std::vector<float> predictions(static_cast<std::size_t>(totalOut * K), 0.0f);
    // filled marks rows that an earlier window already wrote, which decides between copying and
    // averaging below.
    std::vector<bool> filled(static_cast<std::size_t>(totalOut), false);

    std::int64_t start = 0;
    std::int64_t windowIndex = 0;
    do {
        // Gives the task a cancellation point before each model call.
        platform::Task<>::checkCancellation();
        const std::int64_t remaining = numMelFrames - start;
        // Only the last window can be shorter than Wm; valid tells the model how many of its mel
        // frames are real.
        const std::int64_t valid = std::min(remaining, Wm);
        const auto window = std::span<const float>(mel.mel).subspan(static_cast<std::size_t>(start * F),
                                                                    static_cast<std::size_t>(valid * F));
        const std::vector<float> out = models_->runOffline(window, valid);
        // validOut rounds the valid mel frames up to output frames, capped at W; offset is exact
        // because start is a sum of hops, each a multiple of S.
        const std::int64_t validOut = std::min((valid + S - 1) / S, W);
        const std::int64_t offset = start / S;

        std::vector<std::int64_t> mapping(K);
        std::iota(mapping.begin(), mapping.end(), 0);
        if (windowIndex > 0 && overlapRaw >= 1) {
            // n counts the overlap rows that lie inside both the recording and this window's
            // output; the previous, full window has already written them.
            const std::int64_t n = std::min(totalOut - offset, std::min(validOut, overlap));
            if (n >= 1)
                mapping = bestSpeakerMapping(
                    std::span<const float>(predictions)
                        .subspan(static_cast<std::size_t>(offset * K), static_cast<std::size_t>(n * K)),
                    out, n, K);
        }
        // runOffline guarantees W x K values, so every row below validOut exists.
        for (std::int64_t i = 0; i < validOut; ++i) {
            const std::int64_t f = offset + i;
            if (f >= totalOut) break;
            float* row = predictions.data() + f * K;
            const float* source = out.data() + i * K;
            if (!filled[static_cast<std::size_t>(f)]) {
                // The first write puts new speaker k into its stitched column mapping[k].
                for (std::int64_t k = 0; k < K; ++k) row[mapping[static_cast<std::size_t>(k)]] = source[k];
                filled[static_cast<std::size_t>(f)] = true;
            } else {
                // A running pairwise average: a frame under three windows does not get their mean.
                for (std::int64_t k = 0; k < K; ++k) {
                    float& target = row[mapping[static_cast<std::size_t>(k)]];
                    target = (target + source[k]) * 0.5f;
                }
            }
        }
        ++windowIndex;
        // A window shorter than Wm has reached the end; when remaining equals Wm and the overlap
        // is positive, one more window runs that lies wholly over frames already written.
        if (remaining < Wm) break;
        start += hop;
    } while (start < numMelFrames);

    logger_.info("Offline diarization: " + std::to_string(windowIndex) + " window(s), " + std::to_string(totalOut) +
                 " frames");
    return std::make_shared<DiarizerTimeline>(std::span<const float>(predictions), timelineConfig_, true);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL) {
    // The file is read and resampled to the configured rate here, so the sample overload gets no
    // source rate and resamples nothing again; only that overload takes the lock.
    const AudioConverter converter(static_cast<double>(config_.sampleRate));
    const std::vector<float> samples = converter.resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt);
}

}  // namespace sonaric
