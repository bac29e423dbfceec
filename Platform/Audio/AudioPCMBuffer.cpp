#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace platform {

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

AudioPCMBuffer::~AudioPCMBuffer() {
    std::free(storage_);
    delete[] planes_;
}

std::unique_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    const std::size_t frameBytes = format.bytesPerFrame();
    const std::size_t planes = format.isInterleaved() ? 1 : format.channelCount();
    if (frameBytes == 0) return nullptr;
    // Sizes are checked before multiplying: a capacity from an untrusted header must give a null
    // buffer, never a wrapped-around small one.
    if (frameCapacity > std::numeric_limits<std::size_t>::max() / frameBytes / planes) return nullptr;
    const std::size_t planeBytes = frameCapacity * frameBytes;
    std::unique_ptr<AudioPCMBuffer> buffer(new (std::nothrow) AudioPCMBuffer(format, frameCapacity));
    if (!buffer) return nullptr;
    buffer->planes_ = new (std::nothrow) std::byte*[planes];
    if (!buffer->planes_) return nullptr;
    // calloc leaves large zeroed blocks untouched until used, so a big capacity costs address
    // space, not memory, until it is filled.
    buffer->storage_ = static_cast<std::byte*>(std::calloc(planes * planeBytes + 1, 1));
    if (!buffer->storage_) return nullptr;
    for (std::size_t p = 0; p < planes; ++p) buffer->planes_[p] = buffer->storage_ + p * planeBytes;
    return buffer;
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
    if (frames > frameCapacity_)
        throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds the capacity of " +
                                std::to_string(frameCapacity_) + " frames");
    frameLength_ = frames;
}

}  // namespace platform
