/*
 * Returns the text the build defines as SONARIC_VERSION.
 */
#include "Sonaric/Version.hpp"

namespace sonaric {
const char* version() noexcept {
    return SONARIC_VERSION;
}
}  // namespace sonaric
