#include <atomic>
#include <string>

#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"

namespace sonaric::ModelHub {

namespace {
// Written by the host around installations and read by every hub operation on any thread.
std::atomic<bool> offline{false};
}  // namespace

bool offlineMode() noexcept {
    return offline.load();
}
void setOfflineMode(bool value) noexcept {
    offline.store(value);
}

void checkOnline(const char* name, const std::string& argument) {
    if (offlineMode()) throw DownloadError::networkDisabled(std::string(name) + "(" + argument + ")");
}

}  // namespace sonaric::ModelHub
