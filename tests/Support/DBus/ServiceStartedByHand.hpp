#pragma once
// A service program started by hand, as a person would from a shell: asked for its usage, given an
// argument it does not take, without a bus, and while another process owns its name. Each run must
// end at once with its status and its message, never abort.
//
//   TEST(Service, StartedByHandEndsWithAStatusAndAMessage) {
//       dbustest::expectServiceStartedByHandEndsCleanly(SERVICE_PROGRAM, "com.ostrel.Example", scratch);
//   }

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/XPC/Listener.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace dbustest {

// `scratch` must exist. The program runs with no environment but what each case gives it.
inline void expectServiceStartedByHandEndsCleanly(const std::string& program, const std::string& serviceName,
                                                  const std::filesystem::path& scratch) {
    const std::string name = std::filesystem::path(program).filename().string();
    const auto runtime = scratch / "runtime-without-bus";
    std::filesystem::create_directories(runtime);
    PrivateBus bus;
    const std::string onTheBus = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
    const std::string nowhere = "unix:path=" + (scratch / "no-bus-here").string();
    const std::string cannotServe = name + ": cannot serve " + serviceName + ": ";
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool nameTaken;
        int status;
        std::vector<std::string> said;
        bool oneLine;
    } cases[] = {
        {"--help without a bus",
         {"--help"},
         {},
         false,
         0,
         {"Usage: " + name + " [--help]", serviceName, "service file", "DBUS_SESSION_BUS_ADDRESS", "Exit status:"},
         false},
        // Where the name is free, the usage must not wait to serve it instead.
        {"--help on a bus", {"--help"}, {onTheBus}, false, 0, {"Usage: " + name + " [--help]"}, false},
        {"-h on a bus", {"-h"}, {onTheBus}, false, 0, {"Usage: " + name + " [--help]"}, false},
        {"an argument it does not take",
         {"--frobnicate"},
         {onTheBus},
         false,
         2,
         {name + ": unknown argument \"--frobnicate\"", "--help"},
         false},
        {"no session bus", {}, {"XDG_RUNTIME_DIR=" + runtime.string()}, false, 1, {cannotServe + "no session bus"}, true},
        {"neither the bus's address nor a runtime folder", {}, {}, false, 1, {cannotServe}, true},
        {"an address where no bus listens", {}, {"DBUS_SESSION_BUS_ADDRESS=" + nowhere}, false, 1,
         {cannotServe, nowhere}, true},
        {"its name owned by another process", {}, {onTheBus}, true, 1,
         {cannotServe + "the name \"" + serviceName + "\" is already owned by another connection to the bus"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<xpc::Listener> owner;
        if (c.nameTaken) {
            owner = xpc::Listener::make(serviceName, bus.address());
            owner->resume();
        }
        std::vector<std::string> arguments{"-i"};
        arguments.insert(arguments.end(), c.environment.begin(), c.environment.end());
        arguments.push_back(program);
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        testsupport::ChildProgram run("/usr/bin/env", arguments);
        EXPECT_EQ(run.exitStatus(), c.status) << "(-1: killed by a signal, or still running)\n" << run.output();
        const auto& said = run.output();
        for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
        EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
        if (c.oneLine) EXPECT_TRUE(said.ends_with("\n") && std::count(said.begin(), said.end(), '\n') == 1) << said;
        if (owner) owner->invalidate();
    }
}

}  // namespace dbustest
