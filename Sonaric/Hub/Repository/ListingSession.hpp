#pragma once
// The URL session a repository download lists with: the hub's shared session, or one of its own made
// from a given configuration, which is finished and invalidated however the download ends.

#include <memory>
#include <optional>

#include "Platform/Networking/URLSession.hpp"
#include "Platform/Networking/URLSessionConfiguration.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"

namespace sonaric::ModelHub::detail {

class ListingSession {
public:
    explicit ListingSession(const std::optional<platform::URLSessionConfiguration>& configuration)
        : owned_(configuration.has_value()),
          session_(configuration ? platform::URLSession::create(*configuration) : ModelHub::session()) {}
    ~ListingSession() {
        if (owned_) session_->finishTasksAndInvalidate();
    }
    ListingSession(const ListingSession&) = delete;
    ListingSession& operator=(const ListingSession&) = delete;

    const std::shared_ptr<platform::URLSession>& session() const noexcept { return session_; }

private:
    bool owned_;
    std::shared_ptr<platform::URLSession> session_;
};

}  // namespace sonaric::ModelHub::detail
