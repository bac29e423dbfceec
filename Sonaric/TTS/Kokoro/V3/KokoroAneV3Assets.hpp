#pragma once
// The pinned asset set of the v3 pipeline for one language, on disk and verified: the language's
// bucketed models, "fast/native-source.json", the vocabulary, the seven base stage packages and the
// default voice. Pinned three ways: a revision of the v3 files, a revision of the base packages,
// and the SHA-256 of each language manifest; the manifest pins every v3 file by size and SHA-256,
// the hub's tree listing every base file by size and LFS or git digest. Every run re-verifies
// every file and fetches only what is missing or damaged, one file at a time.
//
// Every path from a manifest or a listing is checked (validateAssetPath) before it is used, so
// nothing is read, fetched or written outside the asset root. Digests are compared as exact
// lowercase hexadecimal text.
//
// Errors are KokoroAneError cases (downloadFailed, invalidVoicePack, inputProcessingFailed) with
// the texts quoted below; hub, JSON and file-system errors pass through unchanged; cancellation of
// the calling task is honoured between files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"

namespace sonaric {

// The values that fix the published asset set. Kept in this one place; tests install a set of
// their own with KokoroAneV3Assets::setPins.
struct KokoroAneV3Pins {
    std::string repoId = "Kestrow/kokoro-82m-coreml";
    std::string v3Revision;    // 40 lowercase hex: manifests and v3 files; part of the local root
    std::string baseRevision;  // 40 lowercase hex: base packages, English vocabulary, voices
    std::string englishManifestSHA256;
    std::string mandarinManifestSHA256;
    std::string japaneseManifestSHA256;
    std::string englishVocabSHA256;
    std::int64_t englishVocabBytes = 1416;

    // The pins of the published set.
    static const KokoroAneV3Pins& published();
};

namespace KokoroAneV3Assets {

struct File {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
};

struct Manifest {
    struct Base {
        std::string repoId;
        std::string revision;
        std::string directory;
        std::vector<std::string> models;
    };
    std::int64_t schemaVersion = 0;
    std::string language;
    Base base;
    std::vector<File> files;

    // All keys required; the decoder's errors pass through.
    static Manifest decode(std::string_view json);
};

struct TreeFile {
    struct LFS {
        std::string oid;  // SHA-256 of the content
        bool operator==(const LFS&) const = default;
    };
    std::string type;
    std::string path;
    std::optional<std::int64_t> size;
    std::optional<std::string> oid;  // git blob SHA-1
    std::optional<LFS> lfs;

    bool operator==(const TreeFile&) const = default;
};

// A JSON array of tree entries (a listing page or "base-index-v3.json"); the decoder's errors pass
// through.
std::vector<TreeFile> decodeTreeFiles(std::string_view json);
// "base-index-v3.json": "type" and "path", and "size", "oid", "lfs" where present.
std::string encodeTreeFiles(const std::vector<TreeFile>& files);

// The pins in force (the published ones unless a set was installed).
KokoroAneV3Pins pins();
// Installs a pinned set (none: back to the published one).
void setPins(std::optional<KokoroAneV3Pins> pins);

// Passes for english, japanese and mandarin; else inputProcessingFailed("ANE-v3 currently supports
// English, Japanese and Mandarin").
void requireSupported(KokoroAneVariant variant);
// directory (or the TTS cache's "Models") + "kokoro-82m-coreml/ANE-v3/" + v3 revision + "/" + code.
std::filesystem::path assetRoot(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory);
// "ANE-v3" for english, "ANE-v3/" + code otherwise.
std::string remoteDirectory(KokoroAneVariant variant);

// Makes the complete, verified set present and returns its root.
std::filesystem::path prepare(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory);
// A valid voice file of the language under the root, fetched (and converted) when missing.
std::filesystem::path voiceURL(std::string_view name, KokoroAneVariant variant, const std::filesystem::path& root);

// downloadFailed("Unsafe asset path: " + path) for an empty or absolute path, one with "\", "?",
// "#" or "%", or one with an empty, "." or ".." piece.
void validateAssetPath(std::string_view path);
// hub base + "/" + repository + "/resolve/" + revision + "/" + path, after the path check.
std::string assetURL(std::string_view path, std::string_view revision);
// One fetch of the file, 4 attempts, 1 s minimum backoff.
std::vector<std::uint8_t> fetchAsset(std::string_view path, std::string_view revision);

// The manifest files the pipeline needs, in manifest order, checked for schema, safety,
// uniqueness and completeness.
std::vector<File> selectFiles(const Manifest& manifest);
// The repository folder of a base package, e.g. "ANE/KokoroProsody_v2.mlmodelc/".
std::string basePackagePath(std::string_view model, const Manifest& manifest);
// The validated listing of the base packages: from "base-index-v3.json", else from the hub; the
// filtered result is written back to that file.
std::vector<TreeFile> baseFiles(const Manifest& manifest, const std::filesystem::path& root);

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits, the form every pin is compared in.
std::string sha256Text(std::span<const std::uint8_t> data);
// Size first, then the SHA-256 text.
bool matches(std::span<const std::uint8_t> data, std::int64_t bytes, std::string_view sha256);
// Size, then the LFS SHA-256 when present, else the git blob SHA-1.
bool matches(std::span<const std::uint8_t> data, const TreeFile& treeFile);

// invalidVoicePack("Voice '<name>' does not belong to <language>") or ("Unsupported ANE-v3 language").
void validateVoiceName(std::string_view name, KokoroAneVariant variant);
// 522,240 bytes, no value with all exponent bits set.
bool isValidVoiceData(std::span<const std::uint8_t> data);
// Rows "1"..."510" of 256 finite numbers to the raw voice file; invalidVoicePack("Invalid English
// voice row <n>") for the first bad row.
std::vector<std::uint8_t> voiceDataFromEnglishJSON(std::string_view json);

}  // namespace KokoroAneV3Assets

}  // namespace sonaric
