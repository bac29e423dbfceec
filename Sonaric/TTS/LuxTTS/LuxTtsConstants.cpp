/*
 * Keeps the vocoder bucket list as a function-local static, built on first call.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"

namespace sonaric::LuxTtsConstants {

const std::vector<int>& vocoderBuckets() {
    static const std::vector<int> buckets{282, 555};
    return buckets;
}

}  // namespace sonaric::LuxTtsConstants
