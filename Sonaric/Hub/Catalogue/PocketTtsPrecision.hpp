#pragma once
// The numeric variant of the PocketTTS flow-LM step model loaded for the GPU placement (the other
// placements load the same files for both values). It has no raw value.

#include <array>

namespace sonaric {

enum class PocketTtsPrecision { fp16, int8 };

inline constexpr std::array<PocketTtsPrecision, 2> pocketTtsPrecisionAllCases{PocketTtsPrecision::fp16,
                                                                              PocketTtsPrecision::int8};

}  // namespace sonaric
