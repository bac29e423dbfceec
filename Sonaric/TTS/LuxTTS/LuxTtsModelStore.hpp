#pragma once
// The loaded LuxTTS models of one manager: one variant's text encoder and flow-matching decoder
// (loaded together), the two bucketed vocoders (each on first request) and the tokenizer.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only and is
// never held across the download or a model load, so calls keep being served while a load waits.
// Predictions run on the references handed out, outside the store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"

namespace sonaric {

class LuxTtsModelStore {
public:
    // `directory`: the models root (none: defaultTtsModelsDirectory()). The variant is not checked.
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<coreml::MLComputeUnits> computeUnitsOverride);

    // Unless the text encoder is loaded: ensures the repository, then loads the variant's text
    // encoder and decoder and the tokenizer. Errors: the downloader's, modelFileNotFound(<path>),
    // corruptedModel(<path>, <text>), the tokenizer's tokenizerFailed. What loaded before a failure
    // stays; the store counts as loaded on the text encoder alone.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = nullptr);

    // LuxTtsError.notInitialized when absent.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // The tokenizer when loaded, else null.
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer() const;

    // The vocoder cached under `bucket`, else "vocoder/Vocoder282.mlmodelc" for 282 and
    // "vocoder/Vocoder555.mlmodelc" for any other value, loaded and cached under `bucket`.
    // notInitialized before a load resolved the repository folder.
    std::shared_ptr<coreml::MLModel> vocoder(std::int64_t bucket);

    // Drops models and tokenizer; the repository folder is kept.
    void unload();

    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    const std::string& variant() const noexcept { return variant_; }
    const std::optional<coreml::MLComputeUnits>& computeUnitsOverride() const noexcept { return computeUnitsOverride_; }
    std::optional<std::filesystem::path> repoDirectory() const;

    // Test seam: installs models and tokenizer as a completed load from `repoDirectory`.
    void installLoadedForTesting(std::shared_ptr<coreml::MLModel> textEncoder,
                                 std::shared_ptr<coreml::MLModel> fmDecoder,
                                 std::map<std::int64_t, std::shared_ptr<coreml::MLModel>> vocoders,
                                 std::shared_ptr<const LuxTtsTokenizer> tokenizer,
                                 std::optional<std::filesystem::path> repoDirectory = std::nullopt);

private:
    const AppLogger logger_{"LuxTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<coreml::MLModel> textEncoderModel_;
    std::shared_ptr<coreml::MLModel> fmDecoderModel_;
    std::map<std::int64_t, std::shared_ptr<coreml::MLModel>> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace sonaric
