#pragma once
// One observation in a speaker's embedding history: the segment it came from, the embedding at unit
// length, and when it was taken.

#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace sonaric {

class RawEmbedding {
public:
    // Stores l2Normalize(embedding); the segment id and the timestamp as given.
    RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding, platform::Date timestamp);

    const platform::UUID& segmentId() const noexcept { return segmentId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    platform::Date timestamp() const noexcept { return timestamp_; }

    // A keyed record "segmentId" (UUID text), "embedding", "timestamp" (seconds since the reference
    // date), in that order. Encode it with platform::JSON::encode, which refuses non-finite values.
    nlohmann::ordered_json toJson() const;
    // Needs every key; the embedding is kept as read, not normalised. Throws PlatformError (Cocoa
    // domain, coder error) naming the key otherwise.
    static RawEmbedding fromJson(const nlohmann::json& json);

    friend bool operator==(const RawEmbedding&, const RawEmbedding&) = default;

private:
    struct AsStored {};
    RawEmbedding(AsStored, platform::UUID segmentId, std::vector<float> embedding, platform::Date timestamp)
        : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

    platform::UUID segmentId_;
    std::vector<float> embedding_;
    platform::Date timestamp_;
};

}  // namespace sonaric
