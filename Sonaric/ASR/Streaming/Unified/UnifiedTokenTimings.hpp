#pragma once
// How both Parakeet unified recognisers time their tokens: a token lasts one encoder frame from its
// frame's start, and cuts the end of the token before it back to its own start, never below that
// token's start, so timings never overlap.

#include <vector>

#include "Sonaric/ASRShared/ASRResult.hpp"

namespace sonaric::UnifiedTokenTimings {

void append(std::vector<TokenTiming>& timings, TokenTiming timing);

}  // namespace sonaric::UnifiedTokenTimings
