/*
 * Builds the one-line hints that halvane-speech prints under a failed request, each empty when it
 * has nothing to say. The size hint asks the filesystem only. The audio hint opens the file
 * through the platform's audio layer and checks whether it decodes, then its sample rate, channel
 * count and length, against the service's intake limits. It stops at the first problem it finds.
 */
#include "tools/halvane-speech/FailureHint.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "HalvaneSpeech/AudioIntake.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace halvane::tools {

namespace {

namespace limits = halvane::speech::IntakeLimits;

// "4:10:00", "59:59": whole seconds, hours only when there are some.
std::string clockText(double seconds) {
    // Floors to whole seconds: 15000.7 gives 15000, which is 4 hours, 10 minutes and 0 seconds, so
    // "4:10:00".
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const auto hours = whole / 3600;
    const auto minutes = whole / 60 % 60;
    const auto rest = whole % 60;
    // Pads a single digit with a leading zero, so 5 minutes 7 seconds reads "5:07"; the leading
    // field gets no padding.
    const auto twoDigits = [](std::int64_t value) {
        std::string digits = std::to_string(value);
        if (digits.size() < 2) digits.insert(digits.begin(), '0');
        return digits;
    };
    return hours > 0 ? std::to_string(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(rest)
                     : std::to_string(minutes) + ":" + twoDigits(rest);
}

std::string hertzText(double rate) {
    // Rounds to whole hertz and puts a comma before each group of three digits counted from the
    // right: 44100.4 gives "44100", and the comma goes before index 2, where 5 minus the index is
    // a multiple of 3, giving "44,100 Hz".
    const auto whole = static_cast<std::int64_t>(std::llround(rate));
    const std::string digits = std::to_string(whole);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped + " Hz";
}

}  // namespace

std::string transcriptionFileSizeHint(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A file that cannot be examined gets no hint rather than a wrong one.
    if (error) return {};
    if (size < static_cast<std::uintmax_t>(limits::minimumBytes)) return file.string() + " is empty";
    if (size > static_cast<std::uintmax_t>(limits::maximumBytes))
        return file.string() + " is larger than the 512 MiB a transcription takes";
    return {};
}

std::string transcriptionFileAudioHint(const std::filesystem::path& file) {
    const std::string name = file.string();
    // Decoding stops one frame past the service's limit: a file within it is read to its end only
    // where its container declares no length.
    const auto pastTheLimit = [](double rate) {
        return static_cast<std::int64_t>(std::ceil(limits::maximumDuration * rate)) + 1;
    };
    std::optional<platform::AudioFile> audio;
    try {
        // Any PlatformError from opening or decoding is reported as unreadable audio, whatever its
        // cause.
        audio.emplace(file, pastTheLimit);
    } catch (const platform::PlatformError&) {
        return name + " is not audio that can be read (or not in a format this system decodes)";
    }
    const auto& format = audio->processingFormat();
    const double rate = format.sampleRate();
    // The rate is checked first because every length below is divided by it.
    if (rate < limits::minimumSampleRate || rate > limits::maximumSampleRate)
        return name + " is recorded at " + hertzText(rate) + "; a transcription takes " +
               hertzText(limits::minimumSampleRate) + " to " + hertzText(limits::maximumSampleRate);
    // A file wrong in both rate and channels is reported by its rate alone.
    if (format.channelCount() < 1 || format.channelCount() > limits::maximumChannels)
        return name + " has " + std::to_string(format.channelCount()) + " channels; a transcription takes 1 to " +
               std::to_string(limits::maximumChannels);
    const auto declared = audio->declaredLength();
    if (audio->continuesPastLength()) {
        // Past the limit only the container's claim tells how long the file is, where it can be trusted
        // (as the notice of a dictation that leaves part of its file out judges it).
        if (const auto stated = audio->lengthPastTheLimit())
            return name + " lasts " + clockText(static_cast<double>(*stated) / rate) +
                   ", longer than the 4 hours a transcription takes";
        return name + " is longer than the 4 hours a transcription takes" +
               (declared ? " (its container states less than it holds)" : "");
    }
    // Here the whole length is known, so the clock time is quoted only when the container also
    // declared one.
    const double seconds = static_cast<double>(audio->length()) / rate;
    if (seconds > limits::maximumDuration)
        return name + (declared ? " lasts " + clockText(seconds) + "," : std::string(" is")) +
               " longer than the 4 hours a transcription takes";
    // Checked last: a file holding no frames passes every test above.
    if (audio->length() == 0) return name + " holds no audio";
    return {};
}

std::string serviceLogHint() {
    return "the service's log says why: journalctl --user _COMM=HalvaneSpeech -p err (where no journal runs, the "
           "standard error of the bus that started the service)";
}

std::string notInstalledHint() {
    return "the speech models are not installed: `halvane-speech install` installs them";
}

}  // namespace halvane::tools
