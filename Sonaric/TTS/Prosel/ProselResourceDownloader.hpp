#pragma once
// Makes sure the nine bundles of a Prosel size ("encoder.mlmodelc" and one synthesizer per frame
// bucket) are in <root>/prosel-v2-coreml/<variant>, fetching the repository folder from the model
// hub when any of them is missing. The root is the caller's folder, else defaultTtsModelsDirectory().
// Presence is checked by existence only, so a complete local copy never touches the network.
//
// Stateless apart from its logger: concurrent calls each check and download on their own.

#include <filesystem>
#include <optional>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"

namespace sonaric::ProselResourceDownloader {

// The downloader's logger, category "ProselResourceDownloader".
const AppLogger& logger();

// The variant's local folder. Errors of the default root pass through; a failed download is
// ProselError.downloadFailed(<error>) (a cancellation passes through as it is). After a download
// the folder is returned without looking at the bundles again.
std::filesystem::path ensureModels(ProselVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = nullptr);

}  // namespace sonaric::ProselResourceDownloader
