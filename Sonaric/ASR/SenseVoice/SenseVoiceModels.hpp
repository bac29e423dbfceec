#pragma once
// The loaded SenseVoice model set (preprocessor, encoder of one precision, output vocabulary) with its
// download, presence check and load from the repository `Repo::senseVoiceSmall`, whose folder is
// "sensevoice-small" under the models root.
//
// Each model is loaded from "<name>.mlmodelc" when the folder has it, else compiled from
// "<name>.mlpackage" on every load (the compiled bundle is never kept in the folder). A set is built
// once and only read afterwards; copies share the loaded models.
//
//   auto models = sonaric::SenseVoiceModels::downloadAndLoad(sonaric::SenseVoiceEncoderPrecision::fp16);
//   sonaric::SenseVoiceManager manager(models, 0, 15);

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"
#include "Sonaric/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

struct SenseVoiceModels {
    std::shared_ptr<coreml::MLModel> preprocessor;  // waveform to feature frames (CPU only)
    std::shared_ptr<coreml::MLModel> encoder;       // feature frames to CTC logits
    TokenVocabulary vocabulary;

    // Makes sure the precision's files are in <models root>/sensevoice-small (downloading when
    // something is missing, recovering once from a cache that does not load) and loads them.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                            const DownloadProgressHandler& progressHandler = nullptr);

    // The repository folder under the models root, downloaded unless every required file of the
    // precision is already there; `force` removes the folder first (a failed removal is ignored).
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          bool force = false, const DownloadProgressHandler& progressHandler = nullptr);

    // Loads the preprocessor (CPU only), the precision's encoder (all units for fp32, else CPU and
    // Neural Engine) and the vocabulary from `folder` itself. Throws
    // ASRError.processingFailed("SenseVoice model not found: <name>") for a model in neither form, the
    // vocabulary's errors (see loadVocabulary), and the model layer's compile and load errors.
    static SenseVoiceModels load(const std::filesystem::path& folder,
                                 SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16);

    // True when no required file of the precision is missing or incomplete in `folder` itself.
    static bool modelsExist(const std::filesystem::path& folder,
                            SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16) noexcept;

    // "SenseVoicePreprocessor.mlmodelc", the precision's encoder bundle and "vocab.json".
    static ModelNames::FileNameSet requiredModelFiles(SenseVoiceEncoderPrecision precision);

    // The encoder's base name: "SenseVoiceSmall", "SenseVoiceSmall_int8" or "SenseVoiceSmall_fp32".
    static std::string_view encoderModelName(SenseVoiceEncoderPrecision precision) noexcept;

    // One model by base name (no extension).
    static std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                      const coreml::MLModelConfiguration& configuration);

    // <models root>/sensevoice-small
    static std::filesystem::path defaultFolder();
};

}  // namespace sonaric
