#pragma once
// The failures of the batch recogniser, which other recognisers throw as well, and the one refusal of
// audio holding a NaN or infinite sample that every recogniser makes.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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

// The refusal every recogniser, streaming ones and the keyword spotter included, makes of audio
// holding a NaN or infinite sample, before any model sees it and before anything of it is buffered:
// such a sample passes through resampling and the front end unchanged and garbles every token of its
// window, or stays in a streaming recogniser's encoder caches and decoder state and spoils every later
// chunk of the stream, and the transcript still comes back. Throws ASRError::invalidAudioData naming
// the first such sample's value and its index: "<what> has a non-finite sample (nan) at index 12 of
// 24000", `what` being "Audio", or "Audio buffer" for a buffer appended to a stream.
void refuseNonFiniteSamples(std::span<const float> samples, std::string_view what = "Audio");
// The same for the block at `offset` of a recording whose length is not known yet (checked as it is
// converted): "Audio has a non-finite sample (nan) at index 48012".
void refuseNonFiniteSamplesAt(std::span<const float> samples, std::int64_t offset);

}  // namespace sonaric
