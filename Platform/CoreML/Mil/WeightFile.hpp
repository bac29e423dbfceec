#pragma once
// Reader of weight files ("MIL blob storage", version 2): `weights/weight.bin` of a bundle, and where
// in its bundle lies the weight file a program names.
//
// The file is memory-mapped read-only. Every lookup is bounds-checked: a record must lie inside the
// file and start with the sentinel 0xDEADBEEF, its data must lie inside the file, its element type
// must be a known code (and match what the program declares), and its element count must match the
// declared shape. Any violation is a model error naming the file and the offset; nothing is ever read
// outside the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"
#include "Platform/Foundation/MappedFile.hpp"

namespace coreml::bundle {

class WeightFile {
public:
    struct Blob {
        const std::uint8_t* data = nullptr;
        std::uint64_t dataOffset = 0;  // in the file
        std::uint64_t sizeInBytes = 0;
        mil::DataType dataType = mil::DataType::invalid;
        std::uint64_t paddingBits = 0;
        std::uint64_t elementCount = 0;
    };

    // The largest weight file mapped: well above the weights of any model the system runs, and far
    // below what a sparse file could claim.
    static constexpr std::size_t maximumFileBytes = std::size_t{16} << 30;
    static std::shared_ptr<WeightFile> open(const std::filesystem::path& path);
    // A weight file held in memory (fuzzing, tests); `name` appears in error messages.
    static std::shared_ptr<WeightFile> fromBytes(std::vector<std::uint8_t> bytes, std::string name);

    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    // The record at `offset`, checked as described above.
    Blob blob(std::uint64_t offset) const;
    // The record at `offset`, also checked against the declared element type and count.
    Blob blob(std::uint64_t offset, mil::DataType declaredType, std::uint64_t declaredCount) const;

    // Drops this process's copy of the mapped file's pages (read back from the file where touched
    // again). Reading the small constants at load brings in the pages around each (the system maps
    // neighbouring pages of the file with every fault), a tenth of a large model's weights that would
    // otherwise stay resident beside their laid-out copies.
    void releaseResidentPages() const noexcept {
        if (!mapping_.empty()) mapping_.releaseResidentPages(0, size_);
    }

    // The same for the 2 MB blocks of the file that [data, data + bytes) touches, where `data` lies in
    // its mapping (elsewhere nothing is done): loading threads side by side each let go of what they
    // read, without taking away what the others are reading meanwhile in the rest of the file.
    void releaseResidentPagesAround(const void* data, std::size_t bytes) const noexcept;
    // Whether `data` lies in this file's mapping.
    bool maps(const void* data) const noexcept {
        const auto* p = static_cast<const std::uint8_t*>(data);
        return !mapping_.empty() && p >= base_ && p < base_ + size_;
    }

    // Copies a record's data (a blob of this file) into `into`, reading the file rather than its
    // mapping (see platform::MappedFile::readAt).
    void copyData(const Blob& blob, void* into) const noexcept;

    std::uint32_t recordCount() const noexcept { return recordCount_; }
    std::size_t size() const noexcept { return size_; }
    const std::string& name() const noexcept { return name_; }

private:
    WeightFile() = default;
    void validateHeader();
    [[noreturn]] void fail(const std::string& message) const;

    const std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    platform::MappedFile mapping_;
    std::vector<std::uint8_t> owned_;
    std::uint32_t recordCount_ = 0;
    std::string name_;
};

// Where, relative to its bundle, lies a weight file that a program names ("@model_path/weights/weight.bin",
// or a path relative to the bundle); none when the path would leave the bundle.
std::optional<std::filesystem::path> weightFilePath(std::string_view blobPath);

// Throws a model error naming `what` when `file`, its symbolic links resolved, lies outside `root`
// (resolved too): a link in a bundle must not make the loader read files elsewhere.
void requireInside(const std::filesystem::path& file, const std::filesystem::path& root, const std::string& what);

// The weight file a program names, in `bundle` (weightFilePath joined to it): none when the name
// would leave the bundle; a model error when a link takes it outside (requireInside).
std::optional<std::filesystem::path> weightFileIn(const std::filesystem::path& bundle, std::string_view blobPath);

}  // namespace coreml::bundle
