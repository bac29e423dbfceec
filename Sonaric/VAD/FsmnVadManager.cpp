/*
 * Fetches and loads the FSMN-VAD Core ML models, then detects speech: detect takes the mutex,
 * frameScores walks the audio in overlapping chunks, scoreChunk runs the preprocessor and then the
 * scorer on each chunk, and segments turns the joined per-frame scores into millisecond ranges.
 * The models are set once at construction and only read afterwards. Chunk stitching places each
 * chunk by the number of frames already kept, times hopSamples. A preprocessor that returns too
 * few frames stops the loop with an error rather than scoring the same audio twice.
 */
#include "Sonaric/VAD/FsmnVadManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

// The scorer's accepted input lengths. Each chunk's frames are zero-padded to the smallest length
// that fits, so one chunk may yield at most 3,072 frames.
constexpr std::array<std::int64_t, 4> scorerBuckets = {512, 1024, 2048, 3072};
// A frame counts as voiced when its score is at or below 0.2, since lower scores mean speech.
constexpr float voicedScore = 0.2f;
constexpr std::size_t windowFrames = 20;
// A quiet window turns voiced at 15 voiced frames out of the last 20. Once voiced, it stays voiced
// only while at least 16 are voiced.
constexpr int turnVoicedVotes = 15;
constexpr int stayVoicedVotes = 16;
// A segment's start is set 35 frames (350 ms) before the frame where the window turned voiced,
// clamped at frame 0.
constexpr std::int64_t leadInFrames = 35;
// After 80 consecutive quiet-window frames, the segment ends 70 frames back, about 100 ms after
// the quiet began.
constexpr std::int64_t silenceFramesToEnd = 80;
constexpr std::int64_t endBackoffFrames = 70;
// Caps a segment at 6,000 frames, 60 s, counted from its start including the lead-in.
constexpr std::int64_t maxSegmentFrames = 6000;
// A frame index times 10 gives milliseconds.
constexpr std::int64_t frameMs = 10;

const AppLogger& modelsLogger() {
    static const AppLogger logger("FsmnVadModels");
    return logger;
}

fs::path modelsFolder() {
    // The repository's name without "-coreml", where the hub's download puts it.
    return defaultModelsRootDirectory() / std::string(folderName(Repo::fsmnVad));
}

// A compiled bundle is preferred; the package is compiled only when no bundle exists. fs::exists
// with an error_code returns false instead of throwing, so an unreadable path reads as missing.
std::shared_ptr<coreml::MLModel> loadOne(const fs::path& directory, std::string_view name,
                                         coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::error_code error;
    const fs::path compiled = directory / (std::string(name) + ".mlmodelc");
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const fs::path package = directory / (std::string(name) + ".mlpackage");
    if (!fs::exists(package, error)) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
    const CompiledPackage packaged(package);
    return coreml::MLModel::load(packaged.bundle(), configuration);
}

}  // namespace

// A filesystem error from either check counts as absent.
bool FsmnVadModels::modelsExist(const fs::path& directory) {
    std::error_code error;
    return fs::exists(directory / ModelNames::FsmnVad::preprocessorFile, error) &&
           fs::exists(directory / ModelNames::FsmnVad::scorerFile, error);
}

FsmnVadModels FsmnVadModels::load(const fs::path& directory) {
    FsmnVadModels models;
    models.preprocessor = loadOne(directory, ModelNames::FsmnVad::preprocessor, coreml::MLComputeUnits::cpuOnly);
    models.scorer = loadOne(directory, ModelNames::FsmnVad::scorer, coreml::MLComputeUnits::cpuAndNeuralEngine);
    modelsLogger().info("Loaded FSMN-VAD models");
    return models;
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path directory = modelsFolder();
    if (force) {
        std::error_code ignored;
        // A failed removal is ignored, so the download still runs.
        fs::remove_all(directory, ignored);
    } else if (modelsExist(directory)) {
        modelsLogger().info("FSMN-VAD models already present at: " + directory.string());
        return directory;
    }
    modelsLogger().info("Downloading FSMN-VAD models from HuggingFace...");
    ModelHub::download(Repo::fsmnVad, defaultModelsRootDirectory(), std::nullopt, {}, DownloadConfig::defaultConfig(),
                       progressHandler);
    return directory;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::shared_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return std::make_shared<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

// The lock covers both scoring and segmentation, so a second caller waits. segments is static and
// keeps no state between calls.
std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return segments(frameScores(audio));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const fs::path& audioURL) {
    // The file conversion runs before the inner detect takes the lock, so conversions of two calls
    // can overlap.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return detect(std::span<const float>(samples));
}

// Suppose the first chunk, samples [0, 488,320), yields 3,052 frames. Then next = (3,052 − 2) ×
// 160 = 488,000. The second chunk therefore starts 320 samples, two frames, before the first one's
// end, and its first two frames are dropped as duplicates.
std::vector<float> FsmnVadManager::frameScores(std::span<const float> audio) const {
    std::vector<float> all;
    const auto n = static_cast<std::int64_t>(audio.size());
    std::int64_t start = 0;
    bool first = true;
    while (start < n) {
        platform::Task<>::checkCancellation();
        const std::int64_t end = std::min(n, start + chunkSamples);
        const std::vector<float> frames =
            scoreChunk(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        const std::size_t drop = first ? 0 : static_cast<std::size_t>(overlapFrames);
        first = false;
        // A later chunk with no more than two frames adds nothing new. An empty first chunk also
        // ends the loop here.
        if (frames.size() <= drop) break;
        all.insert(all.end(), frames.begin() + static_cast<std::ptrdiff_t>(drop), frames.end());
        if (start + chunkSamples >= n) break;
        // The next chunk starts two frames before the end of what is scored; those two frames are
        // kept from the earlier chunk.
        const std::int64_t next = (static_cast<std::int64_t>(all.size()) - overlapFrames) * hopSamples;
        if (next >= n) break;
        // A preprocessor that gives too few frames would otherwise send the loop back over audio it
        // has scored, or before the signal.
        if (next <= start)
            throw ASRError::processingFailed("FSMN-VAD preprocessor produced too few `features` frames (" +
                                             std::to_string(frames.size()) + " for " + std::to_string(end - start) +
                                             " samples)");
        start = next;
    }
    return all;
}

std::vector<float> FsmnVadManager::scoreChunk(std::span<const float> chunk) const {
    using coreml::MLMultiArrayDataType;
    const auto n = static_cast<std::int64_t>(chunk.size());
    auto waveform =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::Float32);
    float* wave = static_cast<float*>(waveform->dataPointer());
    // Scales samples in [-1, 1] up to the 16-bit sample range.
    for (std::int64_t i = 0; i < n; ++i) wave[i] = chunk[static_cast<std::size_t>(i)] * 32768.0f;
    const auto preprocessed =
        models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = preprocessed->multiArray("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features->shape().size() < 2)
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` have fewer than 2 dimensions");
    // Reads the frame count from dimension 1, taking the features as [1, frames, width].
    const std::int64_t frameCount = features->shape()[1];
    if (frameCount == 0) return {};
    if (frameCount > scorerBuckets.back())
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frameCount) +
                                         " `features` frames, more than the scorer's largest input of " +
                                         std::to_string(scorerBuckets.back()));
    const std::int64_t valueCount = frameCount * featureWidth;
    if (features->count() < valueCount)
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` hold fewer than " +
                                         std::to_string(valueCount) + " values");

    // Always finds a size, because frameCount ≤ 3,072 was checked above. For example, 700 frames
    // choose the 1,024 bucket.
    const std::int64_t bucket = *std::find_if(scorerBuckets.begin(), scorerBuckets.end(),
                                              [&](std::int64_t size) { return size >= frameCount; });
    auto feats = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, bucket, featureWidth},
                                                        MLMultiArrayDataType::Float32);
    float* into = static_cast<float*>(feats->dataPointer());
    // Frames past frameCount stay zero as padding.
    std::memset(into, 0, static_cast<std::size_t>(bucket * featureWidth) * sizeof(float));
    // A contiguous Float32 array is copied in one block; any other layout is read element by
    // element through its flat index.
    if (features->dataType() == MLMultiArrayDataType::Float32 && features->isContiguous()) {
        std::memcpy(into, features->dataPointer(), static_cast<std::size_t>(valueCount) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < valueCount; ++i) into[i] = features->get(i).floatValue();
    }

    const auto scored = models_.scorer->prediction(coreml::MLDictionaryFeatureProvider({{"feats", feats}}));
    const auto scoreArray = scored->multiArray("scores");
    if (!scoreArray) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const auto& shape = scoreArray->shape();
    // The scores must be [1, ≥frameCount, k]. Only the first of the k values per frame is read,
    // and padded frames are discarded.
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < frameCount || shape[2] < 1)
        throw ASRError::processingFailed("FSMN-VAD scorer `scores` do not hold a score for each of the " +
                                         std::to_string(frameCount) + " frames");
    const std::int64_t k = shape[2];
    std::vector<float> result(static_cast<std::size_t>(frameCount));
    const bool flat = scoreArray->dataType() == MLMultiArrayDataType::Float32 && scoreArray->isContiguous();
    const float* values = static_cast<const float*>(scoreArray->dataPointer());
    for (std::int64_t t = 0; t < frameCount; ++t) {
        std::array<std::int64_t, 3> index{0, t, 0};
        result[static_cast<std::size_t>(t)] =
            flat ? values[t * k] : scoreArray->get(std::span<const std::int64_t>(index)).floatValue();
    }
    return result;
}

std::vector<FsmnVadSegment> FsmnVadManager::segments(std::span<const float> scores) {
    std::vector<FsmnVadSegment> result;
    std::array<bool, windowFrames> ring{};
    std::size_t ringPosition = 0;
    int votes = 0;
    bool windowVoiced = false;
    bool inSegment = false;
    std::int64_t startFrame = 0;
    std::int64_t silence = 0;
    const auto close = [&](std::int64_t endFrame) {
        result.push_back({startFrame * frameMs, endFrame * frameMs});
        inSegment = false;
    };
    const auto frames = static_cast<std::int64_t>(scores.size());
    for (std::int64_t t = 0; t < frames; ++t) {
        const bool voiced = scores[static_cast<std::size_t>(t)] <= voicedScore;
        // Keeps a running count: the new frame is added and the one leaving the ring is
        // subtracted. The ring starts all false, so early frames vote as unvoiced.
        votes += static_cast<int>(voiced) - static_cast<int>(ring[ringPosition]);
        ring[ringPosition] = voiced;
        ringPosition = (ringPosition + 1) % windowFrames;
        const bool wasVoiced = windowVoiced;
        windowVoiced = wasVoiced ? votes >= stayVoicedVotes : votes >= turnVoicedVotes;

        if (!inSegment) {
            // A segment opens only on a rising edge of the window. Because a close sets
            // windowVoiced to false, speech that continues past the 60 s cap reopens a segment on
            // the next frame, its lead-in reaching back before the cut.
            if (windowVoiced && !wasVoiced) {
                inSegment = true;
                startFrame = std::max<std::int64_t>(0, t - leadInFrames);
                silence = 0;
            }
            continue;
        }
        if (windowVoiced) {
            silence = 0;
        } else if (++silence == silenceFramesToEnd) {
            close(t - endBackoffFrames);
            windowVoiced = false;
            continue;
        }
        if (t - startFrame >= maxSegmentFrames) {
            close(t);
            windowVoiced = false;
        }
    }
    // A segment still open when the scores run out ends at the last frame boundary of the audio.
    if (inSegment) close(frames);
    return result;
}

}  // namespace sonaric
