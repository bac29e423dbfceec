#include "tests/Support/DBus/PrivateBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/LockedTemporary.hpp"

namespace dbustest {

namespace {

// The bus folders of this user in /tmp that their owner left, swept by the next bus made.
const platform::LockedTemporary::Abandoned abandonedBusFolder{
    platform::LockedTemporary::Kind::folder, {"sonaric-bus-"}, "", {"bus.conf", "bus"}, {}};

// The process group's first member, forked from the test process: it waits for the test process to
// go, however that ends (a return, the watchdog's _exit, ctest's SIGKILL), and then ends the group:
// the daemon and every service it started. It learns of the end from `guard`, the read end of a pipe
// whose write end only the test process holds (closed on exec, and here). Async-signal-safe calls only
// (the test process has threads).
[[noreturn]] void guardTheGroup(int guard) {
    if (guard != STDIN_FILENO) ::dup2(guard, STDIN_FILENO);
    // Its copies of the test process's descriptors would keep other guards' pipes, the test's output
    // and the folders' locks open after the test process.
    ::close_range(STDIN_FILENO + 1, ~0U, 0);
    char byte = 0;
    for (;;) {
        const auto got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
}

}  // namespace

std::filesystem::path PrivateBus::executable() {
    for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon", "/usr/local/bin/dbus-daemon"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

PrivateBus::PrivateBus(std::vector<std::filesystem::path> serviceDirectories,
                       std::map<std::string, std::string> environment, std::chrono::milliseconds serviceStartTimeout) {
    const auto program = executable();
    if (program.empty()) throw std::runtime_error("dbus-daemon is not installed (scripts/setup installs it)");
    // In /tmp, not the test's own folder: a socket's path must fit in 108 bytes.
    platform::LockedTemporary::sweep("/tmp", abandonedBusFolder);
    try {
        folder_.emplace(platform::LockedTemporary::make(platform::LockedTemporary::Kind::folder, "/tmp",
                                                        abandonedBusFolder.prefixes.front()));
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("cannot create a folder for the bus: ") + error.what());
    }
    directory_ = folder_->path();
    {
        std::ofstream config(directory_ / "bus.conf", std::ios::trunc);
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                  "  <type>session</type>\n  <listen>unix:path="
               << (directory_ / "bus").string() << "</listen>\n  <auth>EXTERNAL</auth>\n";
        for (const auto& services : serviceDirectories)
            config << "  <servicedir>" << std::filesystem::absolute(services).string() << "</servicedir>\n";
        config << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
                  "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                  "  <limit name=\"service_start_timeout\">"
               << serviceStartTimeout.count() << "</limit>\n</busconfig>\n";
    }
    // Services the daemon started are orphaned when it ends; as a subreaper we get them back to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe for the bus address");
    int guardFds[2];
    if (::pipe2(guardFds, O_CLOEXEC) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("cannot create a pipe for the bus's guard");
    }
    const std::string configArg = "--config-file=" + (directory_ / "bus.conf").string();
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::close(guardFds[1]);
        const pid_t daemon = ::fork();
        if (daemon < 0) ::_exit(127);
        if (daemon > 0) guardTheGroup(guardFds[0]);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("DBUS_STARTER_ADDRESS");
        ::dup2(pipeFds[1], 3);
        ::execl(program.c_str(), program.c_str(), configArg.c_str(), "--nofork", "--print-address=3",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ::close(guardFds[0]);
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(guardFds[1]);
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    ::setpgid(child, child);
    pid_ = child;
    guard_ = guardFds[1];

    // A hang guard only: the daemon prints its address as soon as it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{pipeFds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[512];
        const auto got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        stop();
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("dbus-daemon did not come up");
    }
    address_ = line.substr(0, end);
}

void PrivateBus::stop() noexcept {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    for (;;) {
        int status = 0;
        while (::waitpid(-group, &status, WNOHANG) > 0) {
        }
        // No member left, reaped or not ours to reap: done.
        if (::kill(-group, 0) != 0 && errno == ESRCH) break;
        if (!killed && std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
            ::kill(-group, SIGKILL);
            killed = true;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (guard_ >= 0) ::close(guard_);
    guard_ = -1;
}

PrivateBus::~PrivateBus() {
    stop();
    // Removed while its lock is held, which the folder's LockedTemporary then gives up.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace dbustest
