#pragma once
// The procedure both Chatterbox model sets follow (multilingual and Tindel), parametrised by what
// differs between them: find the repository folder under the synthesis models root, download what
// is missing, load the four models, load the auxiliary files (tokenizer, tables, voice) and, when
// they are damaged, delete them, fetch them once more and load again. No repair happens in offline
// mode or after a cancellation.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::ChatterboxModelSet {

struct Description {
    Repo repo;
    // The hub id whose "-coreml" suffix is left out of the folder name.
    std::string repoID;
    std::string folderName;
    std::optional<std::string> variant;
    // Load order: prefill, decode, flow, vocoder.
    std::vector<std::string> modelFiles;
    // In fetch order.
    std::vector<std::string> auxFiles;
    // "Downloading ... from HuggingFace…", "... assets found in cache at ".
    std::string downloadingMessage;
    std::string foundInCachePrefix;
    // Names a fetched file in log lines and errors: "<prefix><relative path>".
    std::string fetchDescriptionPrefix;
    const AppLogger* logger = nullptr;
};

struct Models {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> flow;
    std::shared_ptr<coreml::MLModel> vocoder;
    std::filesystem::path repoDir;
};

// Reads and checks the auxiliary files of a repository folder, keeping what it read; throws.
using AuxiliaryLoader = std::function<void(const std::filesystem::path& repoDir)>;

// The models root (`directory`, or defaultTtsModelsDirectory()) / folderName: the hub download when
// any model or auxiliary file is missing (then the missing auxiliary files are fetched), the four
// models with CPU and GPU compute units, then `loadAuxiliary` with its one repair.
Models downloadAndLoad(const Description& description, const std::optional<std::filesystem::path>& directory,
                       const DownloadProgressHandler& progressHandler, const AuxiliaryLoader& loadAuxiliary);

// Fetches each auxiliary file that is absent from `repoDir`, in list order: one GET of
// <base>/<repository id after overrides>/resolve/main/<path>, the status checked, an atomic write.
void fetchMissingAuxiliaryFiles(const Description& description, const std::filesystem::path& repoDir);

}  // namespace sonaric::ChatterboxModelSet
