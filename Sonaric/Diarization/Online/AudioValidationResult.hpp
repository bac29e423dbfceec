#pragma once
// The outcome of the online diarizer's audio check.

#include <string>
#include <vector>

namespace sonaric {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    // One text per problem found.
    std::vector<std::string> issues;
};

}  // namespace sonaric
