#pragma once
// A private bus whose service file for a name starts a program that never takes the name: it hangs,
// or it exits with status 0 at once. The bus answers the client's connect call only when its start
// limit has passed, with org.freedesktop.DBus.Error.TimedOut; the program records each start, so a
// test sees how often the client had the bus try.
//
//   dbustest::ServiceThatNeverStarts broken(scratch, "com.ostrel.Example",
//                                           dbustest::ServiceThatNeverStarts::Behaviour::hangs, 10s);
//   run a client against broken.address(); then broken.starts() == 1

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Foundation/FileIO.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace dbustest {

class ServiceThatNeverStarts {
public:
    enum class Behaviour { hangs, exitsAtOnce };

    // `scratch` must exist and its path need no quoting in a service file.
    ServiceThatNeverStarts(const std::filesystem::path& scratch, const std::string& serviceName, Behaviour behaviour,
                           std::chrono::milliseconds startTimeout)
        : record_(scratch / "starts") {
        const auto services = scratch / "services-never-starting";
        std::filesystem::create_directories(services);
        const auto program = scratch / "never-takes-its-name";
        {
            std::ofstream script(program);
            script << "#!/bin/sh\necho started >> '" << record_.string() << "'\n"
                   << (behaviour == Behaviour::hangs ? "exec sleep 600\n" : "exit 0\n");
        }
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(services / (serviceName + ".service"))
            << "[D-BUS Service]\nName=" << serviceName << "\nExec=" << program.string() << "\n";
        bus_ = std::make_unique<PrivateBus>(std::vector<std::filesystem::path>{services},
                                            std::map<std::string, std::string>{}, startTimeout);
    }

    const std::string& address() const noexcept { return bus_->address(); }

    // How many times the bus has started the program so far.
    int starts() const {
        // No record yet: the bus has not started the program.
        if (!std::filesystem::exists(record_)) return 0;
        const std::string lines = platform::FileIO::readRegularFile(record_, std::size_t{1} << 20);
        return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    }

    // Waits until the bus has started the program at least once (false after the hang guard).
    bool waitForStart() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (starts() == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::filesystem::path record_;
    std::unique_ptr<PrivateBus> bus_;
};

}  // namespace dbustest
