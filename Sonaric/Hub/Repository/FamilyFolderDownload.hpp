#pragma once
// The download step the recogniser families share (Paraformer, SenseVoice): make sure a repository's
// required files are in its folder under the models root, downloading the repository unless all of
// them are already there, and log each step under the family's logger with its display name.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {
class AppLogger;
}

namespace sonaric::ModelHub {

// <models root>/<folder of repo>. With `force` the folder is removed first (a failed removal is
// ignored); otherwise, when no required file is missing or incomplete, the info line
// "<family> models already present at: <folder>" is logged and nothing is downloaded. A download logs
// "Downloading <family> models from HuggingFace..." and "Successfully downloaded <family> models",
// and throws the hub's errors unchanged.
std::filesystem::path downloadFamilyFolder(Repo repo, const ModelNames::FileNameSet& requiredFiles,
                                           std::optional<std::string_view> variant, bool force,
                                           const DownloadProgressHandler& progressHandler, const AppLogger& logger,
                                           std::string_view family);

}  // namespace sonaric::ModelHub
