#pragma once
// A sample source that is still being filled, for the tests of the long-audio road.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace asrtest {

// Samples that arrive as a conversion would write them, handed out only as far as each wait asks
// (the least a reader can count on), with every read past what was handed out counted as a fault,
// and the stretches readers hand back (releaseResident) noted.
class FollowedSource final : public sonaric::AudioSampleSource {
public:
    explicit FollowedSource(std::vector<float> samples)
        : samples_(std::move(samples)), released_(samples_.size() / 1280, false) {}
    std::int64_t sampleCount() const override { return awaitSamples(std::numeric_limits<std::int64_t>::max()).readable; }
    Availability awaitSamples(std::int64_t count) const override {
        const std::lock_guard lock(mutex_);
        readable_ = std::max(readable_, std::min(count, total()));
        return {readable_, readable_ == total()};
    }
    std::int64_t expectedSampleCount() const override { return total(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        std::int64_t readable = 0;
        {
            const std::lock_guard lock(mutex_);
            readable = readable_;
            if (count > 0 && offset + count > readable && offset < total()) ++readsPastFrontier_;
        }
        copyWithinContract(samples_.data(), readable, destination, offset, count);
    }
    void releaseResident(std::int64_t from, std::int64_t to) const noexcept override {
        const std::lock_guard lock(mutex_);
        for (std::int64_t block = (std::max<std::int64_t>(from, 0) + 1279) / 1280; (block + 1) * 1280 <= to; ++block)
            if (static_cast<std::size_t>(block) < released_.size()) released_[static_cast<std::size_t>(block)] = true;
    }
    // Whether every whole block of 1,280 samples was handed back after it was read.
    bool releasedEverything() const {
        const std::lock_guard lock(mutex_);
        return std::all_of(released_.begin(), released_.end(), [](bool r) { return r; });
    }
    std::int64_t readsPastFrontier() const {
        const std::lock_guard lock(mutex_);
        return readsPastFrontier_;
    }

private:
    std::int64_t total() const { return static_cast<std::int64_t>(samples_.size()); }
    std::vector<float> samples_;
    mutable std::mutex mutex_;
    mutable std::int64_t readable_ = 0;
    mutable std::int64_t readsPastFrontier_ = 0;
    mutable std::vector<bool> released_;
};

}  // namespace asrtest
