/*
 * Binds the generic model-set procedure to the multilingual Chatterbox repository. A lazily built
 * static description supplies the repository, folder, model files, auxiliary files and log texts.
 * downloadAndLoad hands the procedure a loader that stores the tokenizer, tables and voice in a
 * local, then merges that local with the returned models. loadAuxiliaryAssets is the check whose
 * throw makes the procedure treat the auxiliary files as damaged.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxModels.hpp"

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSet.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// Both statics are built once, on first call, with their initialisation synchronised by the
// language; the description keeps a pointer to the logger, so both live until program exit.
const ChatterboxModelSet::Description& description() {
    static const AppLogger logger("ChatterboxModels");
    // The field order follows Description: repo, hub id, folder, variant (none here), model files
    // in load order, auxiliary files, the two messages, the fetch prefix and the logger.
    static const ChatterboxModelSet::Description value{
        Repo::chatterbox,
        "Kestrow/chatterbox-multilingual-coreml",
        "chatterbox-multilingual",
        std::nullopt,
        {std::string(ModelNames::Chatterbox::prefillFile), std::string(ModelNames::Chatterbox::decodeFile),
         std::string(ModelNames::Chatterbox::flowFile), std::string(ModelNames::Chatterbox::vocoderFile)},
        ModelNames::Chatterbox::auxFiles(),
        "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026",
        "Chatterbox assets found in cache at ",
        "chatterbox ",
        &logger,
    };
    return value;
}

}  // namespace

ChatterboxModels ChatterboxModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    AuxiliaryAssets assets;
    // assets is assigned only after loadAuxiliaryAssets returns, so a failed first load leaves it
    // untouched and the repair's successful load is what gets returned.
    auto models =
        ChatterboxModelSet::downloadAndLoad(description(), directory, progressHandler,
                                            [&](const fs::path& repoDir) { assets = loadAuxiliaryAssets(repoDir); });
    // The models and repoDir come from the set procedure and the tokenizer, tables and voice from
    // the loader; all are moved into the result.
    return {std::move(models.prefill),   std::move(models.decode), std::move(models.flow),  std::move(models.vocoder),
            std::move(assets.tokenizer), std::move(assets.tables), std::move(assets.voice), std::move(models.repoDir)};
}

ChatterboxModels::AuxiliaryAssets ChatterboxModels::loadAuxiliaryAssets(const fs::path& repoDir) {
    // All three readers run before any check, so a read error in any file throws before validation
    // starts.
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / ModelNames::Chatterbox::tokenizerFile);
    auto tables = std::make_shared<const ChatterboxTables>(repoDir / ModelNames::Chatterbox::tablesFile);
    auto voice = std::make_shared<const ChatterboxTables::Voice>(repoDir / ModelNames::Chatterbox::defaultVoiceFile);
    // The voice is checked against the tables, then every tokenizer id against the text-embedding
    // row count; a throw from either makes the caller delete and re-fetch the files.
    tables->validate(*voice);
    tokenizer->validateIds(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

// Uses the same description, so the fetch order and log prefix match those of downloadAndLoad.
void ChatterboxModels::fetchMissingAuxiliaryFiles(const fs::path& repoDir) {
    ChatterboxModelSet::fetchMissingAuxiliaryFiles(description(), repoDir);
}

}  // namespace sonaric
