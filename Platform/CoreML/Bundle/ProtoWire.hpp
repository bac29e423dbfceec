#pragma once
// A small protobuf wire-format reader and writer for the package's model file.
//
// Only the wire format is implemented (varints, fixed 32/64-bit values, length-delimited fields); the
// meaning of the fields lives with the code that reads them. The reader never reads past its buffer:
// a truncated or malformed field is a model error. Repeated numbers are accepted packed or unpacked.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::bundle {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

class ProtoReader {
public:
    ProtoReader(const std::uint8_t* data, std::size_t size, int depth = 0)
        : data_(data), end_(data + size), depth_(depth) {}
    explicit ProtoReader(std::span<const std::uint8_t> bytes, int depth = 0)
        : ProtoReader(bytes.data(), bytes.size(), depth) {}

    // Moves to the next field; false at the end of the buffer.
    bool next();
    std::uint32_t field() const noexcept { return field_; }
    WireType wireType() const noexcept { return wireType_; }

    std::uint64_t varint() const;  // wire type varint
    std::int64_t int64() const { return static_cast<std::int64_t>(varint()); }
    bool boolean() const { return varint() != 0; }
    std::uint32_t fixed32() const;
    std::uint64_t fixed64() const;
    float float32() const;
    double float64() const;
    std::span<const std::uint8_t> bytes() const;  // wire type length-delimited
    std::string string() const;
    ProtoReader message() const;

    // A repeated numeric field's current occurrence, packed or not, appended to `out`.
    void appendVarints(std::vector<std::uint64_t>& out) const;
    void appendFixed32(std::vector<std::uint32_t>& out) const;
    void appendFixed64(std::vector<std::uint64_t>& out) const;

private:
    [[noreturn]] static void fail(const std::string& message);
    static std::uint64_t readVarint(const std::uint8_t*& p, const std::uint8_t* end);

    const std::uint8_t* data_;
    const std::uint8_t* end_;
    int depth_;
    std::uint32_t field_ = 0;
    WireType wireType_ = WireType::varint;
    std::uint64_t scalar_ = 0;
    const std::uint8_t* payload_ = nullptr;
    std::size_t payloadSize_ = 0;
};

class ProtoWriter {
public:
    void varint(std::uint32_t field, std::uint64_t value);
    void int64(std::uint32_t field, std::int64_t value) { varint(field, static_cast<std::uint64_t>(value)); }
    void boolean(std::uint32_t field, bool value) { varint(field, value ? 1 : 0); }
    void fixed32(std::uint32_t field, std::uint32_t value);
    void fixed64(std::uint32_t field, std::uint64_t value);
    void bytes(std::uint32_t field, std::span<const std::uint8_t> value);
    void string(std::uint32_t field, std::string_view value);
    void message(std::uint32_t field, const ProtoWriter& nested) { bytes(field, nested.data()); }
    void packedVarints(std::uint32_t field, const std::vector<std::int64_t>& values);
    void packedFixed32(std::uint32_t field, std::span<const std::uint8_t> littleEndianValues) {
        bytes(field, littleEndianValues);
    }

    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
    void tag(std::uint32_t field, WireType type);
    void rawVarint(std::uint64_t value);

    std::vector<std::uint8_t> data_;
};

}  // namespace coreml::bundle
