#pragma once
// The ways a client cannot reach a service, each with the reason the client should pass on: no
// session bus, an address where no bus listens, one that is not a bus address at all, a bus without
// the service's file, and a service file whose program is gone (a prefix moved after the install).
//
//   dbustest::UnreachableService unreachable(scratch, "com.ostrel.Example");
//   for (const auto& way : unreachable.ways()) { /* connect through way.address or way.environment */ }

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/Support/DBus/PrivateBus.hpp"

namespace dbustest {

struct UnreachableWay {
    std::string what;
    // The bus address to give the client; empty for the session bus, to be reached with `environment`.
    std::string address;
    // For the session bus: the variables to set (NAME=value) after DBUS_SESSION_BUS_ADDRESS is unset.
    std::vector<std::string> environment;
    // Each is part of the reason.
    std::vector<std::string> reason;
    // The README section the client points to: where the bus looks for service files, which bears on
    // every bus that could be reached; how to start one's own where there is no session bus; none for
    // what is no bus address at all.
    std::string section = "How the bus finds the services";
};

class UnreachableService {
public:
    // `scratch` must exist; the buses live as long as this object.
    UnreachableService(const std::filesystem::path& scratch, const std::string& serviceName) {
        const auto runtime = scratch / "runtime-without-bus";
        const auto services = scratch / "services-of-a-moved-prefix";
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(services);
        const auto gone = scratch / "moved-prefix" / "bin" / "program";
        std::ofstream(services / (serviceName + ".service"))
            << "[D-BUS Service]\nName=" << serviceName << "\nExec=" << gone.string() << "\n";
        withoutServiceFile_ = std::make_unique<PrivateBus>();
        withMissingProgram_ = std::make_unique<PrivateBus>(std::vector<std::filesystem::path>{services});
        const auto nowhere = "unix:path=" + (scratch / "no-bus-here").string();
        ways_ = {
            {"no session bus", "", {"XDG_RUNTIME_DIR=" + runtime.string()},
             {"no session bus: DBUS_SESSION_BUS_ADDRESS is not set", (runtime / "bus").string()},
             "A private bus, or the build tree's service"},
            {"no bus at the address", nowhere, {}, {"cannot connect to the message bus at \"" + nowhere + "\""}},
            {"not a bus address", "garbage", {}, {"not a D-Bus address: \"garbage\""}, ""},
            {"no service file", withoutServiceFile_->address(), {},
             {"org.freedesktop.DBus.Error.ServiceUnknown: ", serviceName}},
            {"a service file whose program is gone", withMissingProgram_->address(), {},
             {"org.freedesktop.DBus.Error.Spawn.ExecFailed: ", serviceName}},
        };
    }

    const std::vector<UnreachableWay>& ways() const noexcept { return ways_; }

private:
    std::unique_ptr<PrivateBus> withoutServiceFile_;
    std::unique_ptr<PrivateBus> withMissingProgram_;
    std::vector<UnreachableWay> ways_;
};

}  // namespace dbustest
