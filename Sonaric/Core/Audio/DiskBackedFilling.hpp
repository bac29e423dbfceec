#pragma once
// What a conversion still running shares with the disk-backed sources it fills: how many samples
// of the mapped file are final, the mappings, and the end (its sample count or its failure). The
// converter publishes; readers wait. Used only by AudioSourceFactory and the source itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Sonaric/Core/Audio/DiskBackedAudioSampleSource.hpp"

namespace sonaric {

struct DiskBackedAudioSampleSource::Filling {
    // `readDescriptor` (owned; -1 for none) reads the mapped file.
    Filling(platform::MappedFile mapping, std::int64_t expected, int readDescriptor = -1);
    ~Filling();
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;

    // The first `count` samples are in the file (and visible through the mapping).
    void publish(std::int64_t count);
    // The conversion wrote `total` samples; `remapped` (non-empty) covers them all when the first
    // mapping was too short.
    void finish(std::int64_t total, platform::MappedFile remapped);
    void fail(std::exception_ptr failure);

    AudioSampleSource::Availability await(std::int64_t count);
    // The samples readable now and where they start.
    const float* samples(std::int64_t& readable) const noexcept;
    // The copy contract over the samples readable now.
    void copy(float* destination, std::int64_t offset, std::int64_t count) const noexcept;
    void releaseResident(std::int64_t from, std::int64_t to) const noexcept;
    std::int64_t expectedCount() const noexcept;

    // Asks the conversion to stop and waits for it to end (successfully or not).
    void stopConversion() noexcept;

    platform::Task<void> conversion;  // set once, right after the source is made

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // more samples, or the end
    // The end only: a wait for more samples than the first mapping covers (the whole recording) is
    // not woken by every block published.
    std::condition_variable ended_cv_;
    std::vector<platform::MappedFile> mappings_;  // the last is current; earlier ones stay for readers
    std::atomic<const float*> data_;
    std::atomic<std::int64_t> readable_{0};
    std::int64_t capacity_;  // samples the first mapping covers
    std::atomic<std::int64_t> expected_;
    bool ended_ = false;
    std::exception_ptr failure_;
    int readDescriptor_;
};

}  // namespace sonaric
