#pragma once
// Opens the named compiled bundles of one repository, downloading the repository first when anything
// is missing, with the recovery policy of the load with recovery around it. Progress: the download
// reports 0.0 to 0.5, opening the models 0.5 to 1.0.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric::ModelHub {

// Model name (the entry of `modelNames`, e.g. "Encoder.mlmodelc") to the opened model.
using LoadedModels = std::unordered_map<std::string, std::shared_ptr<coreml::MLModel>>;

// The names a load of `modelNames` from `directory` finds missing on disk before it opens anything:
// every name when the repository folder's revision marker does not allow the folder (absent or
// naming another revision, for a pinned revision), else those at whose path nothing exists. The
// names are the catalogue's for `variant` and `modelNames`. It is the load's own test (offline, a
// name it returns fails the load with DownloadError::modelMissing), so a caller that must say
// whether a load would find its models asks this. Throws ModelPathError for an unsafe name.
std::vector<std::string> missingForLoad(Repo repo, const std::vector<std::string>& modelNames,
                                        const std::filesystem::path& directory,
                                        std::optional<std::string_view> variant = std::nullopt);

// One attempt without recovery. Throws the models directory's file error, DownloadError::modelMissing
// while offline with names missing, the download's error, the bundle check's error for a bundle that
// is absent, not a directory or lacks "coremldata.bin", the model runtime's error, or ModelPathError
// for an unsafe name.
LoadedModels loadModelsBody(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                            std::optional<std::string_view> variant = std::nullopt,
                            const DownloadConfig& config = DownloadConfig::defaultConfig(),
                            const DownloadProgressHandler& progressHandler = nullptr);

// Makes whole an installed repository whose required names are all present but some of whose
// bundles lack files (a weight file deleted, say), which the presence test of the load, looking at
// names only, takes for complete: the repository's download runs and fetches only the files that
// are not on disk, resuming and verifying as it always does. Does nothing when a required name is
// missing or the revision marker does not allow the folder (the load's own download then runs),
// when no bundle lacks a file, or while offline (the load then fails with its own error). The
// required names are the catalogue's for `variant` and `additionalModelNames`. True when it
// downloaded. Throws the download's errors, ModelPathError for an unsafe name.
bool fetchMissingBundleFiles(Repo repo, const std::filesystem::path& directory,
                             std::optional<std::string_view> variant = std::nullopt,
                             const ModelNames::FileNameSet& additionalModelNames = {},
                             const DownloadConfig& config = DownloadConfig::defaultConfig(),
                             const DownloadProgressHandler& progressHandler = nullptr);

// The attempt with recovery: a failure keeps the cache while offline, on cancellation and on a
// transient network error; otherwise the repository folder is deleted and the attempt runs once
// more, its failure followed by the size diagnosis.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        coreml::MLComputeUnits computeUnits, std::optional<std::string_view> variant = std::nullopt,
                        const DownloadConfig& config = DownloadConfig::defaultConfig(),
                        const DownloadProgressHandler& progressHandler = nullptr);

}  // namespace sonaric::ModelHub
