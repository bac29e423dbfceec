/*
 * Moves float data between CoreML multi-arrays and host memory for the Chatterbox runtime.
 * readFloats flattens a Float16 or Float32 array with a unit innermost stride into packed
 * row-major floats. writeHalfFloats stores floats into a Float16 array. chatterboxTransferCaches
 * copies each layer's key and value slices from prefill outputs into the named arrays of a model
 * state. Type, stride and storage bounds are checked before each copy, and failures are
 * ChatterboxError::processingFailed.
 */
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"

#include <cstring>
#include <string>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {

std::vector<float> readFloats(const coreml::MLMultiArray& array) {
    using coreml::MLMultiArrayDataType;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // A unit innermost stride lets each row be copied or converted in one call.
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + StringUtils::integerListText(strides) +
                                                " unsupported");
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(static_cast<std::int64_t>(type)));
    const std::int64_t count = array.count();
    // The empty case returns here, before rowLength and rows are derived.
    if (count <= 0) return {};
    // Example: shape [2, 3, 4] gives rowLength 4 and 6 rows. A trailing extent of 0 or 1 falls
    // back to one-element rows.
    const std::int64_t rowLength = (shape.empty() || shape.back() < 2) ? 1 : shape.back();
    const std::int64_t rows = count / rowLength;
    const std::size_t elementBytes = type == MLMultiArrayDataType::Float16 ? 2 : 4;
    // Storage is counted in elements so it can bound the stride offsets computed below.
    const auto storageElements = static_cast<std::int64_t>(array.storageByteLength() / elementBytes);
    const std::size_t outer = shape.empty() ? 0 : shape.size() - 1;

    std::vector<float> result(static_cast<std::size_t>(count));
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t rest = r;
        std::int64_t offset = 0;
        // Splits row r into indices over the outer dimensions, innermost first. Example: shape [2,
        // 3, 4] with strides [24, 8, 1] and r = 4 gives 4 % 3 = 1 (offset +8), then 1 % 2 = 1
        // (offset +24), so the offset is 32.
        for (std::size_t d = outer; d-- > 0;) {
            const std::int64_t extent = shape[d];
            offset += (rest % extent) * strides[d];
            rest /= extent;
        }
        // The whole row [offset, offset + rowLength) must fit in storage. Subtracting rowLength
        // from the storage size avoids overflowing the sum.
        if (offset < 0 || offset > storageElements - rowLength)
            throw ChatterboxError::processingFailed("multi-array row " + std::to_string(r) +
                                                    " lies outside its storage");
        // Output rows are packed back to back whatever the source strides are.
        float* out = result.data() + r * rowLength;
        const unsigned char* in = bytes + static_cast<std::size_t>(offset) * elementBytes;
        if (elementBytes == 2) {
            coreml::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(in), out,
                                       static_cast<std::size_t>(rowLength));
        } else {
            std::memcpy(out, in, static_cast<std::size_t>(rowLength) * sizeof(float));
        }
    }
    return result;
}

std::vector<float> readFloatsAtLeast(const coreml::MLMultiArray& array, std::int64_t minimum, std::string_view what) {
    auto values = readFloats(array);
    // The length is checked after the full read, so a short array still costs one complete
    // conversion.
    if (static_cast<std::int64_t>(values.size()) < minimum)
        throw ChatterboxError::processingFailed(std::string(what) + " holds " + std::to_string(values.size()) +
                                                " values, expected " + std::to_string(minimum));
    return values;
}

void writeHalfFloats(std::span<const float> values, coreml::MLMultiArray& destination) {
    if (destination.dataType() != coreml::MLMultiArrayDataType::Float16)
        throw ChatterboxError::processingFailed("half-precision write into a multi-array of dataType " +
                                                std::to_string(static_cast<std::int64_t>(destination.dataType())));
    // Capacity is counted in half-precision elements. Only values.size() of them are written; the
    // rest of the storage is left untouched.
    const std::size_t capacity = destination.storageByteLength() / sizeof(std::uint16_t);
    if (values.size() > capacity)
        throw ChatterboxError::processingFailed("half-precision write of " + std::to_string(values.size()) +
                                                " values into storage of " + std::to_string(capacity));
    coreml::convertFloatToHalf(values.data(), static_cast<std::uint16_t*>(destination.dataPointer()), values.size());
}

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A cache output the state can be filled from: Float16 or Float32, innermost stride 1, all layers.
void checkCache(const MLMultiArray& cache, const char* name, std::int64_t elements) {
    // Only the two float types are accepted; readFloats and the layer transfer handle nothing
    // else.
    const auto type = cache.dataType();
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32)
        throw ChatterboxError::processingFailed(std::string("prefill ") + name + " has dataType " +
                                                std::to_string(static_cast<std::int64_t>(type)));
    if (cache.strides().empty() || cache.strides().back() != 1)
        throw ChatterboxError::processingFailed(std::string("prefill ") + name + " innermost stride unsupported");
    // The cache must cover every layer: layers × layerElements values.
    if (cache.count() < elements)
        throw ChatterboxError::processingFailed(std::string("prefill ") + name + " holds " +
                                                std::to_string(cache.count()) + " values, expected " +
                                                std::to_string(elements));
}

// Layer `layer` of a checked cache into one state array. A contiguous fp16 cache is copied as it is
// (the float round trip would be exact); a contiguous fp32 one is converted slice by slice.
void transferLayer(const MLMultiArray& cache, const std::vector<float>* fallback, std::int64_t layer, std::int64_t n,
                   MLMultiArray& destination) {
    // A strided cache was already flattened row-major, so layer `layer` starts at element layer ×
    // n.
    if (fallback) {
        writeHalfFloats(std::span(fallback->data() + layer * n, static_cast<std::size_t>(n)), destination);
        return;
    }
    // A contiguous fp32 cache is converted straight from its storage; writeHalfFloats checks the
    // destination's type and capacity.
    if (cache.dataType() == MLMultiArrayDataType::Float32) {
        writeHalfFloats(
            std::span(static_cast<const float*>(cache.dataPointer()) + layer * n, static_cast<std::size_t>(n)),
            destination);
        return;
    }
    // The fp16 path copies raw bytes without going through writeHalfFloats, so it checks the
    // destination's type and size itself.
    if (destination.dataType() != MLMultiArrayDataType::Float16 ||
        destination.storageByteLength() < static_cast<std::size_t>(n) * sizeof(std::uint16_t))
        throw ChatterboxError::processingFailed("decode state array is not " + std::to_string(n) + " fp16 elements");
    std::memcpy(destination.dataPointer(), static_cast<const std::uint16_t*>(cache.dataPointer()) + layer * n,
                static_cast<std::size_t>(n) * sizeof(std::uint16_t));
}

}  // namespace

void chatterboxTransferCaches(const MLMultiArray& keys, const MLMultiArray& values, coreml::MLState& state,
                              std::int64_t layers, std::int64_t layerElements) {
    // Both caches are checked before any state array is written.
    checkCache(keys, "kv_k", layers * layerElements);
    checkCache(values, "kv_v", layers * layerElements);
    // Strided caches go through the checked reader once; the usual contiguous ones are read in place.
    std::vector<float> keyFloats, valueFloats;
    // A non-contiguous cache is flattened once here rather than once for each layer.
    if (!keys.isContiguous()) keyFloats = readFloats(keys);
    if (!values.isContiguous()) valueFloats = readFloats(values);
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        // The state arrays are named by layer, e.g. layer 3 writes "kv_k_3" and "kv_v_3".
        const std::string suffix = std::to_string(layer);
        state.withMultiArray("kv_k_" + suffix, [&](MLMultiArray& destination) {
            transferLayer(keys, keys.isContiguous() ? nullptr : &keyFloats, layer, layerElements, destination);
        });
        state.withMultiArray("kv_v_" + suffix, [&](MLMultiArray& destination) {
            transferLayer(values, values.isContiguous() ? nullptr : &valueFloats, layer, layerElements, destination);
        });
    }
}

}  // namespace sonaric
