#pragma once

#include <string_view>

namespace sonaric::TtsConstants {

// The voice to offer when a caller has no preference.
inline constexpr std::string_view recommendedVoice = "af_heart";

}  // namespace sonaric::TtsConstants
