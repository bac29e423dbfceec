#include "Sonaric/ASR/Batch/WindowBufferPool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sonaric {

void WindowBufferPool::zeroThroughKernel(float* data, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(float);
    if (bytes == 0) return;
    auto* into = reinterpret_cast<char*>(data);
    std::size_t done = 0;
    // An in-memory file of `bytes` that holds nothing: each read of it is zeros copied by the kernel.
    const int file = ::memfd_create("sonaric-window", MFD_CLOEXEC);
    if (file >= 0) {
        if (::ftruncate(file, static_cast<off_t>(bytes)) == 0) {
            while (done < bytes) {
                const ssize_t n = ::pread(file, into + done, bytes - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(file);
    }
    if (done < bytes) std::memset(into + done, 0, bytes - done);
}

}  // namespace sonaric
