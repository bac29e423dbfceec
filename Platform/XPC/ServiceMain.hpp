#pragma once
// The entry point of a service program that the bus starts on demand.
//
//   int main(int argc, char** argv) {
//       return xpc::serviceMain(argc, argv, {.name = "HalvaneCamera", .serviceName = "com.ostrel.HalvaneCamera",
//                                             .summary = "…", .environment = {…},
//                                             .makeDelegate = [] { return std::make_shared<Delegate>(); }});
//   }
//
// - `--help` (or `-h`) prints the usage on standard output and returns 0 without touching the bus:
//   what the program is, that the bus starts it, the environment it reads and its exit statuses.
// - Any other argument is a wrong command line: a line saying so on standard error, status 2.
// - Otherwise the delegate is made and a service listener serves the name on the bus that started
//   the program (else the session bus) until the bus goes (status 0); the service usually ends the
//   process itself after its last connection. A person who starts the program by hand without a bus,
//   or while another process owns the name, gets one line on standard error saying so and status 1.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/XPC/Listener.hpp"

namespace xpc {

struct ServiceProgram {
    // The program's name, for its messages.
    std::string name;
    // The well-known bus name it serves.
    std::string serviceName;
    // What the service does, for --help (a paragraph; lines end with '\n').
    std::string summary;
    // The variables the service reads besides the bus's own, each with what it means.
    std::vector<std::pair<std::string, std::string>> environment;
    // Called once the command line is taken; the listener holds the delegate only weakly, so the
    // caller of serviceMain keeps it alive for as long as the listener serves.
    std::function<std::shared_ptr<ListenerDelegate>()> makeDelegate;
};

namespace ServiceExitStatus {
inline constexpr int served = 0;
// No bus could be reached, or another process owns the name.
inline constexpr int cannotServe = 1;
// A wrong command line, the status every program of this system uses for it.
inline constexpr int usage = 2;
}  // namespace ServiceExitStatus

// The usage `--help` prints.
std::string serviceUsage(const ServiceProgram& program);

// Runs the program as described above and returns its exit status.
int serviceMain(int argc, char** argv, const ServiceProgram& program);

}  // namespace xpc
