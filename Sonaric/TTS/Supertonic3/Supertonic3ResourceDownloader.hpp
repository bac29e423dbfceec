#pragma once
// Makes sure the Supertonic-3 model repository, or one voice-style file of it, is present in
// <root>/supertonic-3, fetching it from the model hub when it is not. The root is the caller's folder,
// else defaultTtsModelsDirectory(). Presence is checked by existence only. Stateless apart from its
// logger; a cancellation passes through, every other hub failure becomes downloadFailed.

#include <filesystem>
#include <optional>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

namespace sonaric::Supertonic3ResourceDownloader {

// Category "Supertonic3ResourceDownloader".
const AppLogger& logger();

// The "supertonic-3" folder, complete for the estimator variant text (as veVariant() gives it).
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = nullptr);

// The location of "voice_styles/<RAW>.json"; only that one file is fetched when it is missing.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = nullptr);

// downloadVoiceStyle, then Supertonic3VoiceStyle::load of the file.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = nullptr);

}  // namespace sonaric::Supertonic3ResourceDownloader
