#pragma once
// The one URL session of all hub traffic: ephemeral, with no credentials, cookies or cache.

#include <memory>

#include "Platform/Networking/URLSession.hpp"

namespace sonaric::ModelHub {

// Created once on first use and never replaced.
std::shared_ptr<platform::URLSession> session();

}  // namespace sonaric::ModelHub
