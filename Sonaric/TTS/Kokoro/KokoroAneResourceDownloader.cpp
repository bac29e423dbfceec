/*
 * Makes sure the files a Kokoro ANE store needs are on disk, fetching from the model hub only what
 * is missing, and returns where they are. Everything resolves below one models directory: the
 * given one, or the default TTS models directory. Model sets go through the hub's repository
 * download after a cache migration. A voice pack is fetched as a binary file, with a JSON fallback
 * that is converted to binary. G2P tables go through fetchMissing, which skips files already
 * present. Required assets throw on failure, while optional ones (jieba HMM, g2pW, the English
 * lexicon) log and return nullopt.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/TTS/FrontEnd/EnglishFrontEndAssets.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"

namespace sonaric::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace K = KokoroAneConstants;

namespace {

using FilePair = std::pair<std::string_view, std::string_view>;  // local name, remote name

// Used for the G2P table fetches only; models and voice packs come from repo(variant).
constexpr std::string_view hubRepository = "Kestrow/kokoro-82m-coreml";
constexpr std::string_view englishLexiconFile = "us_lexicon_cache.json";
// 510 rows of 256 little-endian float32 values.
constexpr std::size_t binaryVoicePackBytes = KokoroAneVoicePack::elementCount * sizeof(float);

// Returns its argument so calls can chain. An existing path is left alone whatever kind of item it
// is.
fs::path ensureFolder(const fs::path& folder) {
    if (!platform::FileManager::itemExists(folder)) platform::FileManager::createDirectory(folder, true);
    return folder;
}

std::string text(std::string_view view) {
    return std::string(view);
}

// Only a DownloadError of case networkDisabled counts. Any other exception, including other
// DownloadError cases, gives false.
bool isOfflineRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        return e.errorCase() == DownloadError::Case::networkDisabled;
    } catch (...) {
        return false;
    }
}

// The letters, numbers and "_" of the name, whole characters at a time, in order.
std::string cleanedVoiceName(std::string_view voice) {
    std::string clean;
    for (auto character : platform::Unicode::characters(voice))
        if (character == "_" || platform::Unicode::isLetter(character) || platform::Unicode::isNumber(character))
            clean += character;
    return clean;
}

// Owned copies of knownVoices(), for the voiceNotFound error.
std::vector<std::string> voiceList(KokoroAneVariant variant) {
    std::vector<std::string> voices;
    for (auto voice : knownVoices(variant)) voices.emplace_back(voice);
    return voices;
}

// One GET of a voice file: its body, or why there is none. The offline refusal and cancellation
// end the voice-pack search and are not kept here.
struct VoiceFetch {
    std::optional<std::vector<std::uint8_t>> body;
    std::string url;
    // Why there is no voice pack in the answer, for the failure's message.
    std::string why;
    // The hub answered that it has no such file, or with something that is no voice pack: a voice
    // the framework does not know is then simply not there. A transfer that failed says nothing of it.
    bool absent = false;
};

// The offline refusal and cancellation are rethrown; every other failure becomes a VoiceFetch with
// no body. Only an AssetDownloader::Error with status 404 sets absent. If fileURL itself threw,
// url is empty and the message names the path instead.
VoiceFetch tryFetch(const std::string& description, const std::string& path, std::string_view repository) {
    std::string url;
    try {
        url = HubAssetFetch::fileURL(repository, path);
        return {AssetDownloader::fetchData(url, description, ModelHub::session(), logger()), url, {}, false};
    } catch (...) {
        const auto error = std::current_exception();
        if (isOfflineRefusal(error) || platform::isCancellation(error)) throw;
        const std::string said = platform::localizedDescription(error);
        try {
            std::rethrow_exception(error);
        } catch (const AssetDownloader::Error& answer) {
            if (answer.statusCode() == 404)
                return {std::nullopt, url, "the hub has no such voice file: " + url + " (" + said + ")", true};
            return {std::nullopt, url, said + " from " + url, false};
        } catch (...) {
        }
        return {std::nullopt, url, "fetching " + (url.empty() ? path : url) + " failed: " + said, false};
    }
}

void writeAtomically(const std::vector<std::uint8_t>& bytes, const fs::path& destination) {
    AssetDownloader::defaultDataWriter(bytes, destination);
}

// Direct fetches of a table of files into one folder, skipping files already there.
void fetchMissing(const fs::path& folder, std::span<const FilePair> files, std::string_view remoteFolder,
                  std::string_view descriptionPrefix, std::string_view announcement) {
    // A file counts as present by name alone, whatever its size. The first failing fetch
    // propagates, and files fetched before it stay on disk. An empty announcement skips the log
    // line.
    for (const auto& [local, remote] : files) {
        if (platform::FileManager::itemExists(folder / local)) continue;
        if (!announcement.empty())
            logger().info(text(announcement) + " '" + text(remote) + "' from " + text(hubRepository) + "/" +
                          text(remoteFolder) + "/...");
        HubAssetFetch::fetch(text(descriptionPrefix) + text(remote),
                             HubAssetFetch::fileURL(hubRepository, text(remoteFolder) + "/" + text(remote)),
                             folder / local, logger());
    }
}

const std::array<FilePair, 2> mandarinTables{FilePair{K::g2pPinyinPhrasesFile, K::g2pPinyinPhrasesRemoteFile},
                                             FilePair{K::g2pPinyinSingleFile, K::g2pPinyinSingleRemoteFile}};
const std::array<FilePair, 3> jiebaTables{FilePair{K::jiebaHmmStartFile, K::jiebaHmmStartRemoteFile},
                                          FilePair{K::jiebaHmmTransFile, K::jiebaHmmTransRemoteFile},
                                          FilePair{K::jiebaHmmEmitFile, K::jiebaHmmEmitRemoteFile}};
const std::array<FilePair, 2> g2pwFiles{FilePair{K::g2pwVocabFile, K::g2pwVocabRemoteFile},
                                        FilePair{K::g2pwPolyphonicCharsFile, K::g2pwPolyphonicCharsRemoteFile}};

// The remote name of the file whose fetch failed: the first of the table still missing.
std::string_view firstMissing(const fs::path& folder, std::span<const FilePair> files) {
    for (const auto& [local, remote] : files)
        if (!platform::FileManager::itemExists(folder / local)) return remote;
    return files.empty() ? std::string_view() : files.back().second;
}

// Lexicon files live in the shared kokoro folder of the models directory, not in a variant's repo.
fs::path lexiconFile(std::string_view fileName, const std::optional<fs::path>& directory) {
    return EnglishFrontEndAssets::ensureKokoroRootFile(EnglishFrontEndAssets::kokoroFolder(modelsDirectory(directory)),
                                                       fileName, logger());
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path modelsDirectory(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    return defaultTtsModelsDirectory();
}

fs::path repositoryDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
    return modelsDirectory(directory) / folderName(repo(variant));
}

// Mandarin and Japanese have their own sets; every other variant uses the general set.
const ModelNames::FileNameSet& requiredFiles(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::mandarin:
            return ModelNames::KokoroAne::requiredModelsZh();
        case KokoroAneVariant::japanese:
            return ModelNames::KokoroAne::requiredModelsJa();
        default:
            return ModelNames::KokoroAne::requiredModels();
    }
}

// Migration runs first, so a cache it moves into place counts toward completeness. The cache is
// complete when every required name exists in the repo folder. If any is missing, the whole
// repository download runs. The repo folder is returned either way.
fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    const Repo hubRepo = repo(variant);
    const fs::path repoDirectory = models / folderName(hubRepo);
    const auto& required = requiredFiles(variant);

    KokoroAneModelCacheMigrationCoordinator::shared().migrateIfNeeded(hubRepo, models, repoDirectory, progressHandler);

    const bool complete = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
        return platform::FileManager::itemExists(repoDirectory / name);
    });
    const std::string variantName(rawValue(variant));
    if (complete) {
        logger().info("brevald Kokoro models (" + variantName + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading brevald Kokoro models (" + variantName + ") from HuggingFace...");
    ModelHub::download(hubRepo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    return repoDirectory;
}

fs::path ensureVoicePack(std::string_view voice, const fs::path& repoDirectory, KokoroAneVariant variant) {
    // The cleaned name keeps the file inside the repo folder: "af_heart!" becomes "af_heart" and
    // "../x" becomes "x". A name with nothing left fails at once.
    const std::string clean = cleanedVoiceName(voice);
    if (clean.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + text(voice));
    const std::string file = clean + ".bin";
    const std::string relative = useVoicesSubdir(variant) ? "voices/" + file : file;
    const fs::path destination = repoDirectory / relative;
    // An existing file is returned as it is, with no size check.
    if (platform::FileManager::itemExists(destination)) return destination;
    ensureFolder(destination.parent_path());

    const std::string variantName(rawValue(variant));
    logger().info("Downloading voice pack '" + clean + "' (" + variantName + ") from HuggingFace...");
    const Repo hubRepo = repo(variant);
    const std::string remote(remotePath(hubRepo));
    const std::string sub(subPath(hubRepo).value_or(""));

    // Each file tried that gave no voice pack says why, so that a failure says what went wrong
    // rather than that a voice the framework lists does not exist.
    std::vector<VoiceFetch> tried;
    // The binary file is tried first, under the repo's sub path if it has one.
    const std::string binaryPath = sub.empty() ? relative : sub + "/" + relative;
    if (auto fetched = tryFetch(clean + " voice pack", binaryPath, remote); fetched.body) {
        // Only an exact-size body is written. Any other size is recorded as absent, since the hub
        // answered with something that is no voice pack.
        if (fetched.body->size() == binaryVoicePackBytes) {
            writeAtomically(*fetched.body, destination);
            logger().info("Downloaded voice pack '" + clean + "' (" + std::to_string(fetched.body->size() / 1024) +
                          " KB)");
            return destination;
        }
        tried.push_back({std::nullopt, fetched.url,
                         fetched.url + " holds " + std::to_string(fetched.body->size()) + " bytes, not the " +
                             std::to_string(binaryVoicePackBytes) + " of a voice pack",
                         true});
    } else {
        tried.push_back(std::move(fetched));
    }
    // voiceNotFound is thrown only when every attempt was absent and the name is not in
    // knownVoices(). Otherwise the error is downloadFailed, with every reason joined by "; ".
    const auto failed = [&] {
        const auto listed = knownVoices(variant);
        const bool known = std::find(listed.begin(), listed.end(), clean) != listed.end();
        const bool absent = std::all_of(tried.begin(), tried.end(), [](const VoiceFetch& each) { return each.absent; });
        if (absent && !known) return KokoroAneError::voiceNotFound(text(voice), variant, voiceList(variant));
        std::string why;
        for (const auto& each : tried) why += (why.empty() ? "" : "; ") + each.why;
        return KokoroAneError::downloadFailed("voice pack '" + clean + "' could not be fetched: " + why);
    };
    // Variants that keep voices in the subfolder have no JSON fallback.
    if (useVoicesSubdir(variant)) throw failed();

    // The JSON path always starts at the repository root under voices/, without the sub path.
    auto fetchedJSON = tryFetch(clean + " voice pack (json)", "voices/" + clean + ".json", remote);
    if (!fetchedJSON.body) {
        tried.push_back(std::move(fetchedJSON));
        throw failed();
    }
    const auto& body = fetchedJSON.body;
    std::optional<KokoroAneVoicePack> pack;
    try {
        // A JSON that loadJSON rejects counts as absent, like a wrong-size binary.
        pack.emplace(
            KokoroAneVoicePack::loadJSON(std::string_view(reinterpret_cast<const char*>(body->data()), body->size())));
    } catch (const std::exception& error) {
        tried.push_back({std::nullopt, fetchedJSON.url,
                         fetchedJSON.url + " is not a voice pack (" + std::string(error.what()) + ")", true});
        throw failed();
    }
    const std::string binary = pack->binaryData();
    // Written to the same .bin destination, so the next call returns early at the existence check.
    writeAtomically(std::vector<std::uint8_t>(binary.begin(), binary.end()), destination);
    logger().info("Converted voice pack '" + clean + "' from voices/" + clean + ".json (" +
                  std::to_string(body->size() / 1024) + " KB \u2192 510 KB)");
    return destination;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&) {
    const fs::path folder = ensureFolder(repoDirectory / K::g2pSubdir);
    fetchMissing(folder, mandarinTables, K::g2pRemoteSubdir, "Mandarin G2P asset ", "Downloading Mandarin G2P asset");
    return folder;
}

// Each cached file is validated on every call. A rejected file is removed and fetched again, and
// cancellation during validation propagates. A failed download throws, since these files are
// required.
fs::path ensureJapaneseG2P(const fs::path& repoDirectory) {
    const fs::path folder = ensureFolder(repoDirectory / K::g2pSubdir);
    for (auto name : K::japaneseG2PFiles) {
        const fs::path file = folder / name;
        if (platform::FileManager::itemExists(file)) {
            try {
                JapaneseMecabDictionary::validateAsset(name, file);
                continue;
            } catch (...) {
                const auto error = std::current_exception();
                if (platform::isCancellation(error)) throw;
                logger().warning("Cached Japanese G2P asset '" + text(name) + "' rejected (" +
                                 platform::describing(error) + "); re-downloading");
                try {
                    platform::FileManager::removeItem(file);
                } catch (const std::exception&) {
                    // The fetch below skips a file still in place; the next call rejects it again.
                }
            }
        }
        logger().info("Downloading Japanese G2P asset '" + text(name) + "' from " + text(hubRepository) + "/" +
                      text(K::japaneseG2PRemoteSubdir) + "/...");
        AssetDownloader::Descriptor descriptor{
            "Japanese G2P asset " + text(name),
            HubAssetFetch::fileURL(hubRepository, text(K::japaneseG2PRemoteSubdir) + "/" + text(name)), file, true,
            AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)};
        AssetDownloader::ensure(descriptor, ModelHub::session(), logger());
    }
    return folder;
}

// Any exception while creating the folder or fetching the tables is logged and turned into
// nullopt; this function does not throw.
std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    fs::path folder;
    try {
        folder = ensureFolder(repoDirectory / K::g2pSubdir);
    } catch (...) {
        logger().warning("Could not create jieba HMM cache dir: " +
                         platform::localizedDescription(std::current_exception()));
        return std::nullopt;
    }
    try {
        fetchMissing(folder, jiebaTables, K::g2pRemoteSubdir, "jieba HMM asset ", "Downloading jieba HMM asset");
    } catch (...) {
        logger().warning("Jieba HMM asset '" + text(firstMissing(folder, jiebaTables)) + "' unavailable (" +
                         platform::localizedDescription(std::current_exception()) + "); HMM segmentation disabled.");
        return std::nullopt;
    }
    return folder;
}

// Only the vocabulary and the polyphonic-character list are fetched. The Core ML bundle must
// already be in the folder, or the result is nullopt.
std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    fs::path folder;
    try {
        folder = ensureFolder(repoDirectory / K::g2pwSubdir);
    } catch (...) {
        logger().info("g2pW assets unavailable (could not create cache dir: " +
                      platform::localizedDescription(std::current_exception()) + ")");
        return std::nullopt;
    }
    try {
        fetchMissing(folder, g2pwFiles, K::g2pwRemoteSubdir, "Mandarin g2pW asset ", "");
    } catch (...) {
        logger().info("g2pW asset '" + text(firstMissing(folder, g2pwFiles)) + "' unavailable (" +
                      platform::localizedDescription(std::current_exception()) +
                      ") \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    const fs::path bundle = repoDirectory / K::g2pwSubdir / K::g2pwModelBundle;
    if (!platform::FileManager::itemExists(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

fs::path ensureLexiconCache(std::string_view fileName, const std::optional<fs::path>& directory) {
    return lexiconFile(fileName, directory);
}

// Returns the folder holding the lexicon, not the file; any failure gives nullopt.
std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    try {
        return lexiconFile(englishLexiconFile, directory).parent_path();
    } catch (...) {
        logger().warning("English lexicon cache unavailable (" +
                         platform::localizedDescription(std::current_exception()) +
                         ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

// Presence is checked for the set as a whole; the download runs only when g2pAssetsPresent() is
// false.
void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    if (EnglishFrontEndAssets::g2pAssetsPresent(models)) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    EnglishFrontEndAssets::downloadG2PAssets(models, progressHandler);
}

// Each bundle is checked with isCompleteBundle(), and an incomplete one is downloaded again as a
// whole subdirectory.
void ensureMultilingualG2PAssets(const std::optional<fs::path>& directory,
                                 const DownloadProgressHandler& progressHandler) {
    const fs::path folder = modelsDirectory(directory) / "kokoro";
    // The catalogue's set is ordered by byte value, which is the ascending text order wanted here.
    for (const auto& name : ModelNames::MultilingualG2P::requiredModels()) {
        if (isCompleteBundle(folder / name)) continue;
        logger().info("Downloading " + name + " from HuggingFace...");
        ModelHub::downloadSubdirectory(Repo::kokoro, name, folder, DownloadConfig::defaultConfig(), progressHandler,
                                       nullptr);
    }
}

// Complete means these five files exist; their sizes and contents are not checked.
bool isCompleteBundle(const fs::path& bundle) noexcept {
    for (const char* file :
         {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"})
        if (!platform::FileManager::itemExists(bundle / file)) return false;
    return true;
}

}  // namespace sonaric::KokoroAneResourceDownloader
