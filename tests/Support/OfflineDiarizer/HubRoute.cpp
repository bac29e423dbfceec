/*
 * Routes the hub's model downloads to a fake hub for one scope: the constructor forces online
 * mode, points the registry at the hub's URL, clears revision overrides and makes retry sleeps
 * instant; the destructor restores sleeping, online mode and the base URL.
 */
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace tinydiarizer {

HubRoute::HubRoute(const fakehub::FakeHub& hub) {
    sonaric::ModelHub::setOfflineMode(false);
    sonaric::ModelRegistry::setBaseURL(hub.baseURL());
    sonaric::ModelRegistry::setRevisionOverrides({});
    sonaric::RetryPolicy::setSleepFunction([](double) {});
}

HubRoute::~HubRoute() {
    sonaric::RetryPolicy::setSleepFunction(nullptr);
    sonaric::ModelHub::setOfflineMode(false);
    sonaric::ModelRegistry::resetBaseURL();
}

}  // namespace tinydiarizer
