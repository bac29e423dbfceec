#pragma once
// Makes sure the files of a PocketTTS language pack, the two Mimi encoders used for voice cloning and
// built-in voice files are in the local cache, fetching what is missing from the hub repository
// "Kestrow/pocket-tts-coreml". Whole folders come through the hub's folder download; single files
// added after packs were cached (backfills) and voices are fetched directly by URL.
//
// Local layout, from one base folder (the given directory, else the synthesis cache):
//   <base>/Models/pocket-tts/                       the repository root (shared encoder, reprojection)
//   <base>/Models/pocket-tts/v2.1/<language>/       a language pack (models, constants_bin/, encoder)
//
// Stateless; operations may run at the same time (the hub handles its own partial files).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsModelPlacement.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsPrecision.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace sonaric::PocketTtsResourceDownloader {

inline constexpr std::string_view repoID = "Kestrow/pocket-tts-coreml";
// The repository's name without "-coreml".
inline constexpr std::string_view repoFolder = "pocket-tts";

// The settings of every hub download here (the hub's defaults).
DownloadConfig downloadConfig();

// <base>/Models/pocket-tts, the base being `directory` or the synthesis cache folder.
std::filesystem::path repositoryRoot(const std::optional<std::filesystem::path>& directory);
std::filesystem::path languageRoot(const std::filesystem::path& repositoryRoot, PocketTtsLanguage language);

// The pack download's filter (true = leave out), given a repository path and the required set:
// Finder litter, packages, bundles of other placements or precisions, and "constants" folders.
bool shouldSkip(std::string_view path, const ModelNames::FileNameSet& required);

// The language root with every file of the pack's required set present. A cached pack is only
// checked for existence, then completed by backfills (logged, never thrown except cancellation); a
// missing one is downloaded. Throws the base folder's error, the hub's download errors (also its
// offline refusal), cancellation, and PocketTTSError::modelNotFound for an `aneState` pack without
// "pocket_state.mlmodelc".
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = nullptr);

// The shared encoder bundle "<repository root>/mimi_encoderv2.mlmodelc".
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

// The pack's own encoder bundle, or nothing when it cannot be had (the caller then uses the shared
// encoder). A corrupt bundle is cleared and downloaded once more. Only cancellation is thrown.
std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory);

// A built-in voice, fetched into the pack's constants_bin when missing. Throws
// PocketTTSError::processingFailed for a name with no letter, number or underscore (before touching
// the disk or the network), the fetch's errors (also the hub's offline refusal) and the loader's.
PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);

}  // namespace sonaric::PocketTtsResourceDownloader
