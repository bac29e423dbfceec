/*
 * Builds a weight file in memory and writes it out whole. The constructor lays down a 64-byte
 * header with 2 at byte 4. Each add appends one 64-byte record at the next multiple of 64, with
 * the blob's data right behind it, and rewrites the record count at byte 0. bytes() is therefore a
 * complete file after every call, and write copies it to disk unchanged. The bytes between the end
 * of one blob's data and the next record stay zero.
 */
#include "Platform/CoreML/Mil/WeightFileWriter.hpp"

#include <cstring>
#include <fstream>

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml::bundle {

namespace {
template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
}  // namespace

// Header bytes: the record count (uint32 at 0) stays 0 until the first add, 2 sits at byte 4, and
// all other header bytes are zero.
WeightFileWriter::WeightFileWriter() : bytes_(64, 0) {
    put<std::uint32_t>(bytes_, 4, 2);
}

std::uint64_t WeightFileWriter::add(mil::DataType dataType, const std::vector<std::uint8_t>& data,
                                    std::uint64_t elementCount) {
    auto code = mil::blobCode(dataType);
    if (!code)
        throwModelError(MLModelErrorCode::generic, "Elements of type " + std::string(mil::dataTypeName(dataType)) +
                                                       " cannot be stored in a weight file.");
    // Rounds the current end up to 64 bytes. The first record lands at 64. A 10-byte blob there
    // ends at 64 + 64 + 10 = 138, so the next record lands at 192.
    const std::uint64_t record = (bytes_.size() + 63) / 64 * 64;
    std::uint64_t padding = 0;
    // Unused bits of the packed data. For example, 5 elements of a 4-bit type in 3 bytes give 24 -
    // 20 = 4 padding bits; whole-byte types keep 0.
    if (mil::isSubByte(dataType)) padding = data.size() * 8 - elementCount * mil::bitWidth(dataType);
    // resize zero-fills the alignment gap and the record's unused bytes 32 to 63, so nothing but
    // the written fields is ever non-zero.
    bytes_.resize(record + 64 + data.size(), 0);
    // Record layout, little-endian as the host stores it: sentinel, type code at 4, data size at
    // 8, absolute data offset at 16, padding bits at 24.
    put<std::uint32_t>(bytes_, record, 0xDEADBEEFu);
    put<std::uint32_t>(bytes_, record + 4, *code);
    put<std::uint64_t>(bytes_, record + 8, data.size());
    put<std::uint64_t>(bytes_, record + 16, record + 64);
    put<std::uint64_t>(bytes_, record + 24, padding);
    if (!data.empty()) std::memcpy(bytes_.data() + record + 64, data.data(), data.size());
    // The count is refreshed on every add, so bytes() never shows a header that disagrees with its
    // records.
    put<std::uint32_t>(bytes_, 0, ++count_);
    return record;
}

void WeightFileWriter::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // Checking the stream once after the write catches both a file that failed to open and a short
    // write.
    if (!out) throwModelError(MLModelErrorCode::io, "Cannot write weight file " + path.string() + ".", path.string());
}

}  // namespace coreml::bundle
