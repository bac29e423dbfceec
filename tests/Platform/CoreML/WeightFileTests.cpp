// Weight files: the writer's exact layout and the reader's checks on damaged files.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/CoreML/Mil/WeightFileWriter.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using bundle::WeightFile;
using bundle::WeightFileWriter;
using mil::DataType;

// Copies the floats' raw bytes in host byte order, 4 bytes per value, so 3 floats give 12 bytes
// for `WeightFileWriter::add`.
std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Overwrites `sizeof value` bytes at `at` with no bounds check: the caller keeps `at + sizeof(T)`
// within the vector. The damage cases use it to rewrite one header or record field in place.
template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST(WeightFileTest, WriterProducesTheDocumentedLayout) {
    // One fp32 blob of 24 values: header, record at 64, data at 128, 224 bytes in all.
    std::vector<float> values(24);
    for (int i = 0; i < 24; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.25f;
    WeightFileWriter writer;
    // `add` returns the record's offset: the first record follows the 64-byte file header.
    EXPECT_EQ(writer.add(DataType::fp32, floatBytes(values), 24), 64u);
    const auto& bytes = writer.bytes();
    // 224 = 128, where the data starts, plus 24 values × 4 bytes.
    ASSERT_EQ(bytes.size(), 224u);
    // Two little-endian u32 fields: the record count (1) and the storage version (2).
    const std::uint8_t header[] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), header, 8), 0);
    // Sentinel 0xDEADBEEF little-endian, type code 2 at 68, data size 0x60 = 96 at 72, data offset
    // 0x80 = 128 at 80, and a zero u64 at 88, the field the bad-padding case rewrites.
    const std::uint8_t record[] = {0xEF, 0xBE, 0xAD, 0xDE, 2, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0,
                                   0x80, 0,    0,    0,    0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data() + 64, record, sizeof record), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 128, values.data(), 96), 0);

    // Two fp16 blobs of 320 and 20 bytes: records at 64 and 448, file length 532.
    WeightFileWriter two;
    // 320 bytes of data at 128 end at 448, already a multiple of 64, so the second record starts
    // there.
    EXPECT_EQ(two.add(DataType::fp16, std::vector<std::uint8_t>(320, 1), 160), 64u);
    // Its data begins at 512, 64 bytes after its record, and runs 20 bytes to 532, with nothing
    // padded after it.
    EXPECT_EQ(two.add(DataType::fp16, std::vector<std::uint8_t>(20, 2), 10), 448u);
    EXPECT_EQ(two.bytes().size(), 532u);
    // The header's record count is now 2.
    EXPECT_EQ(two.bytes()[0], 2);

    // Sub-byte data records its padding: 3 uint4 values in 2 bytes leave 4 bits.
    WeightFileWriter packed;
    // 3 uint4 values take 12 bits of the 16 the 2 bytes hold, so 4 bits are padding.
    const auto offset = packed.add(DataType::uint4, {0x13, 0x0F}, 3);
    auto file = WeightFile::fromBytes(packed.bytes(), "packed");
    const auto blob = file->blob(offset, DataType::uint4, 3);
    EXPECT_EQ(blob.paddingBits, 4u);
    EXPECT_EQ(blob.elementCount, 3u);
}

TEST(WeightFileTest, ReaderReturnsViewsOfValidRecords) {
    WeightFileWriter writer;
    const auto first = writer.add(DataType::fp32, floatBytes({1, 2, 3}), 3);
    const auto second = writer.add(DataType::int8, {1, 255}, 2);
    auto file = WeightFile::fromBytes(writer.bytes(), "weights");
    EXPECT_EQ(file->recordCount(), 2u);
    const auto a = file->blob(first, DataType::fp32, 3);
    float values[3];
    std::memcpy(values, a.data, 12);
    EXPECT_EQ(values[2], 3.0f);
    // With no declared type or count, `blob` reports what the record itself holds.
    const auto b = file->blob(second);
    EXPECT_EQ(b.dataType, DataType::int8);
    EXPECT_EQ(b.elementCount, 2u);
}

TEST(WeightFileTest, DamagedFilesAreRefusedWithoutReadingOutsideThem) {
    WeightFileWriter writer;
    const auto offset = writer.add(DataType::fp32, floatBytes({1, 2, 3, 4}), 4);
    const std::vector<std::uint8_t> good = writer.bytes();

    struct Case {
        const char* what;
        // Each case damages its own copy of `good`, so the cases never add up.
        std::function<void(std::vector<std::uint8_t>&)> damage;
        // The `offset`, `type` and `count` are what the test asks `blob` for, whether or not the
        // damage has touched the file.
        std::uint64_t offset;
        DataType type;
        std::uint64_t count;
        const char* expected;
    };
    const Case cases[] = {
        {"truncated header", [](auto& b) { b.resize(40); }, 64, DataType::fp32, 4, "shorter than its 64-byte header"},
        {"version 1", [](auto& b) { put<std::uint32_t>(b, 4, 1); }, 64, DataType::fp32, 4,
         "unsupported storage version 1"},
        {"wrong sentinel", [](auto& b) { b[64] = 0; }, 64, DataType::fp32, 4, "invalid sentinel at offset 64"},
        {"offset past the end", [](auto&) {}, 4096, DataType::fp32, 4, "no weight record at offset 4096"},
        {"offset inside the header", [](auto&) {}, 8, DataType::fp32, 4, "no weight record at offset 8"},
        {"huge offset", [](auto&) {}, ~0ull - 8, DataType::fp32, 4, "no weight record"},
        {"truncated data", [](auto& b) { b.resize(b.size() - 1); }, 64, DataType::fp32, 4, "lies outside the file"},
        {"size past the end", [](auto& b) { put<std::uint64_t>(b, 72, ~0ull); }, 64, DataType::fp32, 4,
         "lies outside the file"},
        {"data offset past the end", [](auto& b) { put<std::uint64_t>(b, 80, 1ull << 62); }, 64, DataType::fp32, 4,
         "lies outside the file"},
        {"data in the file header", [](auto& b) { put<std::uint64_t>(b, 80, 0); }, 64, DataType::fp32, 4,
         "overlaps the file header or the record itself"},
        {"data in its own record", [](auto& b) { put<std::uint64_t>(b, 80, 100); }, 64, DataType::fp32, 4,
         "overlaps the file header or the record itself"},
        {"unknown type code", [](auto& b) { put<std::uint32_t>(b, 68, 99); }, 64, DataType::fp32, 4,
         "unknown element type code 99"},
        {"type mismatch", [](auto&) {}, 64, DataType::fp16, 8, "holds fp32 data, but the program declares fp16"},
        {"count mismatch", [](auto&) {}, 64, DataType::fp32, 5, "holds 4 elements, but the program declares 5"},
        {"partial element", [](auto& b) { put<std::uint64_t>(b, 72, 15); }, 64, DataType::fp32, 4,
         "not a whole number"},
        {"bad padding",
         [](auto& b) {
             // Type code 11 is paired with a declared uint4 and 9 written into the field at 88;
             // the refusal must name the padding.
             put<std::uint32_t>(b, 68, 11);
             put<std::uint64_t>(b, 88, 9);
         },
         64, DataType::uint4, 4, "invalid padding"},
    };
    // The huge-offset case sits just below 2^64, so any bound that adds a record size to it would
    // wrap around.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        // Both steps run inside the check: a truncated header or a wrong version is refused by
        // `fromBytes`, while the other cases are refused only when `blob` is looked up.
        const auto error = expectModelError([&] {
            auto file = WeightFile::fromBytes(bytes, "weight.bin");
            file->blob(c.offset, c.type, c.count);
        });
        EXPECT_NE(error.errorDescription().find(c.expected), std::string::npos)
            << c.what << ": " << error.errorDescription();
        // Every refusal must also name the file as it was given to `fromBytes`.
        EXPECT_NE(error.errorDescription().find("weight.bin"), std::string::npos) << c.what;
    }
    (void)offset;
}

TEST(WeightFileTest, MapsFilesFromDisk) {
    TempDir dir;
    WeightFileWriter writer;
    // 0x3C00 is 1.0 in fp16, stored low byte first.
    const auto offset = writer.add(DataType::fp16, {0x00, 0x3C}, 1);
    writer.write(dir / "weight.bin");
    auto file = WeightFile::open(dir / "weight.bin");
    EXPECT_EQ(file->blob(offset, DataType::fp16, 1).data[1], 0x3C);
    // Opening a missing file, a directory or an empty file must each raise a model error.
    expectModelError([&] { WeightFile::open(dir / "missing.bin"); });
    expectModelError([&] { WeightFile::open(dir.path()); });
    std::ofstream(dir / "empty.bin").close();
    expectModelError([&] { WeightFile::open(dir / "empty.bin"); });
}

}  // namespace
}  // namespace coreml::test
