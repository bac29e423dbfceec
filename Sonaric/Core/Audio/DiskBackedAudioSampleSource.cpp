#include "Sonaric/Core/Audio/DiskBackedAudioSampleSource.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Sonaric/Core/Audio/DiskBackedFilling.hpp"

namespace sonaric {

namespace {

const float* floatsOf(const platform::MappedFile& file) noexcept {
    // The mapping starts on a page boundary, so its bytes are suitably aligned floats.
    return reinterpret_cast<const float*>(file.data());
}

}  // namespace

// Copies this long or longer are read from the file rather than through the mapping: every page a
// copy touches through the mapping is a page fault (and a page that stays resident until released),
// which costs many times what the kernel's copy from its cache does.
constexpr std::size_t kReadThroughBytes = std::size_t{16} << 10;

DiskBackedAudioSampleSource::Filling::Filling(platform::MappedFile mapping, std::int64_t expected, int readDescriptor)
    : data_(floatsOf(mapping)),
      capacity_(static_cast<std::int64_t>(mapping.size() / sizeof(float))),
      expected_(expected),
      readDescriptor_(readDescriptor) {
    mappings_.push_back(std::move(mapping));
}

DiskBackedAudioSampleSource::Filling::~Filling() {
    // The last reference to a file whose owner has removed it gives the file's cached pages back: for
    // a long recording that takes milliseconds which nobody reading it waits for any more, so it is
    // done beside the caller.
    if (readDescriptor_ < 0 && mappings_.empty()) return;
    const int descriptor = std::exchange(readDescriptor_, -1);
    auto mappings = std::move(mappings_);
    try {
        platform::Task<>::detached([descriptor, mappings = std::move(mappings)]() mutable {
            mappings.clear();
            if (descriptor >= 0) ::close(descriptor);
        });
    } catch (...) {
        // No task to run it on: given back here.
        if (descriptor >= 0) ::close(descriptor);
    }
}

void DiskBackedAudioSampleSource::Filling::copy(float* destination, std::int64_t offset,
                                                std::int64_t count) const noexcept {
    std::int64_t readable = 0;
    const float* samples = this->samples(readable);
    if (count <= 0 || readable <= 0) return;
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (start >= readable || destination == samples + start) return;
    const auto bytes = static_cast<std::size_t>(std::min(count, readable - start)) * sizeof(float);
    std::size_t done = 0;
    if (readDescriptor_ >= 0 && bytes >= kReadThroughBytes) {
        auto* into = reinterpret_cast<char*>(destination);
        const auto at = static_cast<off_t>(static_cast<std::size_t>(start) * sizeof(float));
        while (done < bytes) {
            const ssize_t n = ::pread(readDescriptor_, into + done, bytes - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    // Short copies, and whatever a read could not deliver, come through the mapping (which holds the
    // same samples: both show the file's cached pages).
    if (done < bytes)
        std::memcpy(reinterpret_cast<char*>(destination) + done, reinterpret_cast<const char*>(samples + start) + done,
                    bytes - done);
}

void DiskBackedAudioSampleSource::Filling::publish(std::int64_t count) {
    count = std::min(count, capacity_);
    {
        std::lock_guard lock(mutex_);
        if (count <= readable_.load(std::memory_order_relaxed)) return;
        readable_.store(count, std::memory_order_release);
    }
    changed_.notify_all();
}

void DiskBackedAudioSampleSource::Filling::finish(std::int64_t total, platform::MappedFile remapped) {
    {
        std::lock_guard lock(mutex_);
        if (!remapped.empty()) {
            // Readers that loaded the count below see the new mapping (stored first).
            data_.store(floatsOf(remapped), std::memory_order_release);
            mappings_.push_back(std::move(remapped));
        }
        const auto covered = static_cast<std::int64_t>(mappings_.back().size() / sizeof(float));
        readable_.store(std::min(total, covered), std::memory_order_release);
        expected_.store(std::min(total, covered), std::memory_order_relaxed);
        ended_ = true;
    }
    changed_.notify_all();
    ended_cv_.notify_all();
}

void DiskBackedAudioSampleSource::Filling::fail(std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        ended_ = true;
    }
    changed_.notify_all();
    ended_cv_.notify_all();
}

AudioSampleSource::Availability DiskBackedAudioSampleSource::Filling::await(std::int64_t count) {
    const std::int64_t now = readable_.load(std::memory_order_acquire);
    if (now >= count && count < std::numeric_limits<std::int64_t>::max()) return {now, false};
    // A waiting task that is cancelled stops waiting (the conversion may belong to someone else).
    const platform::CancellationHandler onCancel([this] {
        { const std::lock_guard lock(mutex_); }
        changed_.notify_all();
        ended_cv_.notify_all();
    });
    // Publishing never reaches beyond the first mapping: a wait for more ends with the conversion.
    std::condition_variable& condition = count > capacity_ ? ended_cv_ : changed_;
    std::unique_lock lock(mutex_);
    condition.wait(lock, [&] {
        return ended_ || readable_.load(std::memory_order_relaxed) >= count || platform::Task<>::isCancelled();
    });
    if (failure_) std::rethrow_exception(failure_);
    const std::int64_t readable = readable_.load(std::memory_order_relaxed);
    if (!ended_ && readable < count) platform::Task<>::checkCancellation();
    return {readable, ended_};
}

const float* DiskBackedAudioSampleSource::Filling::samples(std::int64_t& readable) const noexcept {
    readable = readable_.load(std::memory_order_acquire);
    return data_.load(std::memory_order_acquire);
}

void DiskBackedAudioSampleSource::Filling::releaseResident(std::int64_t from, std::int64_t to) const noexcept {
    // The pages go outside the lock, which the conversion takes for every block it publishes.
    std::vector<platform::MappedFile> mappings;
    {
        const std::lock_guard lock(mutex_);
        mappings = mappings_;
    }
    for (const auto& mapping : mappings)
        mapping.releaseResidentPages(static_cast<std::size_t>(from) * sizeof(float),
                                     static_cast<std::size_t>(to - from) * sizeof(float));
}

std::int64_t DiskBackedAudioSampleSource::Filling::expectedCount() const noexcept {
    return expected_.load(std::memory_order_relaxed);
}

void DiskBackedAudioSampleSource::Filling::stopConversion() noexcept {
    if (!conversion) return;
    conversion.cancel();
    conversion.wait();
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(platform::MappedFile mappedData, std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_.size()) / floatStride_) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<Filling> filling, std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)), filling_(std::move(filling)) {
    struct Owner {
        std::shared_ptr<Filling> filling;
        explicit Owner(std::shared_ptr<Filling> f) : filling(std::move(f)) {}
        ~Owner() { filling->stopConversion(); }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
    };
    conversionOwner_ = std::make_shared<Owner>(filling_);
}

std::int64_t DiskBackedAudioSampleSource::sampleCount() const {
    if (!filling_) return sampleCount_;
    return filling_->await(std::numeric_limits<std::int64_t>::max()).readable;
}

AudioSampleSource::Availability DiskBackedAudioSampleSource::awaitSamples(std::int64_t count) const {
    if (!filling_) return {sampleCount_, true};
    return filling_->await(count);
}

std::int64_t DiskBackedAudioSampleSource::expectedSampleCount() const noexcept {
    return filling_ ? filling_->expectedCount() : sampleCount_;
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                              std::int64_t count) const noexcept {
    if (filling_) {
        filling_->copy(destination, offset, count);
        return;
    }
    if (sampleCount_ == 0) return;
    copyWithinContract(floatsOf(mappedData_), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::releaseResident(std::int64_t from, std::int64_t to) const noexcept {
    from = std::max<std::int64_t>(from, 0);
    if (filling_) {
        std::int64_t readable = 0;
        filling_->samples(readable);
        to = std::min(to, readable);
        if (to > from) filling_->releaseResident(from, to);
        return;
    }
    to = std::min(to, sampleCount_);
    if (to <= from) return;
    mappedData_.releaseResidentPages(static_cast<std::size_t>(from * floatStride_),
                                     static_cast<std::size_t>((to - from) * floatStride_));
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    if (filling_) filling_->stopConversion();
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonaric
