// libFuzzer target for the audio file reader: any bytes, opened as a file, must give either a
// clean PlatformError or a readable stream that never delivers more frames than its length, and
// must never crash, hang or allocate without bound.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/PlatformError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One in-memory file for the whole run, reached through its /proc path like any other file.
    static const int fd = ::memfd_create("sonaric-audio-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    try {
        platform::AudioFile file(path);
        if (file.length() < 0) std::abort();
        auto buffer = platform::AudioPCMBuffer::make(file.processingFormat(), 4096);
        if (!buffer) std::abort();
        std::int64_t total = 0;
        for (;;) {
            file.read(*buffer);
            if (buffer->frameLength() == 0) break;
            total += buffer->frameLength();
            if (total > file.length() || file.framePosition() != total) std::abort();
        }
    } catch (const platform::PlatformError&) {
        // A clear refusal is a correct answer to bad input.
    }
    return 0;
}
