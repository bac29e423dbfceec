#pragma once
// The failures of the Prosel engine, each with its fixed English description.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ProselError : public ErrorEnumeration<ProselError> {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    // "Prosel model download failed: <detail>"
    static ProselError downloadFailed(std::string detail);
    // "Prosel model file not found: <name>"
    static ProselError modelFileNotFound(std::string name);
    // "Prosel model <name> failed to load: <detail>"
    static ProselError corruptedModel(std::string name, std::string detail);
    // "Prosel phonemization failed: <detail>"
    static ProselError phonemizationFailed(std::string detail);
    // "Prosel input processing failed: <detail>"
    static ProselError inputProcessingFailed(std::string detail);
    // "Predicted duration <frames> frames exceeds the largest bucket (<bucket>); shorten the input chunk."
    static ProselError durationOverflow(std::int64_t frames, std::int64_t largestBucket);
    // "Prosel CoreML prediction failed: <detail>"
    static ProselError predictionFailed(std::string detail);
    // "Prosel backend is not initialized; call initialize() first."
    static ProselError notInitialized();

    Case errorCase() const noexcept { return case_; }
    // The string payload (corruptedModel: the bundle name).
    const std::string& text() const noexcept { return text_; }
    // corruptedModel only: the load failure.
    const std::string& detail() const noexcept { return detail_; }
    // durationOverflow only.
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t largestBucket() const noexcept { return largestBucket_; }

    std::string describing() const override;

    // Case and payload.
    // What equality compares besides the case.
    std::tuple<const std::string&, const std::string&, const std::int64_t&, const std::int64_t&> payload()
        const noexcept {
        return {text_, detail_, frames_, largestBucket_};
    }

private:
    ProselError(Case c, std::string description) : ErrorEnumeration(std::move(description)), case_(c) {}

    Case case_;
    std::string text_;
    std::string detail_;
    std::int64_t frames_ = 0;
    std::int64_t largestBucket_ = 0;
};

const char* caseName(ProselError::Case c) noexcept;

}  // namespace sonaric
