/*
 * Builds Float32 and Int32 arrays for the StyleTTS2 models on top of the Kokoro plain family, and
 * reads arrays back as floats. Every builder first requires the value count to equal the shape's
 * element count, and reports a mismatch as a StyleTTS2 shape error. adoptFloat32 hands a vector's
 * own storage to the array instead of copying it.
 */
#include "Sonaric/TTS/Runtime/StyleTTS2MultiArray.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"

namespace sonaric::StyleTTS2MultiArray {

namespace {

void requireCount(const char* operation, std::span<const std::int64_t> shape, std::size_t count) {
    const auto product = sonaric::elementCount(shape);
    // A shape with no element count fails as well. Shape {2, 3} needs exactly 6 values.
    if (product && static_cast<std::uint64_t>(*product) == count) return;
    throw StyleTTS2Error::invalidTensorShape(operation, shapeText(shape) + " with as many values",
                                             std::to_string(count) + " values");
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, std::span<const std::int64_t> shape) {
    requireCount("makeFloat32", shape, values.size());
    return KokoroAneMultiArray::plainFloat32Array(shape, values);
}

std::shared_ptr<coreml::MLMultiArray> adoptFloat32(std::vector<float>&& values, std::span<const std::int64_t> shape) {
    // The error carries the operation name makeFloat32, the same name the copying path uses.
    requireCount("makeFloat32", shape, values.size());
    // An empty vector is not adopted; the copying path builds the zero-element array instead.
    if (values.empty()) return KokoroAneMultiArray::plainFloat32Array(shape, values);
    auto owner = std::make_unique<std::vector<float>>(std::move(values));
    void* data = owner->data();
    std::vector<std::int64_t> extents(shape.begin(), shape.end());
    auto strides = coreml::MLMultiArray::contiguousStrides(extents);
    // The vector moves into a shared owner that the deleter captures, so its buffer lives exactly
    // as long as the array. The array's data pointer is the vector's own storage, laid out with
    // contiguous strides.
    auto array = std::make_shared<coreml::MLMultiArray>(
        data, std::move(extents), coreml::MLMultiArrayDataType::Float32, std::move(strides),
        [keep = std::shared_ptr<std::vector<float>>(std::move(owner))](void*) mutable { keep.reset(); });
    return array;
}

std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                std::span<const std::int64_t> shape) {
    requireCount("makeInt32", shape, values.size());
    return KokoroAneMultiArray::plainInt32Array(shape, values);
}

std::vector<float> extractFloats(const coreml::MLMultiArray& array) {
    return KokoroAneMultiArray::floatValues(array);
}

std::vector<std::int64_t> shape(const coreml::MLMultiArray& array) {
    return array.shape();
}

std::string shapeText(std::span<const std::int64_t> shape) {
    return StringUtils::integerListText(shape);
}

}  // namespace sonaric::StyleTTS2MultiArray
