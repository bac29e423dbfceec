#include "Sonaric/Core/Audio/DiskBackedAudioSampleSource.hpp"

#include <algorithm>
#include <system_error>

namespace sonaric {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(platform::MappedFile mappedData, std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_.size()) / floatStride_) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                              std::int64_t count) const noexcept {
    if (sampleCount_ == 0) return;
    // The mapping starts on a page boundary, so its bytes are suitably aligned floats.
    copyWithinContract(reinterpret_cast<const float*>(mappedData_.data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::releaseResident(std::int64_t from, std::int64_t to) const noexcept {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, sampleCount_);
    if (to <= from) return;
    mappedData_.releaseResidentPages(static_cast<std::size_t>(from * floatStride_),
                                     static_cast<std::size_t>((to - from) * floatStride_));
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonaric
