#pragma once
// The logger of the hub client (category "DownloadUtils"): transport, cache, loads and downloads.

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

// Made once, on first use.
const AppLogger& hubLogger();

}  // namespace sonaric
