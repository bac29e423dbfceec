/*
 * A path check for stage bundles that reports failures instead of throwing.
 */
#include "Sonaric/TTS/Runtime/StageBundleLoading.hpp"

#include <system_error>

namespace sonaric::SynthesisRuntime {

bool bundleItemExists(const std::filesystem::path& path) {
    std::error_code error;
    // A failed file-system query counts as absent, so the loader reports the bundle as missing.
    return std::filesystem::exists(path, error) && !error;
}

}  // namespace sonaric::SynthesisRuntime
