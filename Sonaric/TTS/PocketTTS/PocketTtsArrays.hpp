#pragma once
// Small helpers shared by the PocketTTS generation sources (not part of the public interface): the
// family's run-time failure, the synthesizer's logger and fresh contiguous Float32 arrays.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonaric::pockettts_detail {

inline PocketTTSError failure(std::string message) {
    return PocketTTSError::processingFailed(std::move(message));
}

inline const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// `values` copied to element `elementOffset` of a contiguous Float32 array; the caller has checked the range.
inline void copyFloatsInto(coreml::MLMultiArray& destination, std::int64_t elementOffset,
                           std::span<const float> values) {
    if (values.empty()) return;
    std::memcpy(static_cast<float*>(destination.dataPointer()) + elementOffset, values.data(),
                values.size() * sizeof(float));
}

// `count` little-endian float32 values from raw file bytes (the host is little-endian), copied in one block.
inline std::vector<float> littleEndianFloats(const char* bytes, std::size_t count) {
    std::vector<float> values(count);
    if (count > 0) std::memcpy(values.data(), bytes, count * sizeof(float));
    return values;
}

// A zero-filled Float32 array of `shape` whose first elements are `values`.
inline std::shared_ptr<coreml::MLMultiArray> float32Array(std::vector<std::int64_t> shape,
                                                          std::span<const float> values = {}) {
    auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::Float32);
    copyFloatsInto(*array, 0, values);
    return array;
}

}  // namespace sonaric::pockettts_detail
