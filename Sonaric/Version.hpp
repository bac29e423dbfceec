#pragma once

namespace sonaric {
// The framework's version, "major.minor.patch".
const char* version() noexcept;
}  // namespace sonaric
