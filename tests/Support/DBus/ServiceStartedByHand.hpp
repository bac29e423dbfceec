#pragma once
// A service program started by hand, as a person would from a shell: asked for its usage, given an
// argument it does not take, without a bus, and while another process owns its name. Each run must
// end at once with its status and its message, never abort. Started with its standard descriptors
// closed, it serves with /dev/null on each of them, and SIGTERM ends it with status 0.
//
//   TEST(Service, StartedByHandEndsWithAStatusAndAMessage) {
//       dbustest::expectServiceStartedByHandEndsCleanly(SERVICE_PROGRAM, "com.ostrel.Example", scratch);
//   }

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/Listener.hpp"
#include "tests/Support/ChildProgram/ChildProgram.hpp"
#include "tests/Support/ChildProgram/ClosedStreamsProgram.hpp"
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
        {"no session bus",
         {},
         {"XDG_RUNTIME_DIR=" + runtime.string()},
         false,
         1,
         {cannotServe + "no session bus"},
         true},
        {"neither the bus's address nor a runtime folder", {}, {}, false, 1, {cannotServe}, true},
        {"an address where no bus listens",
         {},
         {"DBUS_SESSION_BUS_ADDRESS=" + nowhere},
         false,
         1,
         {cannotServe, nowhere},
         true},
        {"its name owned by another process",
         {},
         {onTheBus},
         true,
         1,
         {cannotServe + "the name \"" + serviceName + "\" is already owned by another connection to the bus"},
         true},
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

    // Started with descriptors 0 to 2 closed (a parent that closed them, `program 2>&-`): a file the
    // service opens would take one of them and get its messages and log lines. Once it serves (a
    // client's connection is accepted), each is /dev/null; SIGTERM, the way a session asks a
    // service to stop, ends it with status 0 as the end of its last connection does.
    {
        SCOPED_TRACE("standard descriptors closed, then SIGTERM");
        testsupport::ClosedStreamsProgram service(
            program, {},
            std::vector<std::string>{onTheBus, "HOME=" + scratch.string(),
                                     "XDG_DATA_HOME=" + (scratch / "data").string(), "TMPDIR=" + scratch.string()});
        std::shared_ptr<xpc::Connection> client;
        const auto deadline = std::chrono::steady_clock::now() + testsupport::ChildProgram::hangGuard;
        while (!client && std::chrono::steady_clock::now() < deadline) {
            // No service file on this bus: until the program owns its name, the bus refuses at once.
            auto attempt = xpc::Connection::connectToService(serviceName, bus.address());
            attempt->resume();
            while (attempt->peerName().empty() && attempt->invalidationReason().empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!attempt->peerName().empty()) {
                client = attempt;
            } else {
                attempt->invalidate();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(client) << "the service never served its name";
        for (int descriptor = 0; descriptor <= 2; ++descriptor)
            EXPECT_EQ(service.descriptorTarget(descriptor), "/dev/null") << "descriptor " << descriptor;
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitStatus(), 0);
        client->invalidate();
    }
}

}  // namespace dbustest
