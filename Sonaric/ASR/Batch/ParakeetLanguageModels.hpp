#pragma once
// A bundle of the models of a Parakeet transducer (preprocessor, encoder, decoder and an optional
// joint) with its configuration, vocabulary and blank id, for any configuration type that names the
// repository and files. The framework declares no configuration itself; clients do:
//
//   struct MyParakeet {
//       static constexpr std::int64_t blankId = 1024;
//       static constexpr sonaric::Repo repo = sonaric::Repo::parakeetZarin;
//       static constexpr std::string_view displayName = "My Parakeet", loggerCategory = "MyParakeet";
//       static constexpr std::string_view preprocessorFileName = "Preprocessor.mlmodelc",
//           encoderFileName = "Encoder.mlmodelc", decoderFileName = "Decoder.mlmodelc",
//           vocabularyFileName = "vocab.json";
//       static constexpr std::optional<std::string_view> jointFileName = "Joint.mlmodelc";
//       static constexpr bool offersInt8Encoder = false;
//       static constexpr std::optional<std::string_view> fp32EncoderFileName = std::nullopt;
//   };
//   auto models = sonaric::ParakeetLanguageModels<MyParakeet>::downloadAndLoad();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

namespace detail {

// A configuration type's requirements as values, so that the work is written once.
struct ParakeetBundleLayout {
    std::int64_t blankId = 0;
    Repo repo;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFileName;
    std::string encoderFileName;
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool offersInt8Encoder = false;
    std::optional<std::string> fp32EncoderFileName;

    std::string encoderFile(bool useInt8Encoder) const;
};

struct ParakeetBundleModels {
    std::shared_ptr<coreml::MLModel> preprocessor, encoder, decoder, joint;
    coreml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
};

ParakeetBundleModels loadParakeetBundle(const ParakeetBundleLayout& layout, const std::filesystem::path& directory,
                                        bool useInt8Encoder, std::optional<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler);
std::filesystem::path downloadParakeetBundle(const ParakeetBundleLayout& layout,
                                             std::optional<std::filesystem::path> directory, bool useInt8Encoder,
                                             bool downloadBothEncoders, bool force,
                                             const DownloadProgressHandler& progressHandler);
bool parakeetBundleExists(const ParakeetBundleLayout& layout, const std::filesystem::path& directory);
TokenVocabulary loadParakeetVocabulary(const ParakeetBundleLayout& layout, const std::filesystem::path& directory);
std::filesystem::path parakeetBundleCacheDirectory(Repo repo);

template <typename T>
std::optional<std::string> optionalText(const T& value) {
    if (!value) return std::nullopt;
    return std::string(*value);
}

}  // namespace detail

template <typename Config>
class ParakeetLanguageModels {
public:
    using Model = std::shared_ptr<coreml::MLModel>;

    ParakeetLanguageModels(Model preprocessor, Model encoder, Model decoder, Model joint,
                           coreml::MLModelConfiguration configuration, TokenVocabulary vocabulary, std::int64_t blankId)
        : preprocessor_(std::move(preprocessor)),
          encoder_(std::move(encoder)),
          decoder_(std::move(decoder)),
          joint_(std::move(joint)),
          configuration_(std::move(configuration)),
          vocabulary_(std::make_shared<const TokenVocabulary>(std::move(vocabulary))),
          blankId_(blankId) {}

    const Model& preprocessor() const noexcept { return preprocessor_; }
    const Model& encoder() const noexcept { return encoder_; }
    const Model& decoder() const noexcept { return decoder_; }
    const Model& joint() const noexcept { return joint_; }  // null when the configuration has none
    const coreml::MLModelConfiguration& configuration() const noexcept { return configuration_; }
    const TokenVocabulary& vocabulary() const noexcept { return *vocabulary_; }
    std::int64_t blankId() const noexcept { return blankId_; }

    static detail::ParakeetBundleLayout layout() {
        return {Config::blankId,
                Config::repo,
                std::string(Config::displayName),
                std::string(Config::loggerCategory),
                std::string(Config::preprocessorFileName),
                std::string(Config::encoderFileName),
                std::string(Config::decoderFileName),
                std::string(Config::vocabularyFileName),
                detail::optionalText(Config::jointFileName),
                Config::offersInt8Encoder,
                detail::optionalText(Config::fp32EncoderFileName)};
    }

    static coreml::MLModelConfiguration defaultConfiguration() {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        return configuration;
    }
    // The repository's folder under the framework's models directory.
    static std::filesystem::path defaultCacheDirectory() { return detail::parakeetBundleCacheDirectory(Config::repo); }
    static bool modelsExist(const std::filesystem::path& directory) {
        return detail::parakeetBundleExists(layout(), directory);
    }
    // `directory` is the repository's folder; the hub works in its parent.
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                                       std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = nullptr) {
        auto m =
            detail::loadParakeetBundle(layout(), directory, useInt8Encoder, std::move(configuration), progressHandler);
        return ParakeetLanguageModels(std::move(m.preprocessor), std::move(m.encoder), std::move(m.decoder),
                                      std::move(m.joint), std::move(m.configuration), std::move(m.vocabulary),
                                      Config::blankId);
    }
    // Installs the bundle (default: `defaultCacheDirectory()`) and returns the directory; `force`
    // starts the repository's folder afresh.
    static std::filesystem::path download(std::optional<std::filesystem::path> directory = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false,
                                          const DownloadProgressHandler& progressHandler = nullptr) {
        return detail::downloadParakeetBundle(layout(), std::move(directory), useInt8Encoder, downloadBothEncoders,
                                              force, progressHandler);
    }
    static ParakeetLanguageModels downloadAndLoad(
        std::optional<std::filesystem::path> directory = std::nullopt, bool useInt8Encoder = true,
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = nullptr) {
        const auto folder = download(std::move(directory), useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, std::move(configuration), progressHandler);
    }
    static TokenVocabulary loadVocabulary(const std::filesystem::path& directory) {
        return detail::loadParakeetVocabulary(layout(), directory);
    }

private:
    Model preprocessor_, encoder_, decoder_, joint_;
    coreml::MLModelConfiguration configuration_;
    std::shared_ptr<const TokenVocabulary> vocabulary_;
    std::int64_t blankId_;
};

}  // namespace sonaric
