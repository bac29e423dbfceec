/*
 * Gives read access to a weight file, either memory-mapped from disk (`open`) or held in memory
 * (`fromBytes`). Each way of building one checks the 64-byte header before returning, and `blob`
 * then turns a record offset into a checked `Blob` that describes where the data lies, its element
 * type and its element count. `copyData` and `releaseResidentPagesAround` work on those
 * descriptors. An empty mapping tells them the bytes are owned rather than mapped. The path
 * helpers at the end turn a program's blob path into a file inside the bundle.
 */
#include "Platform/CoreML/Mil/WeightFile.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MemoryPages.hpp"

namespace coreml::bundle {

namespace fs = std::filesystem;

namespace {

// Every record must begin with this value.
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
constexpr std::size_t kHeaderSize = 64;
// Records and the header are the same fixed size; `blob` requires the whole record to fit in the
// file.
constexpr std::size_t kRecordSize = 64;

template <typename T>
T readLittleEndian(const std::uint8_t* p) {
    // memcpy reads from any alignment; the value-initialised result is only a starting value,
    // since all `sizeof(T)` bytes are overwritten.
    T value{};
    std::memcpy(&value, p, sizeof value);  // the format is little-endian, as is every host we build for
    return value;
}

}  // namespace

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->name_ = path.string();
    try {
        // A mapping failure is rethrown as an io model error that names the path and nests the
        // original exception.
        file->mapping_ = platform::MappedFile::open(path, maximumFileBytes);
    } catch (const platform::PlatformError& e) {
        throw platform::PlatformError(std::string(MLModelErrorDomain), static_cast<std::int64_t>(MLModelErrorCode::io),
                                      "Cannot open weight file " + path.string() + ": " + e.errorDescription(),
                                      std::make_exception_ptr(e), path.string());
    }
    file->base_ = reinterpret_cast<const std::uint8_t*>(file->mapping_.data());
    file->size_ = file->mapping_.size();
    // The header is checked before the file is registered as a layout source.
    file->validateHeader();
    // Products over weights of a mapped file may keep their laid-out form between processes.
    compute::registerLayoutSource(file->base_, file->size_, path, file->mapping_.modificationNanoseconds(),
                                  &file->mapping_);
    return file;
}

WeightFile::~WeightFile() {
    // Only mapped files were registered, so a file built from bytes (empty mapping) skips this.
    if (!mapping_.empty()) compute::unregisterLayoutSource(base_);
}

std::shared_ptr<WeightFile> WeightFile::fromBytes(std::vector<std::uint8_t> bytes, std::string name) {
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->name_ = std::move(name);
    file->owned_ = std::move(bytes);
    // `base_` points into `owned_`, so `owned_` must not be resized afterwards.
    file->base_ = file->owned_.data();
    file->size_ = file->owned_.size();
    file->validateHeader();
    return file;
}

// The range is widened outward to whole large-page blocks. With block size B, offset 3B+10 and 20
// bytes give first = 3B and end = 3B+30; end is rounded up to 4B, and the result is clamped to the
// file size.
void WeightFile::releaseResidentPagesAround(const void* data, std::size_t bytes) const noexcept {
    if (!maps(data)) return;
    constexpr std::size_t kBlock = platform::kLargePageBytes;
    const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(data) - base_);
    const std::size_t first = offset / kBlock * kBlock;
    // Limiting `bytes` to what remains after `offset` keeps end within `size_` and keeps the sum
    // from overflowing.
    const std::size_t end = std::min(size_, offset + std::min(bytes, size_ - offset));
    const std::size_t last = std::min(size_, (end + kBlock - 1) / kBlock * kBlock);
    mapping_.releaseResidentPages(first, last - first);
}

void WeightFile::copyData(const Blob& blob, void* into) const noexcept {
    // A zero-size blob writes nothing, so `into` is not touched. Otherwise `into` must hold
    // `sizeInBytes` bytes.
    if (blob.sizeInBytes == 0) return;
    if (mapping_.empty())
        std::memcpy(into, blob.data, blob.sizeInBytes);
    else
        mapping_.readAt(blob.dataOffset, into, blob.sizeInBytes);
}

// Each check below continues straight after calling this, so the reads that follow are guarded
// only if it does not return.
void WeightFile::fail(const std::string& message) const {
    throwModelError(MLModelErrorCode::generic, "Weight file " + name_ + ": " + message, name_);
}

void WeightFile::validateHeader() {
    if (size_ < kHeaderSize)
        fail("the file is " + std::to_string(size_) + " bytes long, shorter than its 64-byte header.");
    // Header layout as read here: the record count in bytes 0–3 and the storage version in bytes
    // 4–7; the remaining header bytes are not read.
    const auto version = readLittleEndian<std::uint32_t>(base_ + 4);
    if (version != 2) fail("unsupported storage version " + std::to_string(version) + " (expected 2).");
    recordCount_ = readLittleEndian<std::uint32_t>(base_);
}

WeightFile::Blob WeightFile::blob(std::uint64_t offset) const {
    // Written as subtractions so that no sum can overflow.
    if (offset < kHeaderSize || offset > size_ || size_ - offset < kRecordSize)
        fail("no weight record at offset " + std::to_string(offset) + " (the file is " + std::to_string(size_) +
             " bytes long).");
    // Read from the file, not through the mapping: the system's file cache keeps a large file in blocks
    // of up to 2 MB and maps a whole block at the first read of any byte of it, so reading each large
    // weight's record through the mapping mapped 2 MB of weights that its laid-out copy (mapped from
    // the layout cache) makes unneeded, and giving them back took half of a large model's graph build.
    std::uint8_t record[kRecordSize];
    if (mapping_.empty())
        std::memcpy(record, base_ + offset, kRecordSize);
    else
        mapping_.readAt(offset, record, kRecordSize);
    // Record layout as read here: sentinel at 0, element type code at 4, data size in bytes at 8,
    // data offset at 16 and padding bits at 24.
    const auto sentinel = readLittleEndian<std::uint32_t>(record);
    if (sentinel != kSentinel)
        fail("invalid sentinel at offset " + std::to_string(offset) + " (the weights may be encrypted or corrupt).");
    Blob blob;
    const auto code = readLittleEndian<std::uint32_t>(record + 4);
    auto dataType = mil::dataTypeFromBlobCode(code);
    if (!dataType)
        fail("unknown element type code " + std::to_string(code) + " at offset " + std::to_string(offset) + ".");
    blob.dataType = *dataType;
    blob.sizeInBytes = readLittleEndian<std::uint64_t>(record + 8);
    const auto dataOffset = readLittleEndian<std::uint64_t>(record + 16);
    blob.paddingBits = readLittleEndian<std::uint64_t>(record + 24);
    // Subtraction avoids overflow. For example, with a 1000-byte file, 200 bytes at offset 900
    // fail because 1000 − 900 = 100 < 200.
    if (dataOffset > size_ || size_ - dataOffset < blob.sizeInBytes)
        fail("the data of the record at offset " + std::to_string(offset) + " (" + std::to_string(blob.sizeInBytes) +
             " bytes at " + std::to_string(dataOffset) + ") lies outside the file.");
    // Neither the file header nor a record's own fields are weights (the sum cannot overflow: the
    // data lies in the file).
    if (dataOffset < kHeaderSize || (dataOffset < offset + kRecordSize && dataOffset + blob.sizeInBytes > offset))
        fail("the data of the record at offset " + std::to_string(offset) + " (" + std::to_string(blob.sizeInBytes) +
             " bytes at " + std::to_string(dataOffset) + ") overlaps the file header or the record itself.");
    blob.data = base_ + dataOffset;
    blob.dataOffset = dataOffset;
    const unsigned bits = mil::bitWidth(blob.dataType);
    // Sub-byte data is bit-packed, and the unused bits at the end count as padding. For a 4-bit
    // type, 3 bytes with 4 padding bits give 24 − 4 = 20 bits, which is 5 elements. Padding of 8
    // or more, or any padding on empty data, is rejected.
    if (mil::isSubByte(blob.dataType)) {
        if (blob.paddingBits >= 8 || (blob.sizeInBytes == 0 && blob.paddingBits != 0))
            fail("invalid padding of " + std::to_string(blob.paddingBits) + " bits at offset " +
                 std::to_string(offset) + ".");
        const std::uint64_t usedBits = blob.sizeInBytes * 8 - blob.paddingBits;
        if (usedBits % bits != 0)
            fail("the record at offset " + std::to_string(offset) + " does not hold whole " +
                 std::string(mil::dataTypeName(blob.dataType)) + " elements.");
        blob.elementCount = usedBits / bits;
    } else {
        // For example, a 2-byte type with 10 bytes holds 5 elements, while 11 bytes fail.
        const std::uint64_t elementBytes = bits / 8;
        if (blob.sizeInBytes % elementBytes != 0)
            fail("the record at offset " + std::to_string(offset) + " holds " + std::to_string(blob.sizeInBytes) +
                 " bytes, not a whole number of " + std::string(mil::dataTypeName(blob.dataType)) + " elements.");
        blob.elementCount = blob.sizeInBytes / elementBytes;
    }
    return blob;
}

// Adds the program's declared type and element count to the record's own checks; either mismatch
// fails.
WeightFile::Blob WeightFile::blob(std::uint64_t offset, mil::DataType declaredType, std::uint64_t declaredCount) const {
    Blob result = blob(offset);
    if (result.dataType != declaredType)
        fail("the record at offset " + std::to_string(offset) + " holds " +
             std::string(mil::dataTypeName(result.dataType)) + " data, but the program declares " +
             std::string(mil::dataTypeName(declaredType)) + ".");
    if (result.elementCount != declaredCount)
        fail("the record at offset " + std::to_string(offset) + " holds " + std::to_string(result.elementCount) +
             " elements, but the program declares " + std::to_string(declaredCount) + ".");
    return result;
}

// The "@model_path/" prefix is optional. Normalising folds "a/../b" to "b", so "weights/../../x"
// becomes "../x" and is rejected along with empty and absolute paths.
std::optional<fs::path> weightFilePath(std::string_view blobPath) {
    constexpr std::string_view prefix = "@model_path/";
    if (blobPath.starts_with(prefix)) blobPath.remove_prefix(prefix.size());
    const fs::path relative = fs::path(blobPath).lexically_normal();
    // The program comes from the bundle; it must not make the loader read files outside it.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

// Resolves symlinks and `..` in both paths, which catches links that leave `root` after the
// lexical check passed. An empty `root` means the current directory.
void requireInside(const fs::path& file, const fs::path& root, const std::string& what) {
    std::error_code ec;
    const fs::path resolvedRoot = fs::weakly_canonical(root.empty() ? fs::path(".") : root, ec);
    if (ec) return;  // an unreadable root fails the open that follows with its own error
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec) return;
    const fs::path relative = resolved.lexically_relative(resolvedRoot);
    // An empty relative path means the two resolved paths share no common base, and a leading ".."
    // means the file lies above the root; both count as outside.
    if (relative.empty() || *relative.begin() == "..")
        throwModelError(
            MLModelErrorCode::generic,
            what + " " + file.string() + " resolves to " + resolved.string() + ", outside " + root.string() + ".",
            file.string());
}

// The lexical check runs first and gives nullopt for a bad path; the resolved check then fails by
// error for a file that escapes the bundle through links.
std::optional<fs::path> weightFileIn(const fs::path& bundle, std::string_view blobPath) {
    const auto relative = weightFilePath(blobPath);
    if (!relative) return std::nullopt;
    fs::path file = bundle / *relative;
    requireInside(file, bundle, "The weight file");
    return file;
}

}  // namespace coreml::bundle
