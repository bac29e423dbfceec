/*
 * Converts Nemotron model output arrays into plain float vectors, and requireFloat refuses every
 * data type other than Float32 and Float16 before any read. floatValues and argMax copy straight
 * from the pointer only for contiguous Float32 arrays. Otherwise they walk the elements with
 * forEachValue, which follows the strides and widens halves. encoderFrames and firstColumn check
 * for a rank-3 shape, then index batch 0 directly by the strides of axes 1 and 2.
 */
#include "Sonaric/ASR/Streaming/Nemotron/NemotronOutputs.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric::NemotronOutputs {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Formats the shape for error messages, e.g. shape {1, 2, 3} becomes "(1, 2, 3)".
std::string shapeText(const MLMultiArray& array) {
    std::string text = "(";
    for (std::size_t i = 0; i < array.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(array.shape()[i]);
    return text + ")";
}

void requireFloat(const MLMultiArray& array, std::string_view feature) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::Float32 && type != MLMultiArrayDataType::Float16)
        throw ASRError::processingFailed("Model output \"" + std::string(feature) + "\" holds " + array.description() +
                                         "; expected Float32 or Float16 values");
}

// Calls visit(value) for every element in flat order, reading through the strides.
template <class Visit>
void forEachValue(const MLMultiArray& array, Visit&& visit) {
    const std::int64_t count = array.count();
    // An empty array returns before its data pointer is read.
    if (count == 0) return;
    // Both typed pointers alias one buffer and read picks one by the data type, so offsets count
    // elements, not bytes.
    const bool half = array.dataType() == MLMultiArrayDataType::Float16;
    const auto* floats = static_cast<const float*>(array.dataPointer());
    const auto* halves = static_cast<const std::uint16_t*>(array.dataPointer());
    auto read = [&](std::int64_t offset) { return half ? coreml::halfToFloat(halves[offset]) : floats[offset]; };
    // For a contiguous array, flat order equals storage order, so the flat index is the offset.
    if (array.isContiguous()) {
        for (std::int64_t i = 0; i < count; ++i) visit(read(i));
        return;
    }
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        visit(read(offset));
        // Odometer over the shape, innermost axis fastest.
        for (std::size_t axis = rank; axis-- > 0;) {
            if (++index[axis] < shape[axis]) {
                offset += strides[axis];
                break;
            }
            // A wrapping axis takes back stride x (extent - 1), which returns the offset to that
            // axis's start before the next outer axis steps. Shape (2, 3) with strides (1, 2):
            // after index (0, 2) at offset 4, axis 1 wraps to 4 - 2 x 2 = 0 and axis 0 steps to
            // offset 1.
            offset -= strides[axis] * (shape[axis] - 1);
            index[axis] = 0;
        }
    }
}

}  // namespace

std::vector<float> floatValues(const MLMultiArray& array, std::string_view feature) {
    requireFloat(array, feature);
    std::vector<float> values;
    // One reservation of count elements covers both paths below.
    values.reserve(static_cast<std::size_t>(array.count()));
    // Only contiguous Float32 can be copied as a block. Float16 needs widening and strided arrays
    // need the walk.
    if (array.dataType() == MLMultiArrayDataType::Float32 && array.isContiguous()) {
        const auto* p = static_cast<const float*>(array.dataPointer());
        values.assign(p, p + array.count());
        return values;
    }
    forEachValue(array, [&](float v) { values.push_back(v); });
    return values;
}

std::optional<std::int64_t> argMax(const MLMultiArray& array, std::string_view feature) {
    requireFloat(array, feature);
    // Strict comparison keeps the first of equal maxima; NaN compares false both ways, so it is
    // never taken, and a first -inf is taken only while nothing has been.
    float best = -std::numeric_limits<float>::infinity();
    // A bestIndex of -1 means nothing has been taken yet. It stays -1 for an empty or all-NaN
    // array, which gives nullopt.
    std::int64_t bestIndex = -1;
    std::int64_t i = 0;
    auto consider = [&](float v) {
        // For [-inf, 2, 2], -inf is taken at 0 because nothing was taken, 2 replaces it at 1, and
        // the second 2 is not greater, so the result is 1.
        if (v > best || (bestIndex < 0 && v == best)) {
            best = v;
            bestIndex = i;
        }
        // i counts every element, taken or not, so bestIndex is always a flat position.
        ++i;
    };
    if (array.dataType() == MLMultiArrayDataType::Float32 && array.isContiguous()) {
        const auto* p = static_cast<const float*>(array.dataPointer());
        // The loop has no increment of its own, because consider advances i.
        for (std::int64_t n = array.count(); i < n;) consider(p[i]);
    } else {
        forEachValue(array, consider);
    }
    if (bestIndex < 0) return std::nullopt;
    return bestIndex;
}

EncoderFrames encoderFrames(const MLMultiArray& encoded, std::string_view feature) {
    requireFloat(encoded, feature);
    const auto& shape = encoded.shape();
    // Only batch 0 is read. A batch size of at least 1 guarantees it exists, and larger batches
    // are accepted with their other entries ignored.
    if (shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("Model output \"" + std::string(feature) + "\" has shape " +
                                         shapeText(encoded) + "; expected (1, width, frames)");
    EncoderFrames frames;
    frames.width = shape[1];
    frames.count = shape[2];
    // A zero width or a zero frame count gives an empty values vector.
    frames.values.resize(static_cast<std::size_t>(frames.width * frames.count));
    const bool half = encoded.dataType() == MLMultiArrayDataType::Float16;
    const auto* floats = static_cast<const float*>(encoded.dataPointer());
    const auto* halves = static_cast<const std::uint16_t*>(encoded.dataPointer());
    // Batch 0 starts at the data pointer, so the batch stride is unused. With strides (6, 3, 1)
    // and D = 2, frame 1 reads offsets 0 x 3 + 1 = 1 and 1 x 3 + 1 = 4.
    const std::int64_t dStride = encoded.strides()[1], tStride = encoded.strides()[2];
    for (std::int64_t t = 0; t < frames.count; ++t) {
        float* row = frames.values.data() + t * frames.width;
        for (std::int64_t d = 0; d < frames.width; ++d) {
            const std::int64_t offset = d * dStride + t * tStride;
            row[d] = half ? coreml::halfToFloat(halves[offset]) : floats[offset];
        }
    }
    return frames;
}

std::vector<float> firstColumn(const MLMultiArray& array, std::string_view feature) {
    requireFloat(array, feature);
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1)
        throw ASRError::processingFailed("Model output \"" + std::string(feature) + "\" has shape " + shapeText(array) +
                                         "; expected (1, width, columns)");
    std::vector<float> column(static_cast<std::size_t>(shape[1]));
    const bool half = array.dataType() == MLMultiArrayDataType::Float16;
    const auto* floats = static_cast<const float*>(array.dataPointer());
    const auto* halves = static_cast<const std::uint16_t*>(array.dataPointer());
    // Column 0 of batch 0 lies at h x strides[1], so the strides of axes 0 and 2 are not needed.
    const std::int64_t stride = array.strides()[1];
    for (std::int64_t h = 0; h < shape[1]; ++h)
        column[static_cast<std::size_t>(h)] = half ? coreml::halfToFloat(halves[h * stride]) : floats[h * stride];
    return column;
}

}  // namespace sonaric::NemotronOutputs
