#pragma once
// Neural Engine arrays: multi-arrays that start on a 64-byte boundary and whose innermost rows are
// padded to whole tiles of 16 elements, views into them without copying, copies between arrays of
// different strides, and the 32-bit to 16-bit float conversion of model inputs.
//
//   auto input = ANEMemoryUtils::createAlignedArray({1, 3, 10}, coreml::MLMultiArrayDataType::Float32, true);
//   // input->strides() == {48, 16, 1}: each row of 10 values is followed by 6 padding elements.
//   auto frame = ANEMemoryUtils::createZeroCopyView(*input, 16, {10});   // the second row, shared
//
// A view shares its source's memory and does not keep the source alive: keep the source as long as
// the view is used.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric::ANEMemoryUtils {

inline constexpr std::int64_t aneAlignment = 64;  // bytes
inline constexpr std::int64_t aneTileSize = 16;   // elements

// Failures of the helpers. The cases carry no text of their own: the description is the platform's
// generic one, "The operation couldn’t be completed. (Sonaric.ANEMemoryUtils.ANEMemoryError error N.)".
class ANEMemoryError : public ErrorEnumeration<ANEMemoryError> {
public:
    enum class Case {
        allocationFailed,     // no aligned memory was obtained
        invalidShape,         // a view would reach past its source, or two arrays do not match
        unsupportedDataType,  // the conversion got a non-float input
    };

    explicit ANEMemoryError(Case errorCase);
    Case errorCase() const noexcept { return case_; }
    std::string describing() const override;

    // The cases carry no payload: equality compares the case alone.
    std::tuple<> payload() const noexcept { return {}; }

private:
    Case case_;
};

// Bytes per element: 2 for Float16, 8 for Double, 1 for Int8 and 4 for every other type.
std::int64_t getElementSize(coreml::MLMultiArrayDataType dataType) noexcept;

// The strides of a padded array of `shape`: 1 innermost, the innermost dimension rounded up to a
// multiple of 16 for the next one out, and each further stride the one inside it times that inner
// dimension. [2, 3, 10] gives [48, 16, 1]; [5] gives [1]; an empty shape gives no strides. A zero
// dimension counts as 1 here, so an empty array still gets positive strides.
std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);

// The bytes createAlignedArray takes for `shape`: stride[0] x shape[0] elements rounded up to whole
// 64 bytes, at least 64. Throws allocationFailed when that does not fit in memory's address range.
std::int64_t alignedByteSize(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);

// A new array of `shape` with the strides above over memory of its own: 64-byte aligned, sized
// stride[0] x shape[0] elements rounded up to whole 64 bytes (at least 64), cleared when asked.
// Throws allocationFailed when the memory cannot be had, and the model layer's error for a shape
// it refuses (a negative dimension).
std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                         coreml::MLMultiArrayDataType dataType, bool zeroClear);

// A view of `shape` over `source`'s memory from element `offset` on, with `strides` (the padded
// strides of the shape when none are given) and the source's data type. Throws invalidShape when the
// view would reach past stride[0] x shape[0] elements of the source (a view ending exactly there is
// allowed), or when the offset is negative.
std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(
    const coreml::MLMultiArray& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
    const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

// Copies the values of `source` into `destination`, two arrays of one shape and data type whose
// strides may differ, with block moves: the whole storage at once when the strides are equal,
// otherwise row by row (a row being the innermost dimension). Throws invalidShape when the shapes
// differ or an innermost stride is not 1, unsupportedDataType when the data types differ.
void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);

// A new aligned Float16 array of the source's shape holding its values rounded to nearest even.
// Throws unsupportedDataType for a source that is not Float32.
std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& source);

}  // namespace sonaric::ANEMemoryUtils
