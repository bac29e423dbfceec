#pragma once
// What every LuxTTS synthesis returns: the samples and how the frames were spent.

#include <vector>

namespace sonaric {

struct LuxTtsSynthesisResult {
    std::vector<float> samples;  // mono, at sampleRate
    int sampleRate = 48000;
    // Mel frames of the prompt that conditioned the (first) pass.
    int promptFrames = 0;
    // Frames generated for the target text, summed over all spans.
    int generatedFrames = 0;
    // promptFrames + generatedFrames.
    int featuresLength = 0;
    // Redraws for spurious pauses and the pauses left, summed over all spans.
    int redraws = 0;
    int residualPauses = 0;

    bool operator==(const LuxTtsSynthesisResult&) const = default;
};

}  // namespace sonaric
