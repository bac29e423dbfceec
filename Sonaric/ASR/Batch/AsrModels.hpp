#pragma once
// The loaded model set of one release: preprocessor, encoder (absent when fused into the
// preprocessor), predictor, joint, an optional CTC head, the configuration, the vocabulary and the
// version. Copies share the same loaded models.
//
// Loading: `loadLocal` from one folder without network; `load` through the model hub's cache with
// the hub's recovery (ModelHub::loadModels) for each bundle. Installation without loading:
// `download`; presence: `modelsExist`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"
#include "Sonaric/ASRShared/AsrModelsError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/ParakeetEncoderPrecision.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

struct AsrModelFileNames {
    std::string encoder;
    std::string decoder;
    std::string joint;
    std::string vocabulary;
    friend bool operator==(const AsrModelFileNames&, const AsrModelFileNames&) = default;
};

class AsrModels {
public:
    using Vocabulary = TokenVocabulary;
    using Model = std::shared_ptr<coreml::MLModel>;

    AsrModels(Model encoder, Model preprocessor, Model decoder, Model joint, Model ctcHead,
              coreml::MLModelConfiguration configuration, Vocabulary vocabulary, AsrModelVersion version);

    const Model& encoder() const noexcept { return encoder_; }
    const Model& preprocessor() const noexcept { return preprocessor_; }
    const Model& decoder() const noexcept { return decoder_; }
    const Model& joint() const noexcept { return joint_; }
    const Model& ctcHead() const noexcept { return ctcHead_; }
    const coreml::MLModelConfiguration& configuration() const noexcept { return configuration_; }
    const Vocabulary& vocabulary() const noexcept { return *vocabulary_; }
    // The vocabulary shared, for readers that outlive a copy of the set.
    const std::shared_ptr<const Vocabulary>& sharedVocabulary() const noexcept { return vocabulary_; }
    AsrModelVersion version() const noexcept { return version_; }
    // False only for tdtCtc110m, whose preprocessor ends in the encoder.
    bool usesSplitFrontend() const noexcept { return version_ != AsrModelVersion::tdtCtc110m; }

    // --- versions and files ---
    // The v2 set, built once.
    static const ModelNames::FileNameSet& requiredModelNames();
    // The parent of `directory` joined with the version's folder name.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& directory, AsrModelVersion version);
    static AsrModelFileNames modelFileNames(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);
    static ModelNames::FileNameSet requiredModelFiles(AsrModelVersion version,
                                                      ParakeetEncoderPrecision encoderPrecision);
    // velden and tarvik2 need platform 15.0.0: AsrModelsError.loadingFailed otherwise.
    static void checkPlatformSupport(AsrModelVersion version);

    // --- configurations ---
    static coreml::MLModelConfiguration defaultConfiguration();
    // cpuOnly when the environment has "CI", else cpuAndNeuralEngine; low precision as asked.
    static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static std::shared_ptr<coreml::MLPredictionOptions> optimizedPredictionOptions();

    // --- loading ---
    static AsrModels loadLocal(const std::filesystem::path& directory, AsrModelVersion version = AsrModelVersion::v3,
                               std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt);
    // `directory` is the version's folder under the models root; the hub works in its parent.
    static AsrModels load(const std::filesystem::path& directory,
                          std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = nullptr);
    static AsrModels loadFromCache(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = nullptr);
    static AsrModels loadWithAutoRecovery(std::optional<std::filesystem::path> directory = std::nullopt,
                                          std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = nullptr);
    // A JSON array of strings (id = position) or an object of string values under decimal keys.
    static Vocabulary loadVocabulary(const std::filesystem::path& url);
    static Model loadModelFile(const std::string& name, const std::filesystem::path& directory,
                               coreml::MLComputeUnits computeUnits,
                               const coreml::MLModelConfiguration& baseConfiguration);

    // --- installation and presence ---
    // Installs the version's bundles and vocabulary into its folder (default: the framework's models
    // directory) and returns the folder. With `force` the version's own folder is removed first.
    static std::filesystem::path download(std::optional<std::filesystem::path> directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = nullptr);
    static AsrModels downloadAndLoad(std::optional<std::filesystem::path> directory = std::nullopt,
                                     std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = nullptr);
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The version inferred from the path (its folder name), v3 when none is named.
    static bool modelsExist(const std::filesystem::path& directory);
    // Loads every bundle of the installed version once on the CPU; never throws.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8) noexcept;
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // Fetches the vocabulary directly when the version's folder lacks it.
    static void ensureVocabulary(const std::filesystem::path& directory, AsrModelVersion version,
                                 ParakeetEncoderPrecision encoderPrecision);

private:
    Model encoder_;
    Model preprocessor_;
    Model decoder_;
    Model joint_;
    Model ctcHead_;
    coreml::MLModelConfiguration configuration_;
    std::shared_ptr<const Vocabulary> vocabulary_;
    AsrModelVersion version_;
};

// The "AsrModels" logger, made once.
const AppLogger& asrModelsLogger();

}  // namespace sonaric
