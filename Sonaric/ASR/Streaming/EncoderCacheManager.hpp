#pragma once
// Zero tensors and the three encoder caches (channel, time, length) that cache-aware streaming
// encoders carry from chunk to chunk. The recogniser only creates them, passes them in and takes
// the updated ones back; what they hold is the encoder's business.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"

namespace coreml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace coreml

namespace sonaric::EncoderCacheManager {

struct CacheConfig {
    std::vector<std::int64_t> channelShape;  // Float32
    std::vector<std::int64_t> timeShape;     // Float32
    std::vector<std::int64_t> lenShape;      // Int32
};

struct Caches {
    std::shared_ptr<coreml::MLMultiArray> channel;
    std::shared_ptr<coreml::MLMultiArray> time;
    std::shared_ptr<coreml::MLMultiArray> len;
};

// Each member null when the output is missing or not an array.
struct ExtractedCaches {
    std::shared_ptr<coreml::MLMultiArray> channel;
    std::shared_ptr<coreml::MLMultiArray> time;
    std::shared_ptr<coreml::MLMultiArray> len;
};

// Throws the framework's error for a shape it refuses (empty, zero or negative dimension, too large).
std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType);
// All three or none.
Caches createInitialCaches(const CacheConfig& config);
ExtractedCaches extractCachesFromOutput(const coreml::MLFeatureProvider& output, std::string_view channelKey,
                                        std::string_view timeKey, std::string_view lenKey);

}  // namespace sonaric::EncoderCacheManager
