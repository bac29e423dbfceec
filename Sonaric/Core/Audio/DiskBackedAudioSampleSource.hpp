#pragma once
// A sample source over a temporary file of raw samples (32-bit float, native byte order, one
// channel, no header), mapped into memory. Made only by AudioSourceFactory.
//
// Copies share one read-only mapping, released with the last copy. The file belongs to whoever
// obtained the source: it calls `cleanup()` once it has finished reading.

#include <cstdint>
#include <filesystem>

#include "Platform/Foundation/MappedFile.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace sonaric {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    std::int64_t floatStride() const noexcept { return floatStride_; }

    std::int64_t sampleCount() const noexcept override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const noexcept override;
    // Drops the resident pages of the samples [from, to) (see MappedFile::releaseResidentPages).
    void releaseResident(std::int64_t from, std::int64_t to) const noexcept override;

    // Removes the file; every failure (already gone, directory not writable) is ignored. The
    // mapping stays readable through this value and its copies.
    void cleanup() const noexcept;

private:
    friend class AudioSourceFactory;
    DiskBackedAudioSampleSource(platform::MappedFile mappedData, std::filesystem::path fileURL);

    platform::MappedFile mappedData_;
    std::int64_t floatStride_ = 4;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_;
};

}  // namespace sonaric
