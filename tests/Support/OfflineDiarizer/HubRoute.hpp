#pragma once
// Sends the hub's requests to a local fake hub for one scope: online, no revision overrides, and
// retries without waiting; everything is put back at the end of the scope.
//
//   fakehub::FakeHub hub;
//   tinydiarizer::HubRoute route(hub);

#include "tests/Support/FakeHub/FakeHub.hpp"

namespace tinydiarizer {

class HubRoute {
public:
    explicit HubRoute(const fakehub::FakeHub& hub);
    ~HubRoute();
    HubRoute(const HubRoute&) = delete;
    HubRoute& operator=(const HubRoute&) = delete;
};

}  // namespace tinydiarizer
