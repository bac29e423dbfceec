#pragma once
// A number object: the value type behind the platform's NSNumber, as model arrays use it.
//
// A number remembers whether it was made from an integer, a single- or a double-precision value and
// converts on request with the platform's rules: a floating value read as an integer is truncated
// toward zero (2.7 gives 2, -2.7 gives -2). Where the platform's conversion would be undefined (NaN
// or a value beyond the integer's range) the result is pinned instead: NaN gives 0 and out-of-range
// values give the nearest representable integer.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace coreml {

class Number {
public:
    enum class Kind : std::uint8_t { integer, float32, float64 };

    constexpr Number() noexcept : kind_(Kind::integer), integer_(0) {}
    constexpr Number(bool value) noexcept : kind_(Kind::integer), integer_(value ? 1 : 0) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    constexpr Number(T value) noexcept : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
    constexpr Number(float value) noexcept : kind_(Kind::float32), floating_(value) {}
    constexpr Number(double value) noexcept : kind_(Kind::float64), floating_(value) {}

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr bool isFloatingPoint() const noexcept { return kind_ != Kind::integer; }

    double doubleValue() const noexcept { return kind_ == Kind::integer ? static_cast<double>(integer_) : floating_; }
    float floatValue() const noexcept {
        return kind_ == Kind::integer ? static_cast<float>(integer_) : static_cast<float>(floating_);
    }
    // Swift's Int.
    std::int64_t intValue() const noexcept { return toInteger<std::int64_t>(); }
    std::int64_t int64Value() const noexcept { return toInteger<std::int64_t>(); }
    std::int32_t int32Value() const noexcept { return toInteger<std::int32_t>(); }
    std::int16_t int16Value() const noexcept { return toInteger<std::int16_t>(); }
    std::int8_t int8Value() const noexcept { return toInteger<std::int8_t>(); }
    bool boolValue() const noexcept { return kind_ == Kind::integer ? integer_ != 0 : floating_ != 0.0; }

    // Numeric comparison, as the platform compares number objects.
    friend bool operator==(const Number& a, const Number& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) return a.integer_ == b.integer_;
        return a.doubleValue() == b.doubleValue();
    }

private:
    template <typename I>
    I toInteger() const noexcept {
        if (kind_ == Kind::integer) {
            if (integer_ < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                return std::numeric_limits<I>::min();
            if (integer_ > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return std::numeric_limits<I>::max();
            return static_cast<I>(integer_);
        }
        return saturatingCast<I>(floating_);
    }

public:
    // Truncation toward zero with NaN -> 0 and saturation at the integer's limits.
    template <typename I>
    static I saturatingCast(double value) noexcept {
        if (std::isnan(value)) return 0;
        const double truncated = std::trunc(value);
        // The limits of 64-bit integers are not exactly representable as doubles; compare against
        // powers of two, which are.
        constexpr double upper = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
        constexpr double lower = static_cast<double>(std::numeric_limits<I>::min());
        if (truncated >= upper) return std::numeric_limits<I>::max();
        if (truncated < lower) return std::numeric_limits<I>::min();
        return static_cast<I>(truncated);
    }

private:
    Kind kind_;
    union {
        std::int64_t integer_;
        double floating_;
    };
};

}  // namespace coreml
