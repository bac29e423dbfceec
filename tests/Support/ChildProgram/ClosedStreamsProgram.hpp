#pragma once
// A program of the build started as a careless parent may start one: with its standard descriptors
// 0, 1 and 2 closed. Killed and reaped on every path, and ended with the test program however that
// ends (ChildProcess.hpp).
//
//   testsupport::ClosedStreamsProgram tool(TOOL, {"status"});
//   ... once it is under way: tool.descriptorTarget(2) == "/dev/null"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/ChildProgram/ChildProcess.hpp"

extern char** environ;

namespace testsupport {

class ClosedStreamsProgram {
public:
    // `environment` (NAME=value each) replaces the test's own when it is given.
    ClosedStreamsProgram(std::string program, std::vector<std::string> arguments,
                         std::optional<std::vector<std::string>> environment = std::nullopt) {
        arguments.insert(arguments.begin(), std::move(program));
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (environment) {
            for (auto& variable : *environment) envp.push_back(variable.data());
            envp.push_back(nullptr);
        }
        char** const childEnvironment = environment ? envp.data() : environ;
        pid_ = startProcess([&] {
            // Only async-signal-safe calls between fork and exec: the test process has threads.
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
            ::execve(argv[0], argv.data(), childEnvironment);
        });
        if (pid_ < 0) throw std::runtime_error("fork");
    }
    ~ClosedStreamsProgram() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ClosedStreamsProgram(const ClosedStreamsProgram&) = delete;
    ClosedStreamsProgram& operator=(const ClosedStreamsProgram&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // What the program's descriptor `descriptor` refers to now ("/dev/null", "socket:[…]", a path),
    // or "(closed)".
    std::string descriptorTarget(int descriptor) const {
        const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(descriptor);
        char target[PATH_MAX];
        const auto length = ::readlink(link.c_str(), target, sizeof target);
        return length < 0 ? std::string("(closed)") : std::string(target, static_cast<std::size_t>(length));
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status once the program has ended, 128 plus the signal's number when a signal ended
    // it, -1 when it is still running after the hang guard.
    int exitStatus() {
        if (!status_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int raw = 0;
            while (::waitpid(pid_, &raw, WNOHANG) != pid_) {
                if (std::chrono::steady_clock::now() > deadline) return -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
