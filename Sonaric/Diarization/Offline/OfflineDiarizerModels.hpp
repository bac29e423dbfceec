#pragma once
// The loaded model set of the offline diarizer: segmentation, filterbank features, speaker embedding
// and PLDA projection, with the PLDA psi vector read from "plda-parameters.json".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> fbankModel;  // always on the CPU
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds from the start of loading to the end of reading psi

    // The framework's models root, under which the hub keeps one folder per repository.
    static std::filesystem::path defaultModelsDirectory();

    // Loads the diarizer repository's bundles from `directory` (the models root; the default root
    // when absent), downloading missing files through the hub unless it is offline, with the hub's
    // recovery policy. Segmentation, embedding and PLDA run on the configuration's compute units
    // (all when none is given), the filterbank on the CPU. Throws the hub's error,
    // OfflineDiarizationError::modelNotLoaded for a bundle the hub did not return, processingFailed
    // for a missing or malformed psi file, or the file's read or JSON error.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = nullptr);

    // Psi from the first of root/"plda-parameters.json", root/"speaker-diarization/...",
    // root/"speaker-diarization-coreml/..." and root/"speaker-diarization-offline/..." that exists.
    static std::vector<double> readPsi(const std::filesystem::path& root);
    // Psi from the text of a parameters file: "tensors" -> "psi" -> "data_base64", little-endian
    // 32-bit floats (characters outside the base64 alphabet are skipped, trailing bytes ignored).
    static std::vector<double> decodePsi(const std::string& json);
};

// ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine" (".unknown" otherwise).
std::string computeUnitsName(coreml::MLComputeUnits units);

}  // namespace sonaric
