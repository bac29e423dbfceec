/*
 * Builds shapes from dimension lists, appends dimensions and prints shapes. All three stay within
 * the fixed eight-slot dims array.
 */
#include "Platform/CoreML/Executor/Tensor.hpp"

#include <stdexcept>

namespace coreml::exec {

Shape Shape::of(std::span<const std::int64_t> dimensions) {
    if (dimensions.size() > static_cast<std::size_t>(kMaxRank))
        throw std::length_error("rank " + std::to_string(dimensions.size()) + " exceeds the supported maximum of " +
                                std::to_string(kMaxRank));
    Shape shape;
    shape.rank = static_cast<int>(dimensions.size());
    // For example, {2, 3} gives rank 2 with dims 2 and 3, and the remaining slots stay zero.
    for (int i = 0; i < shape.rank; ++i) shape.dims[i] = dimensions[static_cast<std::size_t>(i)];
    return shape;
}

void Shape::push(std::int64_t d) {
    // The rank is checked before writing, so dims is never written past its end.
    if (rank >= kMaxRank) throw std::length_error("rank exceeds the supported maximum of " + std::to_string(kMaxRank));
    dims[rank++] = d;
}

std::string Shape::text() const {
    std::string t = "[";
    for (int i = 0; i < rank; ++i) {
        if (i) t += ", ";
        t += std::to_string(dims[i]);
    }
    // A rank-0 shape prints as "[]".
    return t + "]";
}

}  // namespace coreml::exec
