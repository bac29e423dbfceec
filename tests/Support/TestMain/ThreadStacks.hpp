#pragma once
// What a hung process is doing: every thread's stack, from a debugger attached for a moment.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sonaric::testing {

// Writes every thread's stack of the process `pid` to standard error, through gdb in batch mode,
// after each thread's name, state and kernel wait channel (`states`, when they were taken before, or
// as they are now), which stand alone where gdb is missing or cannot attach. gdb is given `limit` and
// then ended. Runs no fork handler (gdb is spawned, not forked), so a hung thread holding a lock that
// such a handler takes cannot stop it.
void printThreadStacks(pid_t pid, std::chrono::seconds limit, const std::optional<std::string>& states = {});

// Each thread's name, state and kernel wait channel, a line each: what is known without a debugger.
std::string threadStates(pid_t pid);

// Stops every other thread of this process where it is, for good, so that what the debugger shows is
// where each was (under a frame of the signal handler that holds it) and not where it ran on to while
// the debugger started. Waits for them up to `limit`, and returns how many did not stop (a thread
// blocking every signal, or held by the kernel in an uninterruptible wait), or -1 when the threads
// cannot be listed. For a process about to end: nothing starts them again.
int stopOtherThreads(std::chrono::milliseconds limit);

// Lets any process of the same user attach a debugger to this one (where Yama's ptrace_scope
// restricts it to ancestors). Called before printThreadStacks(getpid()).
void allowDebuggerToAttach() noexcept;

// A process seen in /proc.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string command;  // the command line, arguments separated by blanks
};

// Every process below `ancestor` (children, their children, ...), parents before their children.
std::vector<ProcessEntry> descendants(pid_t ancestor);

// Writes `text` to standard error in full, without the stdio lock a hung thread may hold.
void writeError(const std::string& text) noexcept;

}  // namespace sonaric::testing
