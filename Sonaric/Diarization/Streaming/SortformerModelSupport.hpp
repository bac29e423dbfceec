#pragma once
// What the streaming and offline Sortformer model sets share: reading model outputs defensively,
// timing a load, and fetching one bundle of the `sortformer` repository through the hub.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
}  // namespace coreml

namespace sonaric::sortformer_detail {

// The values of output `name` in row-major order when it is a multi-array of `dataType` with at
// least `minimumCount` elements; nothing otherwise (absent, another type or too short).
std::optional<std::vector<float>> readArray(const coreml::MLFeatureProvider& outputs, std::string_view name,
                                            coreml::MLMultiArrayDataType dataType, std::int64_t minimumCount = 0);

// The first element of output `name` when it is a non-empty Int32 multi-array.
std::optional<std::int64_t> readFirstInt32(const coreml::MLFeatureProvider& outputs, std::string_view name);

// The models root: `cacheDirectory` or the default one.
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& cacheDirectory);

// Loads bundle `name` of the `sortformer` repository under `directory` through the hub (download,
// recovery and all), with `name` as the variant so that only this bundle is required. Throws
// SortformerError::modelLoadFailed(`missingText`) when the hub returns no model under `name`.
std::shared_ptr<coreml::MLModel> loadBundleFromHub(const std::string& name, const std::filesystem::path& directory,
                                                   coreml::MLComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::string& missingText);

}  // namespace sonaric::sortformer_detail
