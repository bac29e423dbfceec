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

namespace dbustest {

std::filesystem::path PrivateBus::executable() {
    for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon", "/usr/local/bin/dbus-daemon"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

PrivateBus::PrivateBus(std::vector<std::filesystem::path> serviceDirectories,
                       std::map<std::string, std::string> environment, std::chrono::milliseconds serviceStartTimeout) {
    const auto program = executable();
    if (program.empty()) throw std::runtime_error("dbus-daemon is not installed (scripts/setup installs it)");
    char pattern[] = "/tmp/sonaric-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a folder for the bus");
    directory_ = pattern;
    {
        std::ofstream config(directory_ / "bus.conf", std::ios::trunc);
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                  "  <type>session</type>\n  <listen>unix:dir="
               << directory_.string() << "</listen>\n  <auth>EXTERNAL</auth>\n";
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
    const std::string configArg = "--config-file=" + (directory_ / "bus.conf").string();
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("DBUS_STARTER_ADDRESS");
        ::dup2(pipeFds[1], 3);
        ::execl(program.c_str(), program.c_str(), configArg.c_str(), "--nofork", "--print-address=3",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (child < 0) {
        ::close(pipeFds[0]);
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    ::setpgid(child, child);
    pid_ = child;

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
}

PrivateBus::~PrivateBus() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace dbustest
