#pragma once
// How both Parakeet unified recognisers get their models: one encoder chosen by mode and precision,
// the prediction and single-step joint networks, the vocabulary, and the greedy decoder and mel
// front end built over them. The live recogniser loads a streaming encoder of its own context
// ("parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc") with a front end of its window; the
// offline recogniser loads the 15-second encoder ("parakeet_unified_encoder_int8.mlmodelc", or
// "parakeet_unified_encoder.mlmodelc" for fp16) with a front end of 240,000 samples.
//
// The decoder and joint always load for the CPU alone. The encoder loads with the recogniser's
// configuration, except that an int8 encoder asked to use all compute units gets a configuration of
// its own for CPU and Neural Engine (the recogniser's stays as it is).
//
// Each piece is handed to the recogniser as soon as it is loaded, so a load that fails part-way
// leaves the pieces loaded before the failure in place (and the recogniser unusable until a load
// completes: it requires every piece).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/UnifiedEncoderPrecision.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class AppLogger;
class Tokenizer;
class UnifiedRnntDecoder;
struct UnifiedMelExtractor;

enum class UnifiedModelMode { streaming, offline };

// Models a caller already holds in memory (shared, or scripted); the tokenizer may be null.
struct UnifiedModelInputs {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
};

// The loaded pieces of one recogniser; absent until loaded.
struct UnifiedModelSet {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<UnifiedRnntDecoder> rnntDecoder;
    std::shared_ptr<const UnifiedMelExtractor> swiftMel;

    // Takes over every piece that `loaded` holds; keeps the others.
    void adopt(const UnifiedModelSet& loaded);
    void release() noexcept { *this = UnifiedModelSet{}; }
};

namespace UnifiedModelLoading {

// Receives the pieces loaded so far after each step; the recogniser adopts them under its lock.
using Store = std::function<void(const UnifiedModelSet& loaded)>;

std::string encoderFile(UnifiedModelMode mode, UnifiedEncoderPrecision precision, const UnifiedConfig& config);
// Live: "fp16" for fp16, none for int8. Offline: "offline-fp16" or "offline".
std::optional<std::string> hubVariant(UnifiedModelMode mode, UnifiedEncoderPrecision precision);
// Live: the configuration's window; offline: 15 seconds.
std::int64_t melWindowSamples(UnifiedModelMode mode, const UnifiedConfig& config);
coreml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                  const coreml::MLModelConfiguration& configuration);
// The encoder of the mode and precision, the decoder, the joint and "vocab.json".
ModelNames::FileNameSet requiredFiles(UnifiedModelMode mode, UnifiedEncoderPrecision precision,
                                      const UnifiedConfig& config);
// <models root>/parakeet-unified-en-0.6b; the root defaults to the application-support models folder.
std::filesystem::path bundleDirectory(const std::optional<std::filesystem::path>& modelsRoot);

// Loads the bundle in `folder` as the recogniser of `mode` does, logging its first and last lines on
// `logger`. Throws the platform's load errors, the tokenizer's errors and the decoder's state errors
// unchanged (an int8 encoder that fails to load first logs why fp16 may help).
void loadFromFolder(const std::filesystem::path& folder, UnifiedModelMode mode, const UnifiedConfig& config,
                    UnifiedEncoderPrecision precision, const coreml::MLModelConfiguration& configuration,
                    const AppLogger& logger, const Store& store);

// Models already in memory (scripted, shared): the decoder object and the front end built over them.
// Throws ASRError::notInitialized when the encoder, decoder or joint is missing.
UnifiedModelSet assemble(std::shared_ptr<coreml::MLModel> encoder, std::shared_ptr<coreml::MLModel> decoder,
                         std::shared_ptr<coreml::MLModel> jointDecision, std::shared_ptr<const Tokenizer> tokenizer,
                         UnifiedModelMode mode, const UnifiedConfig& config);

// Downloads what the mode and precision need into the models root when files are missing (refused
// offline), then runs `loadFolder` on the bundle folder through the hub's load-with-recovery.
void loadThroughHub(const std::optional<std::filesystem::path>& modelsRoot, UnifiedModelMode mode,
                    UnifiedEncoderPrecision precision, const UnifiedConfig& config,
                    const DownloadProgressHandler& progressHandler,
                    const std::function<void(const std::filesystem::path& folder)>& loadFolder);

}  // namespace UnifiedModelLoading
}  // namespace sonaric
