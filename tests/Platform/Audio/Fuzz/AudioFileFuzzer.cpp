// libFuzzer target for the audio file reader: any bytes, opened as a file, must give either a
// clean PlatformError or a readable stream that never delivers more frames than its length, and
// must never crash, hang or allocate without bound. Where the file can be read at a position (as the
// disk-backed conversion reads it), reads in blocks, at the last frame and past the end must give
// exactly the frames the sequential read gave.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace {

// The positioned reads of [first, first + count) must match `sequential` (one plane per channel)
// bit for bit, and stop at the file's length.
void checkPositionedRead(const platform::AudioFile& file, const std::vector<std::vector<float>>& sequential,
                         std::int64_t first, std::int64_t count) {
    const std::int64_t length = file.length();
    const std::int64_t expected = std::clamp<std::int64_t>(length - first, 0, count);
    std::vector<std::vector<float>> planes(sequential.size(),
                                           std::vector<float>(std::size_t(std::max<std::int64_t>(count, 1))));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    const std::int64_t got = file.readFrames(first, count, pointers.data());
    // The file does not change while it is fuzzed, so nothing is cut short.
    if (got != expected) std::abort();
    for (std::size_t c = 0; c < planes.size(); ++c)
        if (got > 0 &&
            std::memcmp(planes[c].data(), sequential[c].data() + first, std::size_t(got) * sizeof(float)) != 0)
            std::abort();
}

}  // namespace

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
        const std::uint32_t channels = file.processingFormat().channelCount();
        // Kept only where positioned reads can be compared with it: then the length is bounded by
        // the file's size.
        const bool positioned = file.positionedReads();
        std::vector<std::vector<float>> sequential(positioned ? channels : 0);
        std::int64_t total = 0;
        for (;;) {
            file.read(*buffer);
            if (buffer->frameLength() == 0) break;
            if (positioned)
                for (std::uint32_t c = 0; c < channels; ++c)
                    sequential[c].insert(sequential[c].end(), buffer->floatChannelData()[c],
                                         buffer->floatChannelData()[c] + buffer->frameLength());
            total += buffer->frameLength();
            if (total > file.length() || file.framePosition() != total) std::abort();
        }
        if (positioned) {
            if (total != file.length()) std::abort();
            // Blocks one after the other as the conversion takes them, then the ends.
            constexpr std::int64_t block = 1000;
            for (std::int64_t first = 0; first < total; first += block)
                checkPositionedRead(file, sequential, first, block);
            checkPositionedRead(file, sequential, std::max<std::int64_t>(total - 1, 0), 4);
            checkPositionedRead(file, sequential, total, 4);
            checkPositionedRead(file, sequential, total + 1000, 4);
            checkPositionedRead(file, sequential, 0, 0);
            if (file.framePosition() != total) std::abort();
        }
    } catch (const platform::PlatformError&) {
        // A clear refusal is a correct answer to bad input.
    }
    return 0;
}
