#pragma once
// Makes sure every file the Kokoro engine needs is in the local model cache, fetching what is
// missing from the model hub: the stage bundles of a language variant (through the hub's repository
// download, after the flexible-shape cache migration), voice packs, the Mandarin and Japanese
// front-end assets, the lexicon caches and the shared grapheme-to-phoneme models.
//
// Layout below the models directory M (the caller's directory, else <TTS cache>/Models):
//   M/kokoro-82m-coreml/ANE/      English, Spanish and French: bundles, vocab.json, <voice>.bin
//   M/kokoro-82m-coreml/ANE-zh/   Mandarin: bundles, vocab.json, voices/<voice>.bin, g2p/, g2pw/
//   M/kokoro-82m-coreml/ANE-ja/   Japanese: bundles, vocab.json, voices/<voice>.bin, g2p/
//   M/kokoro/                     lexicon caches and the shared grapheme-to-phoneme models
//
// Every operation looks for what it needs before any network use: a complete cache makes no
// request. Single files are written whole and atomically, so no reader sees a partial file and a
// later call fetches only what is still missing. The operations hold no shared state and may run
// concurrently; while the hub is offline every fetch is refused.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"

namespace sonaric::KokoroAneResourceDownloader {

// The folder under the TTS cache that is the default models directory.
inline constexpr std::string_view modelsSubdirectory = "Models";

// Category "KokoroAneResourceDownloader".
const AppLogger& logger();

// The models directory: `directory` when given, else <TTS cache>/Models (created when missing).
std::filesystem::path modelsDirectory(const std::optional<std::filesystem::path>& directory);
// The variant's repository directory below the models directory.
std::filesystem::path repositoryDirectory(KokoroAneVariant variant,
                                          const std::optional<std::filesystem::path>& directory);
// The catalogue's required-file set of the variant (bundles, vocab.json, default voice, ...).
const ModelNames::FileNameSet& requiredFiles(KokoroAneVariant variant);

// Migrates legacy bundles, then downloads the variant's repository folder unless every required
// file is there. Returns the repository directory. Migration and hub errors pass through.
std::filesystem::path ensureModels(KokoroAneVariant variant,
                                   const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = nullptr);

// The voice's file in `repoDirectory` ("<voice>.bin"; "voices/<voice>.bin" for Mandarin and
// Japanese), fetched when missing: the binary pack (exactly 522,240 bytes), else for English,
// Spanish and French the JSON pack converted to the binary layout. The name is cleaned to its
// letters, numbers and "_" first. Throws KokoroAneError::downloadFailed("Invalid voice name: <name>")
// when nothing is left, KokoroAneError::voiceNotFound when no usable pack is on the hub,
// DownloadError::networkDisabled while offline, and folder and write errors.
std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                      KokoroAneVariant variant);

// <repoDirectory>/g2p with the two pinyin tables (the progress handler is never called).
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const DownloadProgressHandler& progressHandler = nullptr);
// <repoDirectory>/g2p with the five Japanese dictionary files; cached files are validated on every
// call and fetched again when rejected.
std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);
// <repoDirectory>/g2p with the three jieba HMM tables, or none (logged) when any is unavailable.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
// <repoDirectory>/g2pw with the g2pW side files and bundle, or none (logged) when any is missing.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);

// M/kokoro/<fileName>, fetched from the repository root when missing.
std::filesystem::path ensureLexiconCache(std::string_view fileName,
                                         const std::optional<std::filesystem::path>& directory = std::nullopt);
// The folder M/kokoro holding "us_lexicon_cache.json", or none (logged) on any failure.
std::optional<std::filesystem::path> ensureEnglishLexicon(
    const std::optional<std::filesystem::path>& directory = std::nullopt);
// The English grapheme-to-phoneme models in M/kokoro.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const DownloadProgressHandler& progressHandler = nullptr);
// The multilingual grapheme-to-phoneme bundles in M/kokoro, each fetched unless complete.
void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = nullptr);

// A compiled bundle folder is complete when "coremldata.bin", "model.mil", "metadata.json",
// "weights/weight.bin" and "analytics/coremldata.bin" all exist inside it.
bool isCompleteBundle(const std::filesystem::path& bundle) noexcept;

}  // namespace sonaric::KokoroAneResourceDownloader
