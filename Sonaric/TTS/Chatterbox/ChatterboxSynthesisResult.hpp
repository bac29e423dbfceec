#pragma once
// What one Chatterbox synthesis (multilingual or Tindel) hands back to its manager: the samples and
// the counts and stage times of the summary line the manager logs.

#include <cstdint>
#include <string>
#include <vector>

namespace sonaric {

struct ChatterboxSynthesisResult {
    // 24 kHz mono.
    std::vector<float> samples;
    // Speech tokens handed to the flow model (with the Tindel model's three silence tokens).
    std::int64_t speechTokenCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    // Tokens sampled, the stop token included.
    std::int64_t decodeSteps = 0;
    double flowSeconds = 0;
    double vocoderSeconds = 0;
};

// "Synthesized 3.52s (88 tokens): prefill 121ms, decode 14.2ms/token, flow 310ms, vocoder 95ms": whole
// milliseconds truncated toward zero, the decode time per step (at least one step) with one decimal.
std::string chatterboxSynthesisSummary(const ChatterboxSynthesisResult& result);

}  // namespace sonaric
