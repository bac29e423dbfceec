/*
 * Builds the zero-filled tensors that a cache-aware streaming encoder starts from, and pulls its
 * updated caches back out of a prediction's output by name. createInitialCaches makes the channel
 * and time caches as Float32 and the length cache as Int32, each from createZeroArray. Extraction
 * looks up each of the three keys separately and gives null for any output that is absent or is
 * not an array, so the caller decides what a missing cache means.
 */
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

namespace sonaric::EncoderCacheManager {

std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType) {
    auto array = std::make_shared<coreml::MLMultiArray>(shape, dataType);
    // The contents are set explicitly so every element starts at zero whatever the constructor
    // leaves in the buffer.
    fill(*array, coreml::Number(0));
    return array;
}

Caches createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, coreml::MLMultiArrayDataType::Float32);
    caches.time = createZeroArray(config.timeShape, coreml::MLMultiArrayDataType::Float32);
    caches.len = createZeroArray(config.lenShape, coreml::MLMultiArrayDataType::Int32);
    return caches;
}

ExtractedCaches extractCachesFromOutput(const coreml::MLFeatureProvider& output, std::string_view channelKey,
                                        std::string_view timeKey, std::string_view lenKey) {
    auto arrayOf = [&output](std::string_view key) -> std::shared_ptr<coreml::MLMultiArray> {
        auto value = output.featureValue(key);
        if (!value) return nullptr;
        return value->multiArrayValue();
    };
    ExtractedCaches caches;
    caches.channel = arrayOf(channelKey);
    caches.time = arrayOf(timeKey);
    caches.len = arrayOf(lenKey);
    return caches;
}

}  // namespace sonaric::EncoderCacheManager
