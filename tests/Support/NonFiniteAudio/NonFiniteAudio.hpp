#pragma once
// What a recogniser's refusal of audio holding a NaN or infinite sample says, worked out here from the
// samples (not by the framework's own formatting), and the refusal a test expects of a call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric::testing {

// "<what> has a non-finite sample (nan) at index 12 of 24000": the first such sample's value and its
// index, and the length where the refusal knows it (a recording checked as it is converted does not).
inline std::string nonFiniteText(std::span<const float> samples, bool withLength = true,
                                 std::string_view what = "Audio") {
    const auto at = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
    if (at == samples.end()) {
        ADD_FAILURE() << "every sample is finite";
        return {};
    }
    const std::string name = std::isnan(*at) ? "nan" : *at > 0 ? "inf" : "-inf";
    std::string text = std::string(what) + " has a non-finite sample (" + name + ") at index " +
                       std::to_string(at - samples.begin());
    if (withLength) text += " of " + std::to_string(samples.size());
    return text;
}

// The message of the ASRError::invalidAudioData that `body` throws; a failure of the test otherwise.
inline std::string invalidAudioMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData) << error.what();
        return error.message();
    }
    ADD_FAILURE() << "accepted";
    return {};
}

}  // namespace sonaric::testing
