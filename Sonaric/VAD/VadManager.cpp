/*
 * Runs the recurrent detector over audio. The constructors load or adopt the model. processChunk
 * cuts or pads a chunk to 4,096 samples, and runVadModel fills pooled input arrays under the mutex
 * with the previous chunk's trailing context, the chunk and the recurrent state, then copies out
 * the probability and the next state. process chains chunks by feeding each result's output state
 * into the next call. segmentSpeech and processStreamingChunk hand the per-chunk probabilities to
 * VadSegmentation and VadStreaming.
 */
#include "Sonaric/VAD/VadManager.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/VAD/VadError.hpp"

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;
// The model's audio input is the context followed by one full chunk, so the pooled audio array is
// sized for both.
constexpr std::int64_t modelInputLength = VadState::contextLength + VadManager::chunkSize;

// The first `count` values of a Float32 output, in row-major order. The model contract promises
// at least that many; an output that breaks it is a processing failure, not a read past its end.
std::vector<float> leadingFloats(const coreml::MLMultiArray& array, std::int64_t count, const char* what) {
    // Checking type and count first keeps the memcpy below within the array; a non-Float32 or
    // short output is reported rather than misread.
    if (array.dataType() != coreml::MLMultiArrayDataType::Float32 || array.count() < count)
        throw VadError::modelProcessingFailed(std::string(what) + " is not a Float32 array of at least " +
                                              std::to_string(count) + (count == 1 ? " value" : " values"));
    std::vector<float> values(static_cast<std::size_t>(count));
    // Contiguous arrays are copied as raw memory; any other layout is read one element at a time
    // through get(i).
    if (array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.get(i).floatValue();
    }
    return values;
}

// Exactly 4,096 samples: cut, or extended by repeating the last sample (zeros for an empty chunk).
std::vector<float> normalisedChunk(std::span<const float> chunk) {
    const auto size = static_cast<std::size_t>(VadManager::chunkSize);
    // A 1,000-sample chunk copies 1,000 values and resize repeats sample 999 for the other 3,096;
    // a 5,000-sample chunk keeps only its first 4,096.
    std::vector<float> normalised(chunk.begin(),
                                  chunk.begin() + static_cast<std::ptrdiff_t>(std::min(size, chunk.size())));
    // back() is only read when the chunk is non-empty, and then normalised holds at least one
    // value.
    normalised.resize(size, chunk.empty() ? 0.0f : normalised.back());
    return normalised;
}

template <typename T>
std::span<const T> leading(const std::vector<T>& values, std::int64_t count) {
    // Clamped to the vector's size, so a shorter state writes fewer values and the zero fill in
    // runVadModel covers the rest.
    return std::span<const T>(values).first(std::min(values.size(), static_cast<std::size_t>(count)));
}

}  // namespace

// One prediction's results: the chunk's probability and the next recurrent state, each state
// vector exactly VadState::stateSize long because leadingFloats enforces it.
struct VadManager::ModelOutput {
    float probability;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
};

// Loading runs inside the constructor, so a manager built this way either holds a model or has
// thrown.
VadManager::VadManager(VadConfig config, DownloadProgressHandler progressHandler) : config_(config) {
    loadVadModel(std::nullopt, progressHandler);
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       DownloadProgressHandler progressHandler)
    : config_(config) {
    loadVadModel(modelDirectory, progressHandler);
}

// No load and no check: a null model is accepted, which makes isAvailable false and processChunk
// throw notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

void VadManager::loadVadModel(const std::optional<std::filesystem::path>& modelDirectory,
                              const DownloadProgressHandler& progressHandler) {
    const auto start = Clock::now();
    // defaultModelsRootDirectory() is <Application Support>/Sonaric/Models, with its own fallback
    // for a user without a usable home.
    const std::filesystem::path models = modelDirectory ? *modelDirectory / "Models" : defaultModelsRootDirectory();
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    SystemInfoReporter::shared().logOnce(logger_);
    // The hub applies the load-with-recovery policy itself (at most one deletion and one retry).
    auto loaded = ModelHub::loadModels(Repo::vad, names, models, config_.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    // Only the Silero file is needed from the loaded set; a missing or null entry is reported as a
    // loading failure.
    const auto found = loaded.find(std::string(ModelNames::VAD::sileroVadFile));
    if (found == loaded.end() || found->second == nullptr) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
    logger_.info("VAD system initialized in " + platform::NumberText::fixed(platform::secondsSince(start), 2) + "s");
}

std::shared_ptr<coreml::MLMultiArray> VadManager::multiArrayOutput(const coreml::MLFeatureProvider& outputs,
                                                                   std::span<const std::string_view> candidates) {
    // First pass over exact names, so an exact match for any candidate wins over a substring match
    // for an earlier one.
    for (const auto candidate : candidates) {
        const auto value = outputs.featureValue(candidate);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    // featureNames() is an ordered set, so the scan runs in ascending name order.
    const auto names = outputs.featureNames();
    for (const auto candidate : candidates) {
        const std::string wanted = platform::Unicode::lowercased(candidate);
        for (const auto& name : names) {
            // Case-insensitive containment: the candidate "vad_output" would match an output named
            // "VAD_Output_0".
            if (platform::Unicode::lowercased(name).find(wanted) == std::string::npos) continue;
            const auto value = outputs.featureValue(name);
            if (value && value->multiArrayValue()) return value->multiArrayValue();
            // Only the first name containing the candidate is tried; if it holds no multi-array,
            // the search goes on with the next candidate, not with later names.
            break;
        }
    }
    return nullptr;
}

VadManager::ModelOutput VadManager::runVadModel(std::span<const float> chunk, const VadState& state) {
    using coreml::MLMultiArrayDataType;
    // Held until return, so no other call refills the pooled arrays while this prediction reads
    // them or while its outputs are copied out.
    std::lock_guard lock(mutex_);
    auto audio =
        memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength}, MLMultiArrayDataType::Float32);
    auto hidden =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateSize}, MLMultiArrayDataType::Float32);
    auto cell =
        memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateSize}, MLMultiArrayDataType::Float32);
    // Pooled arrays keep their earlier contents, so they are zeroed first; anything the writes
    // below leave uncovered (a short context or state) stays zero.
    for (auto* array : {audio.get(), hidden.get(), cell.get()}) fill(*array, 0);
    writeFloats(*audio, 0, leading(state.context(), VadState::contextLength));
    // The chunk follows the context at offset contextLength; cutting it to chunkSize keeps an
    // over-long span inside the array.
    writeFloats(*audio, VadState::contextLength, chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)));
    writeFloats(*hidden, 0, leading(state.hiddenState(), VadState::stateSize));
    writeFloats(*cell, 0, leading(state.cellState(), VadState::stateSize));

    const coreml::MLDictionaryFeatureProvider input(
        {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
    const auto output = vadModel_->prediction(input);

    static constexpr std::array<std::string_view, 1> probabilityNames{"vad_output"};
    static constexpr std::array<std::string_view, 1> hiddenNames{"new_hidden_state"};
    static constexpr std::array<std::string_view, 1> cellNames{"new_cell_state"};
    // Each output is required. The first missing one is logged and thrown, and processChunk then
    // rewraps the exception.
    const auto probability = multiArrayOutput(*output, probabilityNames);
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = multiArrayOutput(*output, hiddenNames);
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = multiArrayOutput(*output, cellNames);
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    // Values are copied out before the lock is released; the probability is the first value of the
    // probability output.
    return {leadingFloats(*probability, 1, "VAD output")[0],
            leadingFloats(*newHidden, VadState::stateSize, "New hidden state output"),
            leadingFloats(*newCell, VadState::stateSize, "New cell state output")};
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Checked before any work and outside the try, so this case is thrown as notInitialized and
    // never rewrapped.
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    const VadState& state = inputState ? *inputState : VadState::initial();
    std::vector<float> samples = normalisedChunk(chunk);
    // The next call's context is the tail of this padded chunk, so for a short chunk it can
    // consist of repeats of its last sample.
    std::vector<float> context(samples.end() - VadState::contextLength, samples.end());
    ModelOutput output;
    // Any exception from the model call, including a VadError thrown in runVadModel, is logged and
    // rethrown as modelProcessingFailed carrying its localized description.
    try {
        output = runVadModel(samples, state);
    } catch (...) {
        const auto error = std::current_exception();
        logger_.error("Model processing failed: " + platform::describing(error));
        throw VadError::modelProcessingFailed(platform::localizedDescription(error));
    }
    // Voiced means probability >= defaultThreshold, so with the default 0.85 a probability of
    // exactly 0.85 counts as speech; the elapsed time covers padding and the model call.
    return {output.probability, output.probability >= config_.defaultThreshold, platform::secondsSince(start),
            VadState(std::move(output.hiddenState), std::move(output.cellState), std::move(context))};
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    const auto size = static_cast<std::size_t>(chunkSize);
    // Ceiling division: 10,000 samples give 3 results, for chunks of 4,096, 4,096 and 1,808
    // samples.
    results.reserve((samples.size() + size - 1) / size);
    for (std::size_t offset = 0; offset < samples.size(); offset += size) {
        // Checked before every chunk, so cancellation stops between model calls, and the results
        // gathered so far are lost with the exception.
        platform::Task<>::checkCancellation();
        const auto chunk = samples.subspan(offset, std::min(size, samples.size() - offset));
        // The first chunk starts from the initial state, and each later chunk takes the previous
        // result's output state, making the whole signal one recurrent pass.
        results.push_back(processChunk(
            chunk, results.empty() ? std::nullopt : std::optional<VadState>(results.back().outputState())));
    }
    return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& url) {
    return process(audioConverter_.resampleAudioFile(url));
}

std::vector<VadResult> VadManager::process(const platform::AudioPCMBuffer& buffer) {
    const float* const* channels = buffer.floatChannelData();
    // Channel 0 is read directly only when the format already matches the converter's target and
    // float data exists; any other buffer is converted first.
    if (audioConverter_.matchesTargetFormat(buffer.format()) && channels != nullptr)
        return process(std::span<const float>(channels[0], buffer.frameLength()));
    return process(audioConverter_.convertBuffer(buffer, audioConverter_.targetFormat()));
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability());
    // Only the probabilities are passed on; VadSegmentation derives each chunk's position from its
    // index times 4,096.
    return VadSegmentation::segments(probabilities, totalSamples, config_.defaultThreshold, config);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    // Validated before the model runs, so a bad configuration throws before any chunk is
    // processed.
    config.validate();
    return segmentSpeech(process(samples), static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    return VadSegmentation::segmentSamples(samples, segmentSpeech(samples, config));
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  std::int64_t timeResolution) {
    // Validated before the chunk step, so a bad configuration costs no model call.
    config.validate();
    VadResult result = processChunk(chunk, state.modelState);
    // The stream state is taken by const reference and a new one is returned, so a throw above
    // leaves the caller's state usable; the chunk's own length, not the padded 4,096, is passed
    // on.
    return VadStreaming::advance(state, result.probability(), result.outputState(),
                                 static_cast<std::int64_t>(chunk.size()), config_.defaultThreshold, config,
                                 returnSeconds, timeResolution);
}

}  // namespace sonaric
