/*
 * Implements the optimizer's allocating members on ANEMemoryUtils and turns its failures into
 * DiarizerError. Every new array comes from makeZeroFilled, so any allocation failure surfaces as
 * memoryAllocationFailed. The pool maps each key to one shared array, and every pool member runs
 * under bufferLock_, so a lookup, a replacement, a clear and a count never interleave across
 * threads.
 */
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"

#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

namespace sonaric {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::makeZeroFilled(const std::vector<std::int64_t>& shape,
                                                                 MLMultiArrayDataType dataType) {
    // catch (...) turns a failure of any type into one error kind, so callers of every allocating
    // member need to handle only DiarizerError.
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
    return makeZeroFilled(shape, dataType);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<std::int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    const auto found = bufferPool_.find(key);
    // A key reused with another shape or data type falls through and replaces the entry; earlier
    // holders keep their shared_ptr to the old array.
    if (found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType)
        return found->second;
    // The array is allocated before the map is touched, so a throw here leaves the old entry in
    // place.
    auto array = makeZeroFilled(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto array = makeZeroFilled(shape, dataType);
    bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source,
                                                                     const std::vector<std::int64_t>& shape,
                                                                     std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError& error) {
        // Only invalidShape is renamed; every other ANEMemoryError is rethrown unchanged.
        if (error.errorCase() == ANEMemoryUtils::ANEMemoryError::Case::invalidShape)
            throw DiarizerError::invalidArrayBounds();
        throw;
    }
}

}  // namespace sonaric
