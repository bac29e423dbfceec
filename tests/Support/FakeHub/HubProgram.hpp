#pragma once
// The command line of the programs that serve test releases as a local model hub, so that a person
// can try a road of the system without the public hub:
//
//   <program> [--port N] [--staging DIR]
//
// It prints the hub's address on the first line of standard output and serves until SIGINT or
// SIGTERM.

#include <filesystem>
#include <functional>
#include <string>

#include "tests/Support/FakeHub/FakeHub.hpp"

namespace fakehub {

struct HubProgram {
    std::string name;         // "speech-test-hub"
    std::string description;  // "the speech service's tiny test releases"
    std::string client;       // who is to be pointed at the hub: " for the service"
    // Writes the releases through `staging` and adds them to the hub.
    std::function<void(FakeHub& hub, const std::filesystem::path& staging)> publish;
};

// main() of such a program: 0 after a stop signal, 2 for a usage error, 1 when serving fails.
int runHubProgram(const HubProgram& program, int argc, char** argv);

}  // namespace fakehub
