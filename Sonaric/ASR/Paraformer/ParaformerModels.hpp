#pragma once
// The loaded Paraformer model set (four models and the output vocabulary) with its download,
// presence check and load from the repository `Repo::paraformerLargeZh`, whose folder is
// "paraformer-large-zh" under the models root.
//
// Each model is loaded from "<name>.mlmodelc" when the folder has it, else compiled from
// "<name>.mlpackage" on every load (the compiled bundle is never kept in the folder). A set is built
// once and only read afterwards; copies share the four models.
//
//   auto models = sonaric::ParaformerModels::downloadAndLoad(sonaric::ParaformerPrecision::fp16);
//   sonaric::ParaformerManager manager(models);

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

struct ParaformerModels {
    std::shared_ptr<coreml::MLModel> preprocessor;  // waveform to feature frames (CPU only)
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> cifAlphas;  // one firing weight per encoder frame
    std::shared_ptr<coreml::MLModel> decoder;
    TokenVocabulary vocabulary;

    // Makes sure the precision's files are in <models root>/paraformer-large-zh (downloading when
    // something is missing, recovering once from a cache that does not load) and loads them.
    // Throws the hub's errors and those of load(from:precision:).
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                            const DownloadProgressHandler& progressHandler = nullptr);

    // The repository folder under the models root, downloaded unless every required file of the
    // precision is already there; `force` removes the folder first (a failed removal is ignored).
    static std::filesystem::path download(ParaformerPrecision precision = ParaformerPrecision::fp16, bool force = false,
                                          const DownloadProgressHandler& progressHandler = nullptr);

    // Loads the precision's models and the vocabulary from `folder` itself. Throws
    // ASRError.processingFailed("Paraformer model not found: <name>") for a model in neither form, the
    // vocabulary's errors (see loadVocabulary), and the model layer's compile and load errors.
    static ParaformerModels load(const std::filesystem::path& folder,
                                 ParaformerPrecision precision = ParaformerPrecision::fp16);

    // True when no required file of the precision is missing or incomplete in `folder` itself.
    static bool modelsExist(const std::filesystem::path& folder,
                            ParaformerPrecision precision = ParaformerPrecision::fp16) noexcept;

    // The preprocessor, encoder, CIF-weight and decoder bundles of the precision, and "vocab.json".
    static ModelNames::FileNameSet requiredModelFiles(ParaformerPrecision precision);

    // One model by base name (no extension).
    static std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                      const coreml::MLModelConfiguration& configuration);

    // <models root>/paraformer-large-zh
    static std::filesystem::path defaultFolder();
};

}  // namespace sonaric
