// One loaded model set for several live recognisers: the preload of a variant folder, a manager's
// adoption of the set, and the variant download that fetches the folder first.

#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"

#include <nlohmann/json.hpp>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// An error while checking counts as absence, not as a throw.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

// Builds a model set that several managers can adopt. The encoder is required, and at least one
// decode path must exist. The batched smart-spec joint is accepted only together with the bare
// decoder and joint. Any violation throws before a set is returned.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, std::optional<coreml::MLModelConfiguration> configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // Every model except joint_noencproj_batched uses this one configuration, and it is also the
    // configuration stored on the set.
    const coreml::MLModelConfiguration shared = configuration ? *configuration : defaultModelConfiguration();
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");

    const fs::path metadata = directory / "metadata.json";
    if (!pathExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    SharedNemotronMultilingualModels set;
    set.config_ = NemotronMultilingualStreamingConfig::read(metadata);
    logger.info("Loaded multilingual config: " + std::to_string(set.config_.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config_.vocabSize) + ", " + std::to_string(set.config_.numPrompts) + " prompts");

    // A bundle is preferred; a package is compiled afresh at every preload into a temporary folder
    // that goes once the model is loaded, so nothing is kept beside the package.
    const auto compiledOrPackage = [&](const std::string& stem, const coreml::MLModelConfiguration& units,
                                       bool report) -> Model {
        // A null result is treated as "neither form present" by every check below.
        auto model = loadCompiledOrPackagedModel(directory, stem, units);
        if (model && report) {
            // The message depends only on whether a .mlmodelc exists beside the package after the
            // load.
            logger.info(pathExists(directory / (stem + ".mlmodelc"))
                            ? "Loaded shared " + stem + ".mlmodelc"
                            : "Compiled + loaded shared " + stem + ".mlpackage");
        }
        return model;
    };

    // The encoder is not reported here; its absence throws instead.
    set.encoder_ = compiledOrPackage("encoder", shared, false);
    if (!set.encoder_) {
        throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " +
                                         directory.string());
    }
    if (platform::ProcessInfo::isOperatingSystemAtLeast(15) &&
        !set.encoder_->modelDescription().stateDescriptions().empty()) {
        set.encoderIsStateful_ = true;
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    set.decoder_ = compiledOrPackage("decoder", shared, true);
    set.joint_ = compiledOrPackage("joint", shared, true);
    // At most one fused model: the first found in this order.
    set.decoderJointArgmax_ = compiledOrPackage("decoder_joint_argmax", shared, true);
    if (!set.decoderJointArgmax_)
        set.decoderJointNoEncProj_ = compiledOrPackage("decoder_joint_noencproj", shared, true);
    if (!set.decoderJointArgmax_ && !set.decoderJointNoEncProj_) {
        set.decoderJoint_ = compiledOrPackage("decoder_joint", shared, true);
    }
    // Only the batched joint may take its compute units from the environment in a shared preload.
    const auto batched = computeUnitsConfiguration("SONARIC_JOINT_BATCHED_CU", shared, logger);
    set.jointNoEncProjBatched_ = compiledOrPackage("joint_noencproj_batched", batched, true);

    // For example, a folder holding only decoder_joint passes as fused. A folder holding only
    // decoder, without joint, has no decode path and throws.
    const bool fused = set.decoderJointArgmax_ || set.decoderJointNoEncProj_ || set.decoderJoint_;
    const bool bare = set.decoder_ && set.joint_;
    if (!fused && !bare) {
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    // The batched joint needs the bare decoder and joint, so a folder with the batched asset but
    // without them is rejected rather than loaded without smart-spec.
    if (set.jointNoEncProjBatched_ && !bare) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    // This case is only logged: a fused-only folder without the batched asset is valid.
    if (!set.jointNoEncProjBatched_ && fused && !set.decoder_ && !set.joint_) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }

    set.tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                           set.config_.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    set.mlConfiguration_ = shared;
    return set;
}

// Takes the set's configuration under mutex_, then installs the set's models, config and tokenizer
// while stepMutex_ keeps chunk steps out.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = shared.mlConfiguration();
    }
    Models models;
    models.encoder = shared.encoder();
    models.decoder = shared.decoder();
    models.joint = shared.joint();
    models.decoderJoint = shared.decoderJoint();
    models.decoderJointArgmax = shared.decoderJointArgmax();
    models.decoderJointNoEncProj = shared.decoderJointNoEncProj();
    models.jointNoEncProjBatched = shared.jointNoEncProjBatched();
    installModels(std::move(models), shared.config(), shared.tokenizer(), false);
    // Terms given before the adoption take effect with it, as they do with a folder load.
    applyPendingCustomVocabulary();
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(shared.config().chunkMs) + "ms chunks).");
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& directory,
    std::optional<coreml::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
    // The folder is fetched or verified first, and the preload then reads from whatever path the
    // download returns.
    const auto folder = downloadVariant(languageCode, chunkMs, directory, progressHandler);
    return preloadShared(folder, std::move(configuration));
}

// Matches on prefix after lowercasing: "pt-BR" and "DE" give "latin", and "ja" gives
// "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    const std::string code = platform::Unicode::lowercased(languageCode);
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

// Returns true in two cases. The first is a tokenizer file refused by the tokenizer's own read.
// The second is a key other than blankIdx that maps to "<blank>": with blank 5, the vocabulary
// {"5":"<blank>","9":"<blank>"} returns true at "9". Every other failure returns false, as
// noexcept requires, so the cached copy is kept.
bool StreamingNemotronMultilingualAsrManager::hasCorruptDuplicateBlank(const fs::path& tokenizerURL,
                                                                       const fs::path& metadataURL) noexcept {
    try {
        const auto blank = NemotronMultilingualStreamingConfig::read(metadataURL).blankIdx;
        std::string bytes;
        try {
            // The read uses the tokenizer's own byte limit, so this check refuses exactly what
            // loading would refuse.
            bytes = platform::FileIO::readRegularFile(tokenizerURL, Tokenizer::maximumFileBytes);
        } catch (const platform::PlatformError& error) {
            // A vocabulary that the tokenizer's own read refuses (a FIFO, a device, a folder, a file
            // over its limit) can never load: counted as defective, it is moved aside and fetched again
            // instead of failing every load after an "all is well".
            if (!platform::FileIO::isRefusedRead(error)) return false;
            AppLogger("NemotronMultilingualStreaming")
                .warning("Cached tokenizer.json at " + tokenizerURL.string() +
                         " cannot be loaded: " + error.errorDescription());
            return true;
        }
        // A parse failure throws to the outer catch and counts as not corrupt.
        const auto vocabulary = nlohmann::json::parse(bytes);
        if (!vocabulary.is_object()) return false;
        // A single non-string value makes the file not this defect, and no partial verdict is
        // drawn from the other entries.
        for (const auto& [key, value] : vocabulary.items()) {
            if (!value.is_string()) return false;
        }
        for (const auto& [key, value] : vocabulary.items()) {
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            // Digits with one optional sign; a key that is no such integer (or too long to read) is skipped.
            const auto id = Tokenizer::parseId(key);
            if (id && *id != blank) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Builds "<latin|multilingual>/<chunkMs>ms" under "<models>/nemotron-multilingual"; for "fr" at
// 160 ms, subPath is "latin/160ms". A present metadata.json marks a cached variant. A cached
// variant is fetched again only when its tokenizer fails hasCorruptDuplicateBlank.
fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& directory,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    // Without a folder of the caller's, the Application Support root; its error (no usable home)
    // stops the download rather than writing somewhere broad.
    const fs::path models =
        directory ? *directory : platform::Directories::applicationSupportDirectory() / "Sonaric" / "Models";
    const fs::path repository = models / "nemotron-multilingual";
    const fs::path variant = repository / subPath;
    const auto fetch = [&] {
        // The filter predicate matches any path containing ".mlpackage"; the log calls this fetch
        // ".mlmodelc only".
        ModelHub::downloadSubdirectory(
            Repo::nemotronMultilingual, subPath, repository, DownloadConfig::defaultConfig(), progressHandler,
            [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    };

    if (!pathExists(variant / "metadata.json")) {
        logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
        fetch();
        return variant;
    }
    const fs::path vocabulary = variant / "tokenizer.json";
    if (!hasCorruptDuplicateBlank(vocabulary, variant / "metadata.json")) {
        logger.info("Using cached multilingual variant at " + variant.string());
        return variant;
    }

    logger.warning("Cached tokenizer.json at " + vocabulary.string() +
                   " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    const fs::path aside = variant / "tokenizer.json.corrupt";
    std::error_code ignored;
    // A leftover copy from an earlier repair is removed first, so the rename below does not meet
    // an existing file.
    fs::remove(aside, ignored);
    fs::rename(vocabulary, aside);  // a failure is thrown: nothing was changed yet
    try {
        fetch();
    } catch (...) {
        const auto description = platform::localizedDescription(std::current_exception());
        std::error_code restore;
        // The cached copy is put back when the fetch fails. If even that fails, the download error
        // is rethrown.
        fs::rename(aside, vocabulary, restore);
        // Without its vocabulary the folder would pass as a cached variant that cannot load.
        if (restore) throw;
        logger.warning("Could not re-download tokenizer.json (" + description + "); keeping the cached copy");
        return variant;
    }
    // After a successful fetch the set-aside copy is no longer needed.
    fs::remove(aside, ignored);
    logger.info("Repaired tokenizer.json for " + subPath);
    return variant;
}

}  // namespace sonaric
