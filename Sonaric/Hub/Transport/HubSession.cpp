/*
 * Builds the one shared hub session on first call from an ephemeral configuration with credential
 * storage, cookie storage, cookie sending and the URL cache all off; later calls return the same
 * pointer.
 */
#include "Sonaric/Hub/Transport/HubSession.hpp"

namespace sonaric::ModelHub {

std::shared_ptr<platform::URLSession> session() {
    static const std::shared_ptr<platform::URLSession> shared = [] {
        auto configuration = platform::URLSessionConfiguration::ephemeral();
        configuration.hasCredentialStorage = false;
        configuration.hasCookieStorage = false;
        configuration.httpShouldSetCookies = false;
        configuration.hasURLCache = false;
        return platform::URLSession::create(configuration);
    }();
    return shared;
}

}  // namespace sonaric::ModelHub
