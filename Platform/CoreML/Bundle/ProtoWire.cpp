/*
 * Reads and writes the protobuf wire format. ProtoReader walks a byte range one field at a time.
 * next decodes the key and either the scalar value or the location of a length-delimited payload,
 * and the typed accessors then check the wire type of that last field before returning it. Nested
 * messages become new readers over the same bytes, with a depth counter capped at kMaxDepth.
 * ProtoWriter appends tagged fields to a byte vector, copying fixed-width values in host byte
 * order.
 */
#include "Platform/CoreML/Bundle/ProtoWire.hpp"

#include <cstring>

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml::bundle {

namespace {
// Bounds the nesting of message() readers, so deeply nested input fails with an error rather than
// growing without limit.
constexpr int kMaxDepth = 100;
}

void ProtoReader::fail(const std::string& message) {
    throwModelError(MLModelErrorCode::generic, "Malformed model file: " + message + ".");
}

// Base-128 with the low group first: each byte adds 7 bits, and a set high bit means more bytes
// follow. For example, 0xAC 0x02 gives 0x2C | (2 << 7) = 300. The pointer is advanced past the
// bytes read.
std::uint64_t ProtoReader::readVarint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t value = 0;
    // The shifts 0, 7, ..., 63 allow at most ten bytes. Bits of the tenth byte beyond bit 63 are
    // shifted out.
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) fail("truncated varint");
        const std::uint8_t byte = *p++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    fail("varint longer than 10 bytes");
}

// Returns false only at a clean end of input. The key is field << 3 | wire type, e.g. key 0x12 is
// field 2 with wire type 2.
bool ProtoReader::next() {
    if (data_ >= end_) return false;
    const std::uint64_t key = readVarint(data_, end_);
    const std::uint64_t field = key >> 3;
    // Valid protobuf field numbers run from 1 to 2^29 - 1.
    if (field == 0 || field > 0x1FFFFFFF) fail("invalid field number");
    field_ = static_cast<std::uint32_t>(field);
    const auto type = static_cast<std::uint8_t>(key & 7);
    // Group wire types 3 and 4 fall to the default case and are refused.
    switch (type) {
        case 0:
            wireType_ = WireType::varint;
            scalar_ = readVarint(data_, end_);
            return true;
        case 1:
            wireType_ = WireType::fixed64;
            if (end_ - data_ < 8) fail("truncated fixed64 field");
            std::memcpy(&scalar_, data_, 8);
            data_ += 8;
            return true;
        case 5: {
            wireType_ = WireType::fixed32;
            if (end_ - data_ < 4) fail("truncated fixed32 field");
            std::uint32_t v;
            std::memcpy(&v, data_, 4);
            scalar_ = v;
            data_ += 4;
            return true;
        }
        case 2: {
            wireType_ = WireType::lengthDelimited;
            const std::uint64_t length = readVarint(data_, end_);
            // The length is compared against the remaining bytes before data_ moves, so the
            // pointer never passes end_.
            if (length > static_cast<std::uint64_t>(end_ - data_)) fail("field length past the end of its message");
            // The payload points into the caller's buffer, so it is valid only as long as that
            // buffer lives.
            payload_ = data_;
            payloadSize_ = static_cast<std::size_t>(length);
            data_ += length;
            return true;
        }
        default:
            fail("unsupported wire type " + std::to_string(type));
    }
}

std::uint64_t ProtoReader::varint() const {
    // Accessors refer to the field most recently read by next and fail on a wire type mismatch.
    if (wireType_ != WireType::varint) fail("field " + std::to_string(field_) + " is not a varint");
    return scalar_;
}

std::uint32_t ProtoReader::fixed32() const {
    if (wireType_ != WireType::fixed32) fail("field " + std::to_string(field_) + " is not a fixed32");
    return static_cast<std::uint32_t>(scalar_);
}

std::uint64_t ProtoReader::fixed64() const {
    if (wireType_ != WireType::fixed64) fail("field " + std::to_string(field_) + " is not a fixed64");
    return scalar_;
}

// Reinterprets the fixed32 bits as an IEEE float, e.g. 0x3F800000 becomes 1.0f.
float ProtoReader::float32() const {
    const std::uint32_t bits = fixed32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double ProtoReader::float64() const {
    const std::uint64_t bits = fixed64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

std::span<const std::uint8_t> ProtoReader::bytes() const {
    if (wireType_ != WireType::lengthDelimited) fail("field " + std::to_string(field_) + " is not length-delimited");
    return {payload_, payloadSize_};
}

std::string ProtoReader::string() const {
    auto b = bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The child reader covers only the payload, one level deeper.
ProtoReader ProtoReader::message() const {
    if (depth_ + 1 > kMaxDepth) fail("messages nested too deeply");
    auto b = bytes();
    return ProtoReader(b.data(), b.size(), depth_ + 1);
}

// Accepts either one unpacked varint or a packed run, appending to out so that repeated
// occurrences accumulate. For example, the packed payload 03 8E 02 yields 3 and 270.
void ProtoReader::appendVarints(std::vector<std::uint64_t>& out) const {
    if (wireType_ == WireType::varint) {
        out.push_back(scalar_);
        return;
    }
    auto b = bytes();
    const std::uint8_t* p = b.data();
    const std::uint8_t* end = p + b.size();
    while (p < end) out.push_back(readVarint(p, end));
}

void ProtoReader::appendFixed32(std::vector<std::uint32_t>& out) const {
    if (wireType_ == WireType::fixed32) {
        out.push_back(static_cast<std::uint32_t>(scalar_));
        return;
    }
    auto b = bytes();
    // A packed payload must hold a whole number of 4-byte values.
    if (b.size() % 4 != 0) fail("packed fixed32 field of odd length");
    const std::size_t start = out.size();
    out.resize(start + b.size() / 4);
    // The copy is skipped for an empty payload, whose data pointer may be null.
    if (!b.empty()) std::memcpy(out.data() + start, b.data(), b.size());
}

void ProtoReader::appendFixed64(std::vector<std::uint64_t>& out) const {
    if (wireType_ == WireType::fixed64) {
        out.push_back(scalar_);
        return;
    }
    auto b = bytes();
    // A packed payload must hold a whole number of 8-byte values.
    if (b.size() % 8 != 0) fail("packed fixed64 field of odd length");
    const std::size_t start = out.size();
    out.resize(start + b.size() / 8);
    if (!b.empty()) std::memcpy(out.data() + start, b.data(), b.size());
}

// Emits the low 7 bits with the continuation bit set while more remain, e.g. 300 becomes 0xAC
// 0x02. The uint8 cast keeps the low byte.
void ProtoWriter::rawVarint(std::uint64_t value) {
    while (value >= 0x80) {
        data_.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    data_.push_back(static_cast<std::uint8_t>(value));
}

// Uses the same key layout that next decodes.
void ProtoWriter::tag(std::uint32_t field, WireType type) {
    rawVarint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
    tag(field, WireType::varint);
    rawVarint(value);
}

void ProtoWriter::fixed32(std::uint32_t field, std::uint32_t value) {
    tag(field, WireType::fixed32);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    data_.insert(data_.end(), p, p + 4);
}

void ProtoWriter::fixed64(std::uint32_t field, std::uint64_t value) {
    tag(field, WireType::fixed64);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    data_.insert(data_.end(), p, p + 8);
}

void ProtoWriter::bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
    tag(field, WireType::lengthDelimited);
    // The length prefix goes before the payload bytes.
    rawVarint(value.size());
    data_.insert(data_.end(), value.begin(), value.end());
}

void ProtoWriter::string(std::uint32_t field, std::string_view value) {
    bytes(field, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// The cast writes negative values in two's complement, so -1 takes ten bytes. An empty vector
// still writes a zero-length field.
void ProtoWriter::packedVarints(std::uint32_t field, const std::vector<std::int64_t>& values) {
    ProtoWriter packed;
    for (auto v : values) packed.rawVarint(static_cast<std::uint64_t>(v));
    bytes(field, packed.data());
}

}  // namespace coreml::bundle
