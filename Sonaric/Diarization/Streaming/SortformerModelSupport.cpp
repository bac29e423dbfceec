/*
 * Reads Core ML model outputs without assuming their presence, type or size, and fetches one
 * bundle of the sortformer repository through the model hub. arrayOf is the shared check behind
 * both readers. It yields the named multi-array only when it exists and has the requested data
 * type. readArray then adds a minimum element count, and readFirstInt32 requires at least one
 * element. loadBundleFromHub turns an absent or null entry in the hub's result into a
 * modelLoadFailed error carrying the caller's text.
 */
#include "Sonaric/Diarization/Streaming/SortformerModelSupport.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric::sortformer_detail {

namespace {

// Returns null in three cases: no value under name, a value that holds no multi-array, or a
// multi-array of another data type.
std::shared_ptr<coreml::MLMultiArray> arrayOf(const coreml::MLFeatureProvider& outputs, std::string_view name,
                                              coreml::MLMultiArrayDataType dataType) {
    const auto value = outputs.featureValue(name);
    if (!value) return nullptr;
    const auto& array = value->multiArrayValue();
    if (!array || array->dataType() != dataType) return nullptr;
    return array;
}

}  // namespace

std::optional<std::vector<float>> readArray(const coreml::MLFeatureProvider& outputs, std::string_view name,
                                            coreml::MLMultiArrayDataType dataType, std::int64_t minimumCount) {
    const auto array = arrayOf(outputs, name, dataType);
    // Refuses arrays with fewer than minimumCount elements. The default 0 lets an empty array
    // through as an empty vector.
    if (!array || array->count() < minimumCount) return std::nullopt;
    return array->floatValues();
}

std::optional<std::int64_t> readFirstInt32(const coreml::MLFeatureProvider& outputs, std::string_view name) {
    const auto array = arrayOf(outputs, name, coreml::MLMultiArrayDataType::Int32);
    // An empty array has no element 0, so it is refused before the data pointer is dereferenced
    // below.
    if (!array || array->count() < 1) return std::nullopt;
    // Element 0 sits at the data pointer whatever the strides.
    return static_cast<std::int64_t>(*static_cast<const std::int32_t*>(array->dataPointer()));
}

std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& cacheDirectory) {
    // An explicit cache directory takes precedence over the default models root.
    return cacheDirectory ? *cacheDirectory : defaultModelsRootDirectory();
}

std::shared_ptr<coreml::MLModel> loadBundleFromHub(const std::string& name, const std::filesystem::path& directory,
                                                   coreml::MLComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::string& missingText) {
    // The bundle name is passed both as the only required model and as the variant, so no other
    // bundle of the repository is required.
    const ModelHub::LoadedModels models = ModelHub::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                                               DownloadConfig::defaultConfig(), progressHandler);
    const auto found = models.find(name);
    // A missing key and a null model pointer both become modelLoadFailed with the caller's
    // missingText.
    if (found == models.end() || !found->second) throw SortformerError::modelLoadFailed(missingText);
    return found->second;
}

}  // namespace sonaric::sortformer_detail
