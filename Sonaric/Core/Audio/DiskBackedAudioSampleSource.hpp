#pragma once
// A sample source over a temporary file of raw samples (32-bit float, native byte order, one
// channel, no header), mapped into memory. Made only by AudioSourceFactory.
//
// Copies share one read-only mapping, released with the last copy. The file belongs to whoever
// obtained the source: it calls `cleanup()` once it has finished reading.
//
// A source started by AudioSourceFactory::startDiskBackedSource is handed out while its file is
// still being converted: the samples converted so far can be read at once (`awaitSamples` waits for
// more), `sampleCount()` waits for the end of the conversion and throws its failure. The conversion
// stops when the last copy of the source goes or `cleanup()` is called, and a failed conversion
// removes the file itself.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Foundation/MappedFile.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace sonaric {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    std::int64_t floatStride() const noexcept { return floatStride_; }

    std::int64_t sampleCount() const override;
    Availability awaitSamples(std::int64_t count) const override;
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const noexcept override;
    // Drops the resident pages of the samples [from, to) (see MappedFile::releaseResidentPages).
    void releaseResident(std::int64_t from, std::int64_t to) const noexcept override;

    // The sample count the conversion is expected to reach (exact when no resampling is needed), for
    // progress reports made before it ends; the sample count once it has ended.
    std::int64_t expectedSampleCount() const noexcept override;

    // Stops a conversion still running and waits for it, then removes the file; every failure
    // (already gone, directory not writable) is ignored. The mapping stays readable through this
    // value and its copies.
    void cleanup() const noexcept;

    // The state a conversion in progress shares with the sources it fills (AudioSourceFactory).
    struct Filling;

private:
    friend class AudioSourceFactory;
    DiskBackedAudioSampleSource(platform::MappedFile mappedData, std::filesystem::path fileURL);
    DiskBackedAudioSampleSource(std::shared_ptr<Filling> filling, std::filesystem::path fileURL);

    platform::MappedFile mappedData_;
    std::int64_t floatStride_ = 4;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
    // Present while the source was made before its conversion ended; shared by the copies.
    std::shared_ptr<Filling> filling_;
    // Stops the conversion when the last copy goes.
    std::shared_ptr<void> conversionOwner_;
    // The lock that keeps the file from other processes' sweeps while a copy lives, shared by the
    // copies (AudioSourceFactory).
    std::shared_ptr<const void> fileOwnership_;
};

}  // namespace sonaric
