#pragma once
// Makes sure the LuxTTS repository ("luxtts" under the models root: one variant's text encoder and
// decoder, both vocoders, "tokens.txt" and "config.json") is on disk, downloading it from the model
// hub when any item is missing. Presence is checked by existence only (a folder counts).
// Stateless apart from its logger; concurrent calls each check and download on their own.

#include <filesystem>
#include <optional>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::LuxTtsResourceDownloader {

// The downloader's logger, category "LuxTtsResourceDownloader".
const AppLogger& logger();

// The repository folder: `directory` (else defaultTtsModelsDirectory(), whose errors pass through)
// plus "luxtts". A failed download throws LuxTtsError.downloadFailed(<the error printed as a value>);
// a cancellation passes through. After a download the folder is returned without a second check.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = nullptr);

}  // namespace sonaric::LuxTtsResourceDownloader
