/*
 * Downloads, verifies and lays out the v3 assets of one language under a per-revision cache
 * directory. prepare gets the manifest whose SHA-256 equals the pinned digest and checks its base
 * dependencies against the pins. It then makes each selected v3 file, each base package file and,
 * for English, the vocabulary match its expected size and digest, fetching only what does not.
 * Last it ensures the default voice and writes the manifest. prepare checks against one snapshot
 * of the pins, while assetRoot, assetURL and voiceURL read pins() again.
 */
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"

#include <mutex>
#include <set>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace fs = std::filesystem;

const KokoroAneV3Pins& KokoroAneV3Pins::published() {
    // The published set's revisions and digests are still to be filled in from the release. Until
    // then nothing verifies against them, so every preparation fails safely at the manifest check
    // instead of accepting unpinned files.
    static const KokoroAneV3Pins pins = [] {
        KokoroAneV3Pins p;
        p.v3Revision = std::string(40, '0');
        p.baseRevision = std::string(40, '0');
        p.englishManifestSHA256 = std::string(64, '0');
        p.mandarinManifestSHA256 = std::string(64, '0');
        p.japaneseManifestSHA256 = std::string(64, '0');
        p.englishVocabSHA256 = std::string(64, '0');
        return p;
    }();
    return pins;
}

namespace KokoroAneV3Assets {

namespace {

// installedPins overrides the published set while it is set; both pins() and setPins touch it only
// under pinsMutex.
std::mutex pinsMutex;
std::optional<KokoroAneV3Pins> installedPins;

struct Language {
    std::string_view code;
    std::string_view baseDirectory;
    std::string_view defaultVoice;
};

// Japanese shares the English base directory. Spanish and French have no base directory, and
// requireSupported stops them before it is used. The trailing return only covers a value outside
// the enum.
Language language(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english:
            return {"en", "ANE", "af_heart"};
        case KokoroAneVariant::mandarin:
            return {"zh", "ANE-zh", "zf_001"};
        case KokoroAneVariant::japanese:
            return {"ja", "ANE", "jf_alpha"};
        case KokoroAneVariant::spanish:
            return {"es", "", "ef_dora"};
        case KokoroAneVariant::french:
            return {"fr", "", "ff_siwis"};
    }
    return {"en", "ANE", "af_heart"};
}

// Spanish and French fall through to the English digest here; prepare refuses them before this is
// reached.
const std::string& manifestDigest(const KokoroAneV3Pins& pinned, KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::mandarin:
            return pinned.mandarinManifestSHA256;
        case KokoroAneVariant::japanese:
            return pinned.japaneseManifestSHA256;
        default:
            return pinned.englishManifestSHA256;
    }
}

// The largest local asset looked at: the pinned files (models, voices, tables) are far smaller.
constexpr std::size_t maximumAssetBytes = std::size_t{2} << 30;

// A local file's bytes, mapped where the system allows; anything unreadable (not a regular file,
// larger than any asset) counts as absent.
platform::MappedFile mapIfReadable(const fs::path& file) {
    try {
        return platform::MappedFile::open(file, maximumAssetBytes);
    } catch (...) {
        return {};
    }
}

std::span<const std::uint8_t> bytesOf(const platform::MappedFile& file) {
    return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void writeAtomically(const fs::path& file, std::span<const std::uint8_t> bytes) {
    platform::FileManager::createDirectory(file.parent_path(), true);
    platform::FileIO::writeFile(file, textOf(bytes));
}

bool sameText(std::initializer_list<bool> checks) {
    for (bool check : checks)
        if (!check) return false;
    return true;
}

}  // namespace

KokoroAneV3Pins pins() {
    std::lock_guard lock(pinsMutex);
    return installedPins ? *installedPins : KokoroAneV3Pins::published();
}

void setPins(std::optional<KokoroAneV3Pins> pinned) {
    std::lock_guard lock(pinsMutex);
    installedPins = std::move(pinned);
}

void requireSupported(KokoroAneVariant variant) {
    if (variant == KokoroAneVariant::spanish || variant == KokoroAneVariant::french)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
}

// Gives <models>/kokoro-82m-coreml/ANE-v3/<v3 revision>/<code>, so each pinned revision and
// language has its own tree. Without a directory, English lands in <TTS
// cache>/Models/kokoro-82m-coreml/ANE-v3/<revision>/en.
fs::path assetRoot(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
    const fs::path models = directory ? *directory : TtsCacheDirectory::ensure() / "Models";
    return models / "kokoro-82m-coreml" / "ANE-v3" / pins().v3Revision / std::string(language(variant).code);
}

// English files sit directly under ANE-v3 in the repository; the others sit under a code
// subdirectory, as ANE-v3/ja.
std::string remoteDirectory(KokoroAneVariant variant) {
    if (variant == KokoroAneVariant::english) return "ANE-v3";
    return "ANE-v3/" + std::string(language(variant).code);
}

fs::path prepare(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
    requireSupported(variant);
    const KokoroAneV3Pins pinned = pins();
    const Language lang = language(variant);
    const fs::path root = assetRoot(variant, directory);
    platform::FileManager::createDirectory(root, true);
    const std::string remote = remoteDirectory(variant);

    // The manifest: the local copy when it is the pinned one, else the hub's, which must be.
    std::vector<std::uint8_t> manifestBytes;
    {
        const auto local = mapIfReadable(root / "manifest.json");
        // The local copy is taken only when its digest equals the pinned one; otherwise the buffer
        // stays empty and the hub's copy is fetched and checked the same way.
        if (sha256Text(bytesOf(local)) == manifestDigest(pinned, variant)) {
            const auto bytes = bytesOf(local);
            manifestBytes.assign(bytes.begin(), bytes.end());
        }
    }
    if (manifestBytes.empty()) {
        manifestBytes = fetchAsset(remote + "/manifest.json", pinned.v3Revision);
        if (sha256Text(manifestBytes) != manifestDigest(pinned, variant))
            throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
    }
    const Manifest manifest = Manifest::decode(textOf(manifestBytes));
    // The models are compared as a set, so order and repeats in the manifest do not matter. The
    // seven names, together with language, repository, revision and base directory, must all agree
    // before any file is fetched.
    const std::vector<std::string> requiredModels{"KokoroAlbert",  "KokoroPostAlbert", "KokoroAlignment",
                                                  "KokoroProsody", "KokoroNoise_v2",   "KokoroVocoder",
                                                  "KokoroTail"};
    const std::set<std::string> models(manifest.base.models.begin(), manifest.base.models.end());
    if (!sameText({manifest.language == lang.code, manifest.base.repoId == pinned.repoId,
                   manifest.base.revision == pinned.baseRevision, manifest.base.directory == lang.baseDirectory,
                   models == std::set<std::string>(requiredModels.begin(), requiredModels.end())}))
        throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");

    // A file whose local copy already has the listed size and digest is skipped. Otherwise it is
    // fetched at the v3 revision and verified before it is written, so a bad download never
    // reaches disk.
    for (const auto& file : selectFiles(manifest)) {
        platform::Task<>::checkCancellation();
        const fs::path local = root / file.path;
        if (matches(bytesOf(mapIfReadable(local)), file.bytes, file.sha256)) continue;
        const auto fetched = fetchAsset(remote + "/" + file.path, pinned.v3Revision);
        if (!matches(fetched, file.bytes, file.sha256))
            throw KokoroAneError::downloadFailed("Checksum mismatch: " + file.path);
        writeAtomically(local, fetched);
    }

    for (const auto& entry : baseFiles(manifest, root)) {
        platform::Task<>::checkCancellation();
        // Every kept entry lies under "<base directory>/<package>/", so what remains is a package path.
        const fs::path local = root / ("base/" + entry.path.substr(manifest.base.directory.size() + 1));
        if (matches(bytesOf(mapIfReadable(local)), entry)) continue;
        const auto fetched = fetchAsset(entry.path, pinned.baseRevision);
        if (!matches(fetched, entry)) throw KokoroAneError::downloadFailed("Checksum mismatch: " + entry.path);
        writeAtomically(local, fetched);
    }

    if (variant == KokoroAneVariant::english) {
        const fs::path vocab = root / "vocab.json";
        // The English vocabulary comes from ANE/vocab.json at the base revision and is checked
        // against its own pinned size and digest.
        if (!matches(bytesOf(mapIfReadable(vocab)), pinned.englishVocabBytes, pinned.englishVocabSHA256)) {
            const auto fetched = fetchAsset("ANE/vocab.json", pinned.baseRevision);
            if (!matches(fetched, pinned.englishVocabBytes, pinned.englishVocabSHA256))
                throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
            writeAtomically(vocab, fetched);
        }
    }

    (void)voiceURL(lang.defaultVoice, variant, root);
    // The manifest is written last, once every file has checked out; on the next run its digest
    // lets the local copy replace the hub fetch.
    writeAtomically(root / "manifest.json", manifestBytes);
    return root;
}

// Returns the first valid file among root/<name>.bin and root/voices/<name>.bin; otherwise it
// downloads the voice into root/voices. English af_heart comes as a binary table and other English
// voices as JSON that is converted; Mandarin and Japanese come as binary from ANE-zh/voices and
// ANE-ja/voices.
fs::path voiceURL(std::string_view name, KokoroAneVariant variant, const fs::path& root) {
    validateVoiceName(name, variant);
    const std::string fileName = std::string(name) + ".bin";
    for (const fs::path& candidate : {root / fileName, root / "voices" / fileName})
        if (isValidVoiceData(bytesOf(mapIfReadable(candidate)))) return candidate;

    const std::string baseRevision = pins().baseRevision;
    std::vector<std::uint8_t> data;
    switch (variant) {
        case KokoroAneVariant::english:
            if (name == "af_heart")
                data = fetchAsset("ANE/af_heart.bin", baseRevision);
            else
                data =
                    voiceDataFromEnglishJSON(textOf(fetchAsset("voices/" + std::string(name) + ".json", baseRevision)));
            break;
        case KokoroAneVariant::mandarin:
            data = fetchAsset("ANE-zh/voices/" + fileName, baseRevision);
            break;
        case KokoroAneVariant::japanese:
            data = fetchAsset("ANE-ja/voices/" + fileName, baseRevision);
            break;
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french:
            throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    }
    if (!isValidVoiceData(data)) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    const fs::path destination = root / "voices" / fileName;
    writeAtomically(destination, data);
    return destination;
}

}  // namespace KokoroAneV3Assets

}  // namespace sonaric
