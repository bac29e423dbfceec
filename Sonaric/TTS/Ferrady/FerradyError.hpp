#pragma once
// The failures of the Ferrady engine, each with its fixed English description.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class FerradyError : public ErrorEnumeration<FerradyError> {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    // "Ferrady model download failed: <message>"
    static FerradyError downloadFailed(std::string message);
    // "Ferrady model file not found: <name>"
    static FerradyError modelFileNotFound(std::string name);
    // "Ferrady model <name> failed to load: <underlying>"
    static FerradyError corruptedModel(std::string name, std::string underlying);
    // "Ferrady does not support compute units <units>: the LSTMs abort on the GPU. Use .cpuOnly or
    // .cpuAndNeuralEngine."
    static FerradyError unsupportedComputeUnits(std::string units);
    // "Ferrady input processing failed: <message>"
    static FerradyError inputProcessingFailed(std::string message);
    // "Predicted duration <frames> frames exceeds the model limit (<maxFrames>); shorten the input."
    static FerradyError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    // "Ferrady CoreML prediction failed: <message>"
    static FerradyError predictionFailed(std::string message);
    // "Ferrady backend is not initialized; call initialize() first."
    static FerradyError notInitialized();

    Case errorCase() const noexcept { return case_; }
    // The string payloads in order (corruptedModel: name, underlying).
    const std::string& text() const noexcept { return text_; }
    const std::string& underlying() const noexcept { return underlying_; }
    // durationOverflow only.
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t maxFrames() const noexcept { return maxFrames_; }

    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::string&, const std::int64_t&, const std::int64_t&> payload()
        const noexcept {
        return {text_, underlying_, frames_, maxFrames_};
    }

private:
    FerradyError(Case c, std::string description) : ErrorEnumeration(std::move(description)), case_(c) {}

    Case case_;
    std::string text_;
    std::string underlying_;
    std::int64_t frames_ = 0;
    std::int64_t maxFrames_ = 0;
};

const char* caseName(FerradyError::Case c) noexcept;

}  // namespace sonaric
