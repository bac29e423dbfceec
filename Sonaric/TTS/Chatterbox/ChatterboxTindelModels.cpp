/*
 * Describes the Chatterbox Tindel repository to the shared ChatterboxModelSet loader and
 * repackages its result as ChatterboxTindelModels. downloadAndLoad gives the set a callback that
 * runs loadAuxAssets on the repository folder. The tokenizer, tables and voice are therefore read
 * and cross-checked during the set's load. The four models and the three assets are then moved
 * into one value.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelModels.hpp"

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSet.hpp"
#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace Names = ModelNames::ChatterboxTindel;

namespace {

// The two capacities differ only in the flow and vocoder file names and the variant, which is set
// for the extended capacity alone. One logger serves both descriptions.
ChatterboxModelSet::Description makeDescription(ChatterboxTindelOutputCapacity capacity) {
    static const AppLogger logger("ChatterboxTindelModels");
    const bool extended = capacity == ChatterboxTindelOutputCapacity::extended;
    return {
        Repo::chatterboxTindel,
        "Kestrow/chatterbox-tindel-coreml",
        "chatterbox-tindel",
        extended ? std::optional<std::string>(std::string(rawValue(capacity))) : std::nullopt,
        {std::string(Names::prefillFile), std::string(Names::decodeFile), std::string(flowModelFile(capacity)),
         std::string(vocoderModelFile(capacity))},
        Names::auxFiles(),
        "Downloading Chatterbox Tindel CoreML assets from HuggingFace\u2026",
        "Chatterbox Tindel assets found in cache at ",
        "chatterbox-tindel ",
        &logger,
    };
}

// Each description is built once on first call and returned by reference, so its strings and
// logger pointer outlive every load.
const ChatterboxModelSet::Description& description(ChatterboxTindelOutputCapacity capacity) {
    static const ChatterboxModelSet::Description standard = makeDescription(ChatterboxTindelOutputCapacity::standard);
    static const ChatterboxModelSet::Description extended = makeDescription(ChatterboxTindelOutputCapacity::extended);
    return capacity == ChatterboxTindelOutputCapacity::extended ? extended : standard;
}

}  // namespace

ChatterboxTindelModels ChatterboxTindelModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                                               ChatterboxTindelOutputCapacity capacity,
                                                               const DownloadProgressHandler& progressHandler) {
    AuxiliaryAssets assets;
    auto models =
        ChatterboxModelSet::downloadAndLoad(description(capacity), directory, progressHandler,
                                            [&](const fs::path& repoDir) { assets = loadAuxAssets(repoDir); });
    return {std::move(models.prefill),
            std::move(models.decode),
            std::move(models.flow),
            std::move(models.vocoder),
            capacity,
            std::move(assets.tokenizer),
            std::move(assets.tables),
            std::move(assets.voice),
            std::move(models.repoDir)};
}

void ChatterboxTindelModels::ensureAuxFiles(const fs::path& repoDir) {
    // The standard description serves any capacity here, since the auxiliary file list does not
    // depend on capacity.
    ChatterboxModelSet::fetchMissingAuxiliaryFiles(description(ChatterboxTindelOutputCapacity::standard), repoDir);
}

ChatterboxTindelModels::AuxiliaryAssets ChatterboxTindelModels::loadAuxAssets(const fs::path& repoDir) {
    auto tokenizer = std::make_shared<const ChatterboxTindelTokenizer>(
        repoDir / Names::vocabFile, repoDir / Names::mergesFile, repoDir / Names::addedTokensFile);
    auto tables = std::make_shared<const ChatterboxTables::Tindel>(SafetensorsFile(repoDir / Names::tablesFile));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(repoDir / Names::defaultVoiceFile);
    // Table and voice shapes are checked before the tokenizer. The tokenizer's ids are then
    // bounded by the text table's actual row count, which may exceed the constant minimum.
    tables->validate(*voice);
    tokenizer->validateIds(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

}  // namespace sonaric
