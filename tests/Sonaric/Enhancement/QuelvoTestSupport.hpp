#pragma once
// Enhancement models whose answers the tests know exactly: a delay line that returns the microphone
// minus the reference, 256 samples late, carrying the delayed samples in an in_delay/out_delay state
// pair. Scripted (with hooks to record, hold or fail calls) and as a real bundle for the executor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace quelvotest {

struct DelayLineOptions {
    std::int64_t samplesPerCall = 256;
    std::vector<std::int64_t> micShape;  // {1, samplesPerCall} when empty
    // Called before every prediction with the call's number (from 0) and its microphone block; may
    // throw to fail the call or block to hold it.
    std::function<void(std::size_t call, const std::vector<float>& mic)> beforeCall;
    coreml::MLMultiArrayDataType enhancedType = coreml::MLMultiArrayDataType::Float32;
    std::int64_t enhancedLength = -1;  // samplesPerCall when negative
    bool withEnhanced = true;
    // A second state "count" [1] that counts calls, so that two states travel together.
    bool withCounter = false;

    DelayLineOptions& block(std::int64_t samples) { return samplesPerCall = samples, *this; }
    DelayLineOptions& shape(std::vector<std::int64_t> dimensions) { return micShape = std::move(dimensions), *this; }
    DelayLineOptions& hook(std::function<void(std::size_t, const std::vector<float>&)> call) {
        return beforeCall = std::move(call), *this;
    }
    DelayLineOptions& enhancedAs(coreml::MLMultiArrayDataType type) { return enhancedType = type, *this; }
    DelayLineOptions& enhancedCount(std::int64_t length) { return enhancedLength = length, *this; }
    DelayLineOptions& noEnhanced() { return withEnhanced = false, *this; }
    DelayLineOptions& counter() { return withCounter = true, *this; }
};

// What the scripted delay line saw.
struct DelayLineCalls {
    std::mutex mutex;
    std::vector<std::vector<float>> mic;
    // Identities only: the arrays may be gone by the time a test looks.
    std::vector<const coreml::MLMultiArray*> delayInputs;   // the in_delay array of each call
    std::vector<const coreml::MLMultiArray*> delayOutputs;  // the out_delay array each call returned
    std::vector<std::vector<float>> delays;                 // the in_delay values of each call
    std::vector<float> counts;                              // the in_count value of each call
    std::size_t count() {
        std::lock_guard lock(mutex);
        return mic.size();
    }
};

std::shared_ptr<coreml::MLModel> scriptedDelayLine(DelayLineOptions options = {},
                                                   std::shared_ptr<DelayLineCalls> calls = nullptr);

// Writes the delay line as a compiled bundle (or a package) at `path`.
std::filesystem::path writeDelayLineBundle(const std::filesystem::path& path, std::int64_t samplesPerCall,
                                           bool package = false);

// mic[i] - reference[i], each signal read as zero past its end.
std::vector<float> difference(const std::vector<float>& mic, const std::vector<float>& reference);
// A deterministic signal of `count` samples, distinct at every position.
std::vector<float> ramp(std::size_t count, float scale = 1e-4f, float offset = 0.0f);

}  // namespace quelvotest
