// The safetensors reader: header checks on truncated, oversized and malformed headers, entry checks,
// and reading F32, F16 and I32 tensors with their alignment and type errors.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"

namespace sonaric {
namespace {

using chatterboxtest::malformedMessage;
using chatterboxtest::writeText;
using testing::safetensorsEntryText;
using testing::safetensorsFile;

// A file whose 8-byte length field says `length` whatever follows.
std::string withLengthField(std::uint64_t length, const std::string& rest) {
    // Builds the 8-byte length field lowest byte first: byte i takes bits 8i to 8i+7, so a length
    // of 3 gives 03 and seven zero bytes. The rest is appended unchecked, which lets a case claim
    // a header longer than what follows.
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return file + rest;
}

// Each test writes its bytes into a fresh temporary folder and opens them from there, so cases
// never share a file.
class SafetensorsFileTest : public ::testing::Test {
protected:
    // The default name t.safetensors is the prefix every expected message below starts with;
    // writing under another name would change those texts.
    std::filesystem::path write(const std::string& bytes, const std::string& name = "t.safetensors") {
        const auto path = folder / name;
        writeText(path, bytes);
        return path;
    }
    // Writes the bytes, constructs a reader from them inside malformedMessage and returns the
    // message it yields, so a case compares the error text of opening alone.
    std::string openMessage(const std::string& bytes) {
        const auto path = write(bytes);
        return malformedMessage([&] { SafetensorsFile file(path); });
    }

    testing::TemporaryDirectory folder;
};

TEST_F(SafetensorsFileTest, HeaderLengthAndShapeOfTheHeader) {
    struct Case {
        std::string label;
        std::string bytes;
        std::string message;
    };
    // The smallest JSON object, two bytes long; with a length field of 3 the header claims one
    // byte more than the file holds.
    const std::string object = "{}";
    // Fewer than eight bytes give a truncated header. Every other row has a full length field, but
    // its header runs past the file, exceeds maximumHeaderLength or parses to something that is
    // not an object. All give the same bad JSON header text, lengths of 2^63 and all ones
    // included.
    const std::vector<Case> cases{
        {"empty", "", "t.safetensors: truncated header"},
        {"seven bytes", std::string(7, '\0'), "t.safetensors: truncated header"},
        {"length 2^63", withLengthField(std::uint64_t{1} << 63, object), "t.safetensors: bad JSON header"},
        {"length all ones", withLengthField(~std::uint64_t{0}, object), "t.safetensors: bad JSON header"},
        {"one past the end", withLengthField(3, object), "t.safetensors: bad JSON header"},
        {"above the header bound", withLengthField(SafetensorsFile::maximumHeaderLength + 1, object),
         "t.safetensors: bad JSON header"},
        {"array", safetensorsFile("[]", ""), "t.safetensors: bad JSON header"},
        {"number", safetensorsFile("12", ""), "t.safetensors: bad JSON header"},
    };
    // The label is streamed into the failure so a broken row is named.
    for (const auto& c : cases) EXPECT_EQ(openMessage(c.bytes), c.message) << c.label;

    // Text that is not JSON is the parser's own error.
    const auto broken = write(safetensorsFile("{\"a\":", ""));
    // Text that fails to parse is reported with the parser's error code rather than the bad JSON
    // header message, so only the code is compared.
    try {
        SafetensorsFile file(broken);
        ADD_FAILURE() << "opened";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::propertyListReadCorrupt);
    }
}

TEST_F(SafetensorsFileTest, AHeaderReachingTheEndOpensWithAnEmptyPayload) {
    // The header is 32 bytes of metadata with no entries, and the file ends with it, so the
    // payload is empty and starts at 8 + 32 = 40.
    const SafetensorsFile empty(write(safetensorsFile("{\"__metadata__\":{\"format\":\"pt\"}}", "")));
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(empty.dataStart(), 8 + 32);

    // Offsets [0, 0] fit an empty payload, so a zero-element F32 tensor opens and reads as an
    // empty vector.
    const SafetensorsFile zero(write(safetensorsFile("{" + safetensorsEntryText("z", "F32", {0}, 0, 0) + "}", "")));
    EXPECT_TRUE(zero.floatTensor("z").empty());
    // One F32 value at offsets [0, 4] needs four payload bytes that are not there. This is refused
    // while opening, naming the entry, not later when the tensor is read.
    EXPECT_EQ(openMessage(safetensorsFile("{" + safetensorsEntryText("z", "F32", {1}, 0, 4) + "}", "")),
              "t.safetensors: entry z");
}

TEST_F(SafetensorsFileTest, MalformedEntriesNameTheirKey) {
    // Sixteen payload bytes: an end of 16 fits, and 17 is the first end that does not.
    const std::string data(16, '\0');
    const std::vector<std::pair<std::string, std::string>> entries{
        {"three offsets", R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"},
        {"one offset", R"({"dtype":"F32","shape":[1],"data_offsets":[0]})"},
        {"begin after end", R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})"},
        {"negative begin", R"({"dtype":"F32","shape":[1],"data_offsets":[-4,0]})"},
        {"beyond the payload", R"({"dtype":"F32","shape":[1],"data_offsets":[0,17]})"},
        {"huge end", R"({"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]})"},
        {"offset as text", R"({"dtype":"F32","shape":[1],"data_offsets":["0",4]})"},
        {"negative dimension", R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"},
        {"fractional dimension", R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"},
        {"dimension beyond Int", R"({"dtype":"F32","shape":[9223372036854775808],"data_offsets":[0,4]})"},
        {"shape not an array", R"({"dtype":"F32","shape":1,"data_offsets":[0,4]})"},
        {"dtype not text", R"({"dtype":1,"shape":[1],"data_offsets":[0,4]})"},
        {"no dtype", R"({"shape":[1],"data_offsets":[0,4]})"},
        {"not an object", R"([1,2])"},
    };
    // Each bad entry follows a valid one under a key containing a space, so the message must name
    // the bad key exactly as written.
    for (const auto& [label, entry] : entries)
        EXPECT_EQ(openMessage(safetensorsFile("{\"ok\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]},"
                                              "\"bad key\":" +
                                                  entry + "}",
                                              data)),
                  "t.safetensors: entry bad key")
            << label;

    // Metadata of any form is skipped; an integral number in a shape is an integer; other members
    // are ignored.
    const SafetensorsFile file(write(safetensorsFile(
        R"({"__metadata__":[1],"x":{"dtype":"F32","shape":[2.0,2],"data_offsets":[0,16],"extra":true}})", data)));
    // The array under __metadata__ is skipped rather than refused, and the extra member is
    // ignored, leaving x as the only entry.
    ASSERT_EQ(file.entries().size(), 1u);
    // The shape value 2.0 is integral, so it is taken as 2, the same as the plain 2.
    EXPECT_EQ(file.entry("x").shape, (std::vector<std::int64_t>{2, 2}));
    // Sixteen bytes agrees with both the offsets 0 to 16 and four F32 values of shape 2×2.
    EXPECT_EQ(file.entry("x").byteCount(), 16);
}

TEST_F(SafetensorsFileTest, ReadsTensorsOfEachTypeWithTheirErrors) {
    const std::vector<float> floats{1.5f, -2.0f, 3.25f};
    const std::vector<std::int32_t> ints{7, -1, std::numeric_limits<std::int32_t>::min()};
    // Raw half-precision bit patterns; the checks below expect them to widen to 1, -2 and positive
    // infinity.
    const std::vector<std::uint16_t> halves{0x3C00, 0xC000, 0x7C00};
    // safetensorsFile lays each entry's raw bytes into the payload. The odd entries have byte
    // counts their element size does not divide, and q8 carries a type the reader does not know.
    const SafetensorsFile file(write(safetensorsFile({
        {"f32", "F32", {3}, testing::rawBytes(floats)},
        {"f16", "F16", {3}, testing::rawBytes(halves)},
        {"i32", "I32", {3}, testing::rawBytes(ints)},
        {"odd16", "F16", {}, "abc"},
        {"odd32", "F32", {}, "abcdef"},
        {"oddI32", "I32", {}, "abcdef"},
        {"odd bf16", "BF16", {}, "abc"},
        {"q8", "Q8", {4}, "abcd"},
    })));
    // F32 values come back unchanged, so exact equality holds.
    EXPECT_EQ(file.floatTensor("f32"), floats);
    const auto widened = file.floatTensor("f16");
    EXPECT_EQ(widened[0], 1.0f);
    EXPECT_EQ(widened[1], -2.0f);
    EXPECT_EQ(widened[2], std::numeric_limits<float>::infinity());
    // I32 values come back unchanged, the most negative one included.
    EXPECT_EQ(file.int32Tensor("i32"), ints);

    struct Case {
        std::string label;
        std::function<void()> read;
        std::string message;
    };
    // floatTensor takes F32 and F16 and answers every other type, I32 included, with unsupported
    // dtype. int32Tensor takes only I32 and names the type it got. A missing name gives the same
    // text from all three readers.
    const std::vector<Case> cases{
        {"missing", [&] { file.floatTensor("nope"); }, "missing tensor 'nope'"},
        {"missing int", [&] { file.int32Tensor("nope"); }, "missing tensor 'nope'"},
        {"missing entry", [&] { file.entry("nope"); }, "missing tensor 'nope'"},
        {"F16 of 3 bytes", [&] { file.floatTensor("odd16"); }, "tensor 'odd16': 3 bytes not 2-aligned"},
        {"F32 of 6 bytes", [&] { file.floatTensor("odd32"); }, "tensor 'odd32': 6 bytes not 4-aligned"},
        {"I32 of 6 bytes", [&] { file.int32Tensor("oddI32"); }, "tensor 'oddI32': 6 bytes not 4-aligned"},
        // Alignment comes before the type.
        {"BF16 of 3 bytes", [&] { file.floatTensor("odd bf16"); }, "tensor 'odd bf16': 3 bytes not 2-aligned"},
        {"unknown type", [&] { file.floatTensor("q8"); }, "tensor 'q8': unsupported dtype Q8"},
        {"unknown type as ints", [&] { file.int32Tensor("q8"); }, "tensor 'q8': expected I32, got Q8"},
        {"floats as ints", [&] { file.int32Tensor("f32"); }, "tensor 'f32': expected I32, got F32"},
        {"I32 as floats", [&] { file.floatTensor("i32"); }, "tensor 'i32': unsupported dtype I32"},
    };
    for (const auto& c : cases) EXPECT_EQ(malformedMessage(c.read), c.message) << c.label;
}

TEST_F(SafetensorsFileTest, HalvesAtAnOddOffsetWidenLikeAlignedOnes) {
    // More values than one aligned piece, so the copy runs in several pieces and a remainder.
    std::vector<float> values(40000);
    // Values step by 0.5 from -300 to 723.5 and repeat every 2048 entries. Each is exact in half
    // precision, so widening must give them back exactly.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 2048) * 0.5f - 300.0f;
    // Two bytes per value, 80,000 bytes in all, matching the offsets written into the header
    // below.
    const std::string halves = chatterboxtest::halfBytes(values);
    // Header "{...}" plus a space of padding gives an odd payload start.
    std::string header = "{" + safetensorsEntryText("h", "F16", {40000}, 0, 80000) + "}";
    // The payload starts at 8 plus the header length. One space of padding makes that odd whenever
    // it would be even, so every half starts at an odd file offset.
    if ((8 + header.size()) % 2 == 0) header += " ";
    const SafetensorsFile file(write(safetensorsFile(header, halves)));
    ASSERT_EQ(file.dataStart() % 2, 1);
    // Exact equality: reading from the odd offset must give the same floats as an aligned read.
    EXPECT_EQ(file.floatTensor("h"), values);
}

TEST_F(SafetensorsFileTest, OnlyRegularFilesAreRead) {
    // A missing path, a directory and a FIFO under that name are each refused with a
    // PlatformError.
    EXPECT_THROW(SafetensorsFile(folder / "absent.safetensors"), platform::PlatformError);
    std::filesystem::create_directory(folder / "dir.safetensors");
    EXPECT_THROW(SafetensorsFile(folder / "dir.safetensors"), platform::PlatformError);
    ASSERT_EQ(::mkfifo((folder / "fifo.safetensors").c_str(), 0600), 0);
    EXPECT_THROW(SafetensorsFile(folder / "fifo.safetensors"), platform::PlatformError);
}

}  // namespace
}  // namespace sonaric
