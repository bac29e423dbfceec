#pragma once
// What the programs of this system do first, before anything opens a file.
//
//   int main(int argc, char** argv) {
//       if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
//       ...
//   }

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform::ProcessStart {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed. A program started
// with one of them closed (`program 2>&-`, a parent that closed them before exec) would hand that
// number to the next file it opens (a download's lock or partial file, a weight file, a job folder,
// the bus connection), and what it writes to standard output or error, its log lines among them,
// would land in that file. False when /dev/null cannot be opened, and the program has nowhere to
// say so: it should end.
inline bool openClosedStandardStreams() noexcept {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is this one while the ones below it are open; moved there
        // all the same should that ever not hold.
        const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return false;
        if (opened != descriptor) {
            const int moved = ::dup2(opened, descriptor);
            ::close(opened);
            if (moved != descriptor) return false;
        }
    }
    return true;
}

// For a service: SIGTERM, the way a session manager or a person asks a service to stop, ends the
// process with status 0, as the end of its last connection does, rather than by the signal's
// default action (status 143, which a supervisor reads as a failure). Nothing but _exit runs in
// the handler; the services write nothing that waits in a buffer (their log lines go out as they
// are made), and what a killed service leaves behind is swept by the next one as before.
inline void endWithSuccessOnTermination() noexcept {
    struct sigaction action {};
    action.sa_handler = [](int) { ::_exit(0); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace platform::ProcessStart
