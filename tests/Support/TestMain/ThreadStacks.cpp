#include "tests/Support/TestMain/ThreadStacks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Platform/Foundation/FileIO.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

extern char** environ;

namespace sonaric::testing {

namespace {

std::optional<std::string> kernelReport(const std::string& path) {
    try {
        return platform::FileIO::readKernelReport(path, platform::FileIO::kKernelReportBytes);
    } catch (...) {
        return std::nullopt;
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The fields after the command name of /proc/<pid>/stat (the name may hold blanks and parentheses).
std::optional<std::string> statFields(const std::string& path) {
    const auto stat = kernelReport(path);
    if (!stat) return std::nullopt;
    const auto end = stat->rfind(')');
    if (end == std::string::npos || end + 2 > stat->size()) return std::nullopt;
    return stat->substr(end + 2);
}

// The thread ids of process `pid`; nullopt when they cannot be listed.
std::optional<std::vector<std::string>> threadIds(pid_t pid) {
    DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (listing == nullptr) return std::nullopt;
    std::vector<std::string> threads;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.') threads.emplace_back(entry->d_name);
    ::closedir(listing);
    return threads;
}

// Threads sent the stopping signal that have reached its handler.
std::atomic<int> stoppedThreads{0};

void stayStopped(int) {
    stoppedThreads.fetch_add(1);
    // Every signal is blocked here (the handler's mask), so nothing ever ends the wait; the process
    // ends with the watchdog's exit.
    for (;;) ::pause();
}

// Runs gdb on `pid`; false when it could not be started or did not end well.
bool runDebugger(pid_t pid, std::chrono::seconds limit) {
    const std::string target = std::to_string(pid);
    std::vector<std::string> arguments{"gdb", "-p", target, "-batch", "-nx",
                                       // Nothing is fetched: the machines have no network, and a lookup
                                       // would only spend the time left.
                                       "-iex", "set debuginfod enabled off", "-ex", "set pagination off", "-ex",
                                       "set width 0", "-ex", "set print frame-arguments scalars", "-ex",
                                       "thread apply all bt"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "DEBUGINFOD_URLS=", 16) != 0) environment.push_back(*entry);
    environment.push_back(nullptr);

    // The child writes why its exec failed to this pipe, which an exec that succeeds closes.
    int execFailure[2];
    if (::pipe2(execFailure, O_CLOEXEC) != 0) {
        writeError("  gdb cannot be started: " + std::string(std::strerror(errno)) + "\n");
        return false;
    }
    // Forked on this thread, the watchdog's, which lives until the program ends: the other threads,
    // the one that starts the tests' processes among them, are stopped by now.
    const pid_t debugger = testsupport::startProcessFromThisThread([&] {
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            const int error = errno;
            (void)!::write(execFailure[1], &error, sizeof error);
            ::_exit(127);
        }
        if (input != STDIN_FILENO) ::close(input);
        ::execvpe("gdb", argv.data(), environment.data());
        const int error = errno;
        (void)!::write(execFailure[1], &error, sizeof error);
    });
    int failed = debugger < 0 ? errno : 0;
    ::close(execFailure[1]);
    if (debugger > 0) {
        int error = 0;
        ssize_t got;
        while ((got = ::read(execFailure[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof error)) {
            failed = error;
            ::waitpid(debugger, nullptr, 0);
        }
    }
    ::close(execFailure[0]);
    if (failed != 0) {
        writeError(failed == ENOENT ? std::string("  gdb is not installed (scripts/setup installs it): no stacks\n")
                                    : "  gdb cannot be started: " + std::string(std::strerror(failed)) + "\n");
        return false;
    }
    // gdb stops every thread of the process while it reads them, this one included when it is the
    // process's own; the limit counts from here all the same.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(debugger, &status, WNOHANG);
        if (ended == debugger) break;
        if (ended < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            writeError("  gdb did not finish within " + std::to_string(limit.count()) + " s; ended\n");
            ::kill(debugger, SIGKILL);
            ::waitpid(debugger, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void writeError(const std::string& text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void allowDebuggerToAttach() noexcept {
    // Fails harmlessly (EINVAL) where Yama is not in the kernel.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
}

std::string threadStates(pid_t pid) {
    const auto threads = threadIds(pid);
    if (!threads) return "  (the threads of process " + std::to_string(pid) + " cannot be listed)\n";
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::string states;
    for (const auto& thread : *threads) {
        const std::string base = task + "/" + thread;
        const auto name = kernelReport(base + "/comm");
        const auto fields = statFields(base + "/stat");
        const auto channel = kernelReport(base + "/wchan");
        states += "  thread " + thread + " (" + trimmed(name.value_or("?")) + ") state " +
                  (fields && !fields->empty() ? fields->substr(0, 1) : std::string("?")) + ", waiting in " +
                  trimmed(channel.value_or("?")) + "\n";
    }
    return states;
}

void printThreadStacks(pid_t pid, std::chrono::seconds limit, const std::optional<std::string>& states) {
    writeError("Threads of process " + std::to_string(pid) + ":\n");
    writeError(states ? *states : threadStates(pid));
    writeError("Stacks of process " + std::to_string(pid) + ":\n");
    if (!runDebugger(pid, limit)) writeError("  (no complete stacks from gdb; the thread states above stand)\n");
}

int stopOtherThreads(std::chrono::milliseconds limit) {
    const int signal = SIGRTMAX;
    struct sigaction action {};
    action.sa_handler = stayStopped;
    sigfillset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) return -1;
    const pid_t process = ::getpid();
    const auto self = std::to_string(::gettid());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::set<std::string> signalled;
    int sent = 0;
    // A thread started while the others were being stopped shows in the next listing; a listing with
    // no new thread ends it. The bound keeps a thread that starts threads without end from holding
    // the watchdog here.
    for (int round = 0; round < 16; ++round) {
        const auto threads = threadIds(process);
        if (!threads) return -1;
        bool found = false;
        for (const auto& thread : *threads) {
            if (thread == self || !signalled.insert(thread).second) continue;
            found = true;
            // A thread that has ended meanwhile is not waited for.
            if (::syscall(SYS_tgkill, process, std::stoi(thread), signal) == 0) ++sent;
        }
        if (!found) break;
        while (stoppedThreads.load() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent - stoppedThreads.load();
}

std::vector<ProcessEntry> descendants(pid_t ancestor) {
    std::multimap<pid_t, ProcessEntry> byParent;
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return {};
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const auto fields = statFields(base + "/stat");
        if (!fields) continue;
        // "<state> <parent> ..."
        const auto blank = fields->find(' ');
        if (blank == std::string::npos) continue;
        ProcessEntry process;
        process.pid = static_cast<pid_t>(pid);
        process.parent = static_cast<pid_t>(std::strtol(fields->c_str() + blank + 1, nullptr, 10));
        auto command = kernelReport(base + "/cmdline").value_or("");
        for (auto& c : command)
            if (c == '\0') c = ' ';
        process.command = trimmed(command);
        byParent.emplace(process.parent, std::move(process));
    }
    ::closedir(listing);
    std::vector<ProcessEntry> found;
    std::vector<pid_t> pending{ancestor};
    // A pid is visited once however the table was read, so a reused pid cannot loop.
    while (!pending.empty() && found.size() < 4096) {
        const pid_t parent = pending.front();
        pending.erase(pending.begin());
        const auto [first, last] = byParent.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second.pid);
        }
        byParent.erase(first, last);
    }
    return found;
}

}  // namespace sonaric::testing
