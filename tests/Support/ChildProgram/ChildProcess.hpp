#pragma once
// Where every process a test starts is started, so that it ends with the test program however the
// program ends: a return, its watchdog's _exit, ctest's SIGKILL at the limit, a crash. A tool left
// behind waits for good (a client blocks its signals while it waits on a service that will never
// answer), holding the test's folders and the machine's cores.
//
//   const pid_t pid = testsupport::startProcess([&] {
//       ::dup2(output, STDOUT_FILENO);  // only async-signal-safe calls: the test process has threads
//       ::execv(argv[0], argv.data());
//   });                                 // -1 with errno when the fork failed
//
// How: the child asks the kernel for SIGKILL once its parent is gone (PR_SET_PDEATHSIG), before it
// runs anything of the caller's, and ends at once if the parent went before it asked (its parent
// then is another process than the one that forked it). SIGKILL cannot be blocked, ignored or
// caught, and the setting survives the exec of the program (none of the tests' programs is
// set-user-ID or has file capabilities, which would clear it), so a tool that blocks every signal,
// or sets up a process group or session of its own, goes all the same. A process group guard like
// the private bus's would not reach those, and a bus needs its guard for another reason: the services
// the daemon starts are not our children.
//
// The kernel sends the signal when the *thread* that forked the child ends, not the process. Tests
// start programs from threads that end long before the program does (a task, a helper thread of a
// test), so every fork happens on one thread kept for the life of the program, which the callers hand
// the fork to. The child gets the caller's signal mask, as if the caller had forked it.
//
// What the child starts in turn is its own to end; a test that starts a shell should have it exec
// the program it runs. A child forked here that does not exec must not start processes itself.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

namespace childprocess {

// What the child runs, behind a plain function pointer: calling it in the child allocates nothing.
struct Body {
    void (*run)(void*) = nullptr;
    void* context = nullptr;
};

// Forks on the calling thread; the child is tied to it, restores `mask`, runs `body` and, should
// `body` return, ends with 127.
inline pid_t forkTied(const Body& body, const sigset_t& mask) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    body.run(body.context);
    ::_exit(127);
}

// The thread every fork happens on. Made on first use and never destroyed: a destructor run at exit
// (or in a forked child that calls exit) would wait for a thread that never ends.
class Starter {
public:
    static Starter& instance() {
        static Starter* const starter = new Starter;
        return *starter;
    }

    pid_t start(const Body& body) {
        Request request{body};
        ::pthread_sigmask(SIG_SETMASK, nullptr, &request.mask);
        std::unique_lock lock(mutex_);
        requests_.push_back(&request);
        wake_.notify_all();
        wake_.wait(lock, [&] { return request.done; });
        errno = request.error;
        return request.pid;
    }

private:
    struct Request {
        Body body;
        sigset_t mask{};
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Starter() {
        std::thread([this] { serve(); }).detach();
    }

    [[noreturn]] void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !requests_.empty(); });
            Request* const request = requests_.front();
            requests_.pop_front();
            lock.unlock();
            request->pid = forkTied(request->body, request->mask);
            request->error = errno;
            lock.lock();
            request->done = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request*> requests_;
};

template <class Child>
Body bodyOf(Child& child) {
    return Body{[](void* context) { (*static_cast<Child*>(context))(); },
                const_cast<void*>(static_cast<const void*>(std::addressof(child)))};
}

}  // namespace childprocess

// Starts a child that ends with the test program (see above); `inChild` runs in the child, where it
// execs or _exits. The child's id, or -1 with errno when it could not be forked.
template <class Child>
pid_t startProcess(Child&& inChild) {
    auto& child = inChild;
    return childprocess::Starter::instance().start(childprocess::bodyOf(child));
}

// The same, forked on the calling thread, for a thread that lives until the program ends and may
// have the other threads stopped, so that it cannot hand the fork over: the watchdog's.
template <class Child>
pid_t startProcessFromThisThread(Child&& inChild) {
    auto& child = inChild;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return childprocess::forkTied(childprocess::bodyOf(child), mask);
}

}  // namespace testsupport
