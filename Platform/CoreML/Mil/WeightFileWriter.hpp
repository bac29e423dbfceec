#pragma once
// Writer of weight files in the layout the reader expects: a 64-byte header, then one 64-byte record
// per blob at a 64-byte aligned offset, its data right behind it, zero padding between blobs and none
// after the last one.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace coreml::bundle {

class WeightFileWriter {
public:
    WeightFileWriter();

    // Appends a blob and returns the offset of its record (the number a BLOBFILE reference carries).
    // `bytes` holds the elements as stored: little-endian, bit-packed for sub-byte types.
    std::uint64_t add(mil::DataType dataType, const std::vector<std::uint8_t>& bytes, std::uint64_t elementCount);

    std::uint32_t count() const noexcept { return count_; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    void write(const std::filesystem::path& path) const;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t count_ = 0;
};

}  // namespace coreml::bundle
