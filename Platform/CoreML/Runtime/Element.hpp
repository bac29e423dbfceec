#pragma once
// Storage types of runtime tensor elements and the conversions between them.
//
// Each runtime data type has one C++ storage type; half values are kept as raw bits in `Half` and
// booleans as one byte in `Bool8`, so that every type is distinct. Conversions follow the program's
// `cast` rules: floating to integer truncates toward zero, NaN gives 0 and values beyond the target's
// range saturate; anything to bool is "not zero"; narrowing to half rounds to nearest even.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Runtime/DataType.hpp"
#include "Platform/CoreML/Runtime/Number.hpp"

namespace coreml::runtime {

struct Half {
    std::uint16_t bits;
};
struct Bool8 {
    std::uint8_t value;
};

template <typename T>
struct TypeTag {
    using type = T;
};

template <typename T>
inline constexpr bool isHalf = std::is_same_v<T, Half>;
template <typename T>
inline constexpr bool isBool = std::is_same_v<T, Bool8>;
template <typename T>
inline constexpr bool isFloating = std::is_floating_point_v<T> || isHalf<T>;

template <typename T>
constexpr mil::DataType dataTypeOf() noexcept {
    if constexpr (std::is_same_v<T, Bool8>)
        return mil::DataType::boolean;
    else if constexpr (std::is_same_v<T, Half>)
        return mil::DataType::fp16;
    else if constexpr (std::is_same_v<T, float>)
        return mil::DataType::fp32;
    else if constexpr (std::is_same_v<T, double>)
        return mil::DataType::fp64;
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return mil::DataType::int8;
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return mil::DataType::int16;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return mil::DataType::int32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return mil::DataType::int64;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return mil::DataType::uint8;
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return mil::DataType::uint16;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return mil::DataType::uint32;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return mil::DataType::uint64;
    else
        return mil::DataType::invalid;
}

// Calls `f(TypeTag<T>{})` with the storage type of a runtime type; returns false for other types.
template <typename F>
bool dispatchType(mil::DataType type, F&& f) {
    using mil::DataType;
    switch (type) {
        case DataType::boolean:
            f(TypeTag<Bool8>{});
            return true;
        case DataType::fp16:
            f(TypeTag<Half>{});
            return true;
        case DataType::fp32:
            f(TypeTag<float>{});
            return true;
        case DataType::fp64:
            f(TypeTag<double>{});
            return true;
        case DataType::int8:
            f(TypeTag<std::int8_t>{});
            return true;
        case DataType::int16:
            f(TypeTag<std::int16_t>{});
            return true;
        case DataType::int32:
            f(TypeTag<std::int32_t>{});
            return true;
        case DataType::int64:
            f(TypeTag<std::int64_t>{});
            return true;
        case DataType::uint8:
            f(TypeTag<std::uint8_t>{});
            return true;
        case DataType::uint16:
            f(TypeTag<std::uint16_t>{});
            return true;
        case DataType::uint32:
            f(TypeTag<std::uint32_t>{});
            return true;
        case DataType::uint64:
            f(TypeTag<std::uint64_t>{});
            return true;
        default:
            return false;
    }
}

// The value of an element widened for arithmetic: float for half/float, double for double,
// int64 for integers and bool.
template <typename T>
inline auto widen(T value) noexcept {
    if constexpr (isHalf<T>)
        return halfToFloat(value.bits);
    else if constexpr (isBool<T>)
        return static_cast<std::int64_t>(value.value != 0);
    else if constexpr (std::is_floating_point_v<T>)
        return value;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    else
        return static_cast<std::int64_t>(value);
}

template <typename D, typename W>
inline D narrow(W wide) noexcept {
    if constexpr (isBool<D>) {
        return Bool8{static_cast<std::uint8_t>(wide != 0)};
    } else if constexpr (isHalf<D>) {
        return Half{floatToHalf(static_cast<float>(wide))};
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(wide);
    } else if constexpr (std::is_floating_point_v<W>) {
        if constexpr (std::is_same_v<D, std::uint64_t>) {
            if (std::isnan(wide) || wide <= 0) return 0;
            if (wide >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(wide);
        } else {
            return Number::saturatingCast<D>(static_cast<double>(wide));
        }
    } else {
        // Integer to integer: saturate.
        if constexpr (std::is_same_v<D, std::uint64_t>) {
            return wide < 0 ? 0 : static_cast<std::uint64_t>(wide);
        } else {
            if (wide < static_cast<std::int64_t>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
            if (wide > static_cast<std::int64_t>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
            return static_cast<D>(wide);
        }
    }
}

template <typename D, typename S>
inline D convertValue(S value) noexcept {
    if constexpr (std::is_same_v<D, S>)
        return value;
    else
        return narrow<D>(widen(value));
}

// Converts `count` contiguous elements between runtime types (memcpy when the types are equal).
void convertElements(mil::DataType from, const void* source, mil::DataType to, void* destination, std::size_t count);

// Copies a block of `shape` (rank dimensions) between two strided layouts (strides in elements),
// converting types. Rank 0 copies one element.
void copyStrided(mil::DataType from, const void* source, const std::int64_t* sourceStrides, mil::DataType to,
                 void* destination, const std::int64_t* destinationStrides, const std::int64_t* shape,
                 std::size_t rank);

}  // namespace coreml::runtime
