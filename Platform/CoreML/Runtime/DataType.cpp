/*
 * Element types of program values are described by one table that gives each type its text name,
 * bit width and weight-file code. Lookups by type, by name, by protobuf number and by weight-file
 * code all scan that table linearly. byteSize and isSubByte are derived from bitWidth, so a type
 * absent from the table counts as zero bits. The category predicates and the two multi-array
 * mappings are separate switch statements that do not consult the table.
 */
#include "Platform/CoreML/Runtime/DataType.hpp"

#include <array>
#include <utility>

namespace coreml::mil {

namespace {

struct TypeInfo {
    DataType type;
    std::string_view name;
    unsigned bits;
    // Entries whose blobCode is -1 are never matched by dataTypeFromBlobCode and make blobCode
    // return nullopt.
    std::int32_t blobCode;  // -1: no blob code
};

// There is one entry for every enumerator except invalid. Lookups take the first match, so names
// and codes must stay unique, while the order of the entries does not matter.
constexpr std::array<TypeInfo, 22> kTypes = {{
    {DataType::boolean, "bool", 8, -1},
    {DataType::string, "string", 0, -1},
    {DataType::fp16, "fp16", 16, 1},
    {DataType::fp32, "fp32", 32, 2},
    {DataType::fp64, "fp64", 64, -1},
    {DataType::bf16, "bf16", 16, 5},
    {DataType::int8, "int8", 8, 4},
    {DataType::int16, "int16", 16, 6},
    {DataType::int32, "int32", 32, 14},
    {DataType::int64, "int64", 64, -1},
    {DataType::int4, "int4", 4, 8},
    {DataType::uint8, "uint8", 8, 3},
    {DataType::uint16, "uint16", 16, 7},
    {DataType::uint32, "uint32", 32, 15},
    {DataType::uint64, "uint64", 64, -1},
    {DataType::uint4, "uint4", 4, 11},
    {DataType::uint2, "uint2", 2, 10},
    {DataType::uint1, "uint1", 1, 9},
    {DataType::uint6, "uint6", 6, 13},
    {DataType::uint3, "uint3", 3, 12},
    {DataType::fp8e4m3fn, "fp8e4m3fn", 8, 16},
    {DataType::fp8e5m2, "fp8e5m2", 8, 17},
}};

const TypeInfo* info(DataType type) noexcept {
    for (const auto& entry : kTypes)
        if (entry.type == type) return &entry;
    // invalid, or any value outside the enumeration, has no entry.
    return nullptr;
}

}  // namespace

std::string_view dataTypeName(DataType type) noexcept {
    const auto* entry = info(type);
    // Types without an entry print as "invalid" rather than failing.
    return entry ? entry->name : std::string_view("invalid");
}

std::optional<DataType> dataTypeFromName(std::string_view name) noexcept {
    // Exact table spellings are tried first; the alternate spellings map to the same two
    // enumerators.
    for (const auto& entry : kTypes)
        if (entry.name == name) return entry.type;
    // Spellings other writers use for the 8-bit float types.
    if (name == "fp8_e4m3fn" || name == "float8e4m3fn") return DataType::fp8e4m3fn;
    if (name == "fp8_e5m2" || name == "float8e5m2") return DataType::fp8e5m2;
    return std::nullopt;
}

std::optional<DataType> dataTypeFromProto(std::int64_t value) noexcept {
    // Protobuf numbers equal the enumerator values, so matching is a plain comparison: 11 gives
    // fp32, while 0 (invalid) and unused numbers such as 99 give nullopt.
    for (const auto& entry : kTypes)
        if (static_cast<std::int64_t>(entry.type) == value) return entry.type;
    return std::nullopt;
}

unsigned bitWidth(DataType type) noexcept {
    const auto* entry = info(type);
    return entry ? entry->bits : 0;
}

std::size_t byteSize(DataType type) noexcept {
    const unsigned bits = bitWidth(type);
    // Whole bytes only: fp16 gives 2 and bool gives 1, while uint6 gives 0, as does string with
    // its 0 bits.
    return bits >= 8 ? bits / 8 : 0;
}

bool isFloat(DataType type) noexcept {
    switch (type) {
        case DataType::fp16:
        case DataType::fp32:
        case DataType::fp64:
        case DataType::bf16:
        case DataType::fp8e4m3fn:
        case DataType::fp8e5m2:
            return true;
        default:
            return false;
    }
}

bool isSignedInteger(DataType type) noexcept {
    switch (type) {
        case DataType::int4:
        case DataType::int8:
        case DataType::int16:
        case DataType::int32:
        case DataType::int64:
            return true;
        default:
            return false;
    }
}

// Unsigned widths are listed here and everything else defers to isSignedInteger, so bool is not an
// integer.
bool isInteger(DataType type) noexcept {
    switch (type) {
        case DataType::uint1:
        case DataType::uint2:
        case DataType::uint3:
        case DataType::uint4:
        case DataType::uint6:
        case DataType::uint8:
        case DataType::uint16:
        case DataType::uint32:
        case DataType::uint64:
            return true;
        default:
            return isSignedInteger(type);
    }
}

bool isSubByte(DataType type) noexcept {
    const unsigned bits = bitWidth(type);
    // True for the widths 1 to 7, which are uint1, uint2, uint3, uint4, uint6 and int4.
    return bits > 0 && bits < 8;
}

// bf16 and the two 8-bit float types return false even though their widths are whole bytes, as do
// string and the sub-byte types.
bool isRuntimeType(DataType type) noexcept {
    switch (type) {
        case DataType::boolean:
        case DataType::fp16:
        case DataType::fp32:
        case DataType::fp64:
        case DataType::int8:
        case DataType::int16:
        case DataType::int32:
        case DataType::int64:
        case DataType::uint8:
        case DataType::uint16:
        case DataType::uint32:
        case DataType::uint64:
            return true;
        default:
            return false;
    }
}

std::optional<DataType> dataTypeFromBlobCode(std::uint32_t code) noexcept {
    for (const auto& entry : kTypes)
        if (entry.blobCode >= 0 && static_cast<std::uint32_t>(entry.blobCode) == code) return entry.type;
    return std::nullopt;
}

std::optional<std::uint32_t> blobCode(DataType type) noexcept {
    const auto* entry = info(type);
    if (!entry || entry->blobCode < 0) return std::nullopt;
    return static_cast<std::uint32_t>(entry->blobCode);
}

// Every type not listed, including bool, int16, int64, the unsigned types, bf16 and string, maps
// to Int32.
MLMultiArrayDataType multiArrayDataType(DataType type) noexcept {
    switch (type) {
        case DataType::fp16:
            return MLMultiArrayDataType::Float16;
        case DataType::fp32:
            return MLMultiArrayDataType::Float32;
        case DataType::fp64:
            return MLMultiArrayDataType::Double;
        case DataType::int8:
            return MLMultiArrayDataType::Int8;
        default:
            return MLMultiArrayDataType::Int32;
    }
}

DataType dataType(MLMultiArrayDataType type) noexcept {
    switch (type) {
        case MLMultiArrayDataType::Float16:
            return DataType::fp16;
        case MLMultiArrayDataType::Float32:
            return DataType::fp32;
        case MLMultiArrayDataType::Double:
            return DataType::fp64;
        case MLMultiArrayDataType::Int8:
            return DataType::int8;
        case MLMultiArrayDataType::Int32:
            return DataType::int32;
    }
    // Reached only for values outside the five named cases.
    return DataType::invalid;
}

}  // namespace coreml::mil
