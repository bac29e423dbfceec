#pragma once
// The check every entry runs where audio from outside becomes a model input that must be a signal
// (voice-cloning references, enhancement inputs, speaker enrolment and embedding clips, recognition
// inputs and live recognisers' buffers). A NaN or infinite sample passes through resampling and
// feature extraction unchanged and turns a whole encoder output, or a recurrent state, into NaN
// without any error; so such audio is refused with the family's own input error before any model
// sees it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Foundation/NumberText.hpp"

namespace sonaric {

// The index of the first sample that is NaN or infinite.
inline std::optional<std::size_t> firstNonFiniteSample(std::span<const float> samples) noexcept {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) return i;
    }
    return std::nullopt;
}

// "<what> has a non-finite sample (nan) at index 12 of 24000".
inline std::string nonFiniteSampleMessage(std::string_view what, std::span<const float> samples, std::size_t index) {
    return std::string(what) + " has a non-finite sample (" + platform::NumberText::description(samples[index]) +
           ") at index " + std::to_string(index) + " of " + std::to_string(samples.size());
}

// "<what> has a non-finite sample (nan) at index 12", for audio whose length is not known yet (a
// recording checked block by block while it is converted).
inline std::string nonFiniteSampleMessage(std::string_view what, float value, std::int64_t index) {
    return std::string(what) + " has a non-finite sample (" + platform::NumberText::description(value) + ") at index " +
           std::to_string(index);
}

// Throws makeError(message) when a sample is not finite; makeError returns the family's error.
template <class MakeError>
void requireFiniteSamples(std::span<const float> samples, std::string_view what, MakeError&& makeError) {
    if (const auto index = firstNonFiniteSample(samples)) throw makeError(nonFiniteSampleMessage(what, samples, *index));
}

}  // namespace sonaric
