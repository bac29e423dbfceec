/*
 * Formats the timing summary of one synthesis: the audio length from the sample count at 24 kHz,
 * the stage times in truncated milliseconds and the decode time per sampled step.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"

#include <algorithm>

#include "Platform/Foundation/NumberText.hpp"

namespace sonaric {

namespace {

std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

std::string chatterboxSynthesisSummary(const ChatterboxSynthesisResult& result) {
    using platform::NumberText::fixed;
    // For example, 84,480 samples give 3.52 s.
    const double seconds = static_cast<double>(result.samples.size()) / 24000.0;
    // The step count is floored at one, so a result with no steps never divides by zero.
    const double perToken =
        result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(result.decodeSteps, 1));
    return "Synthesized " + fixed(seconds, 2) + "s (" + std::to_string(result.speechTokenCount) + " tokens): prefill " +
           wholeMilliseconds(result.prefillSeconds) + "ms, decode " + fixed(perToken, 1) + "ms/token, flow " +
           wholeMilliseconds(result.flowSeconds) + "ms, vocoder " + wholeMilliseconds(result.vocoderSeconds) + "ms";
}

}  // namespace sonaric
