#pragma once
// Makes sure the files the StyleTTS2 engine needs are in a local models root, fetching only what is
// missing from the model hub:
//   <root>/kokoro      the English neural G2P assets and "us_lexicon_cache.json" (shared with the
//                      Kokoro family; the lexicon always in the default root)
//   <root>/styletts2   the eight default bundles, and the BERT and diffusion-sampler pair of each
//                      token bucket (64, 128, 256) on demand
// The root is the caller's folder, else defaultTtsModelsDirectory(). Presence is checked by existence
// only; partial downloads and verification are the hub's business.
//
// Stateless apart from its logger: concurrent calls each check and download on their own. Every
// download failure becomes StyleTTS2Error.downloadFailed; a cancellation passes through as it is.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::StyleTTS2ResourceDownloader {

// The downloader's logger, category "StyleTTS2ResourceDownloader".
const AppLogger& logger();

// The G2P assets ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json") in <root>/kokoro.
// Errors of the default root pass through; a failed download is downloadFailed("kokoro G2P assets:
// <error>").
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const DownloadProgressHandler& progressHandler = nullptr);

// <default root>/kokoro holding "us_lexicon_cache.json" (the folder, not the file). Always the default
// root, whatever root the callers use for their models. Errors of the root and of the folder's
// creation pass through; every failure to fetch is downloadFailed("us_lexicon_cache.json: <error>").
std::filesystem::path ensureLexiconCache();

// The English front end of a manager whose models root is `directory`: ensureG2PAssets(directory),
// then ensureLexiconCache(), then, when the caller names a root, the G2P assets in the default root
// as well, because the shared G2P network reads only there (without them a manager given its own
// root could never load the network on a machine whose default root is empty).
// Returns the lexicon folder; the errors are those of the three steps.
std::filesystem::path ensureEnglishFrontEndAssets(const std::optional<std::filesystem::path>& directory);

// <root>/styletts2 with the eight default bundles. A failed download is downloadFailed("<error>").
// The folder is returned without checking the bundles again.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = nullptr);

// The two bundles of bucket T (64, 128 or 256 exactly) in `repoDirectory` (<root>/styletts2). Another
// T throws noBucketAvailable(T); a failed download is downloadFailed("bucket T=<T> — <error>").
void ensureBucket(std::int64_t t, const std::filesystem::path& repoDirectory);

}  // namespace sonaric::StyleTTS2ResourceDownloader
