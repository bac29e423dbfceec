#pragma once
// What the form-option scorer chose, with the model's raw answers for the given options.

#include <cstdint>
#include <string>
#include <vector>

namespace sonaric {

struct ZimS1FormsResult {
    std::int64_t selectedIndex = 0;
    std::string selectedOption;
    // Softmax of the live logits, recomputed by the scorer: one per given option.
    std::vector<float> probabilities;
    // The model's "probabilities" and "logits" for the given options (the first n of 32).
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    // Options whose bytes were cut, in increasing order.
    std::vector<std::int64_t> truncatedOptionIndices;

    bool operator==(const ZimS1FormsResult&) const = default;
};

}  // namespace sonaric
