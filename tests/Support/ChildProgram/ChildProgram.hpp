#pragma once
// Programs of the build run as child processes by tests that drive them as a person would.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace testsupport {

// A program running as a child, its standard output and error read through one pipe. Killed and
// reaped on every path, and ended with the test program however that ends (ChildProcess.hpp).
class ChildProgram {
public:
    // How long a wait may last before the program counts as hung (a guard, not a measure).
    static constexpr auto hangGuard = std::chrono::seconds(60);

    ChildProgram(std::string program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::move(program));
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        pid_ = startProcess([&] {
            ::dup2(ends[1], STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
            ::execv(argv[0], argv.data());
        });
        ::close(ends[1]);
        output_ = ends[0];
    }
    ~ChildProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    // Reads until `text` has appeared (true) or the output ends or the guard runs out (false).
    bool waitForOutput(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        while (text_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const auto got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) return text_.find(text) != std::string::npos;
            text_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    pid_t pid() const noexcept { return pid_; }
    void interrupt() { ::kill(pid_, SIGINT); }
    void signal(int number) { ::kill(pid_, number); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The exit status once the program has ended (all its output read), or -1 after the guard.
    int exitStatus() {
        waitForOutput(std::string(1, '\0'));  // reads to the end
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        int raw = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = raw;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    const std::string& output() const { return text_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
    std::optional<int> status_;
};

}  // namespace testsupport
