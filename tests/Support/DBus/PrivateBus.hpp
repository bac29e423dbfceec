#pragma once
// A private dbus-daemon for tests: its own configuration and socket in a fresh directory, looking
// for D-Bus service files in the given directories, so that services are started by real activation.
//
//   dbustest::PrivateBus bus({serviceDirectory}, {{"TMPDIR", scratch}});
//   auto connection = xpc::Connection::connectToService("com.ostrel.Example", bus.address());
//
// The daemon runs in a process group of its own, and every service it starts stays in that group;
// the destructor ends the whole group and reaps it (the test process becomes a subreaper so that
// services orphaned by the daemon's end come back to it), so no process outlives the test. A test
// process that ends without the destructor (its watchdog's _exit, ctest's SIGKILL) takes the group
// with it all the same: a guard in the group ends it once the test process is gone. The bus's folder,
// /tmp/sonaric-bus-<UUID>, is locked while the bus lives (LockedTemporary); one that a killed process
// left is swept by the next bus made.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/LockedTemporary.hpp"

namespace dbustest {

class PrivateBus {
public:
    // `environment` is added to the daemon's environment, which the services it starts inherit.
    // `serviceStartTimeout` is how long the daemon waits for a service it started to take its name
    // before it answers the client with TimedOut (the daemon's own default is two minutes).
    // Throws std::runtime_error when dbus-daemon is not installed or does not come up.
    explicit PrivateBus(std::vector<std::filesystem::path> serviceDirectories = {},
                        std::map<std::string, std::string> environment = {},
                        std::chrono::milliseconds serviceStartTimeout = std::chrono::minutes(2));
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const noexcept { return address_; }
    // The daemon's process group, which every service it starts joins (and the guard).
    pid_t processGroup() const noexcept { return pid_; }

    // The dbus-daemon program, or empty when none is installed.
    static std::filesystem::path executable();

private:
    void stop() noexcept;

    std::optional<platform::LockedTemporary> folder_;
    std::filesystem::path directory_;
    std::string address_;
    pid_t pid_ = -1;
    // The write end of the guard's pipe: the guard ends the group when it closes.
    int guard_ = -1;
};

}  // namespace dbustest
