#pragma once
// The failures of the batch recogniser, which other recognisers throw as well.

#include <exception>
#include <filesystem>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ASRError : public ErrorEnumeration<ASRError> {
public:
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    // Audio the recogniser refuses for another reason than its length (a NaN or infinite sample):
    // the description names what is wrong, after the same opening words.
    static ASRError invalidAudioData(std::string message);
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    // "processingFailed(\"...\")", "notInitialized", ...
    std::string describing() const override;
    // What equality compares besides the case; underlying errors compare by their value text.
    std::tuple<const std::string&, const std::filesystem::path&, std::string> payload() const;

private:
    ASRError(Case c, std::string description);

    Case case_;
    std::string message_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

const char* caseName(ASRError::Case c) noexcept;

}  // namespace sonaric
