#pragma once
// Element types of ML Program values, numbered as in the program's protobuf form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"

namespace coreml::mil {

enum class DataType : std::uint8_t {
    invalid = 0,
    boolean = 1,
    string = 2,
    fp16 = 10,
    fp32 = 11,
    fp64 = 12,
    bf16 = 13,
    int8 = 21,
    int16 = 22,
    int32 = 23,
    int64 = 24,
    int4 = 25,
    uint8 = 31,
    uint16 = 32,
    uint32 = 33,
    uint64 = 34,
    uint4 = 35,
    uint2 = 36,
    uint1 = 37,
    uint6 = 38,
    uint3 = 39,
    fp8e4m3fn = 40,
    fp8e5m2 = 41,
};

// The type's spelling in program text ("fp16", "int32", "bool", ...).
std::string_view dataTypeName(DataType type) noexcept;
std::optional<DataType> dataTypeFromName(std::string_view name) noexcept;
std::optional<DataType> dataTypeFromProto(std::int64_t value) noexcept;

// Bits per element (1 to 64); 0 for string and invalid.
unsigned bitWidth(DataType type) noexcept;
// Bytes per element for byte-sized types; 0 for sub-byte types, string and invalid.
std::size_t byteSize(DataType type) noexcept;
bool isFloat(DataType type) noexcept;
bool isInteger(DataType type) noexcept;  // signed or unsigned, any width
bool isSignedInteger(DataType type) noexcept;
bool isSubByte(DataType type) noexcept;
// Types a runtime tensor can hold (everything that is byte-sized and numeric or bool).
bool isRuntimeType(DataType type) noexcept;

// Weight-file element codes.
std::optional<DataType> dataTypeFromBlobCode(std::uint32_t code) noexcept;
std::optional<std::uint32_t> blobCode(DataType type) noexcept;

// Mapping to model-array types: fp16/fp32/fp64/int32/int8 map directly; other integer and bool
// values cross the model boundary as Int32.
MLMultiArrayDataType multiArrayDataType(DataType type) noexcept;
DataType dataType(MLMultiArrayDataType type) noexcept;

}  // namespace coreml::mil
