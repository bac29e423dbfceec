#pragma once
// Which enhancement model the manager loads: its version, its block size and the compute units.

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Hub/Catalogue/QuelvoChunk.hpp"
#include "Sonaric/Hub/Catalogue/QuelvoVariant.hpp"

namespace sonaric {

struct QuelvoConfig {
    QuelvoVariant variant;
    QuelvoChunk chunk;
    coreml::MLComputeUnits computeUnits;

    // v1.3 with 4,096-sample blocks on the CPU: "quelvo-v1.3-4.8M-256ms.mlmodelc".
    static QuelvoConfig defaultConfig() {
        return {QuelvoVariant::v13, QuelvoChunk::batch256ms, coreml::MLComputeUnits::cpuOnly};
    }
    bool operator==(const QuelvoConfig&) const = default;
};

}  // namespace sonaric
