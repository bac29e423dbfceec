#pragma once
// The hub's offline switch. While it is on, every network operation of the hub refuses its work
// with DownloadError::networkDisabled before sending anything.

#include <string>

namespace sonaric::ModelHub {

// False when the process starts.
bool offlineMode() noexcept;
void setOfflineMode(bool offline) noexcept;

// Throws DownloadError::networkDisabled(operation) while offline mode is on.
void checkOnline(const char* name, const std::string& argument);

}  // namespace sonaric::ModelHub
