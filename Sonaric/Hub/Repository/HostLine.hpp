#pragma once
// The one-line host description that model loads log once per process ("Host environment: ...") and
// append to their timing lines. A small stand-in private to the hub until the framework core's
// system information is available; it keeps the same line shape with this host's values.

#include <string>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric::ModelHub::detail {

// "<OS> <version>, arch=<machine>, chip=<CPU model>, cores=<online>/<configured>, mem=<size>, rosetta=false"
std::string hostSummary();

// Logs "Host environment: " + hostSummary() at info level through `logger`, the first time any
// caller in the process asks; later calls log nothing.
void logHostOnce(const AppLogger& logger);

}  // namespace sonaric::ModelHub::detail
