#pragma once
// The downloads of the shared English front-end assets that every synthesis family keeps in the
// "kokoro" folder of a models root: the neural G2P networks with their vocabulary, and the single
// files (lexicon caches) at the root of the Kokoro repository. The families' downloaders call these
// and keep their own log lines, error texts and choice of root.

#include <filesystem>
#include <string_view>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::EnglishFrontEndAssets {

// <modelsRoot>/kokoro, the local folder of the Kokoro repository.
std::filesystem::path kokoroFolder(const std::filesystem::path& modelsRoot);

// True when every name of the G2P file set is present in <modelsRoot>/kokoro (existence only).
bool g2pAssetsPresent(const std::filesystem::path& modelsRoot);

// The hub download of the Kokoro repository's "g2p-only" variant into `modelsRoot`, with the default
// download configuration. Throws the hub's errors (among them its offline refusal).
void downloadG2PAssets(const std::filesystem::path& modelsRoot, const DownloadProgressHandler& progressHandler);

// <kokoroFolder>/<fileName>, fetched when missing from the root of the Kokoro repository at "main"
// (no revision pin) into memory and written atomically. Creates the folder first. Throws the
// platform's file errors, ModelRegistry::Error for an address that is no URL, and the single-file
// downloader's errors (its offline refusal, a status outside 200-299, transport failures).
std::filesystem::path ensureKokoroRootFile(const std::filesystem::path& kokoroFolder, std::string_view fileName,
                                           const AppLogger& logger);

}  // namespace sonaric::EnglishFrontEndAssets
