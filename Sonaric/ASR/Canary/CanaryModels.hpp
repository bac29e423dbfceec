#pragma once
// The loaded Canary model set (preprocessor, encoder, decoder, projection and the id-to-piece
// vocabulary) with its download, presence check and load, from the repository `Repo::canary1bV2`,
// whose folder is "canary-1b-v2" under the models root.
//
// Each model is loaded from "<name>.mlmodelc" when the folder has it, else compiled from
// "<name>.mlpackage" on every load (the compiled bundle is never kept). A set is built once and only
// read afterwards; copies share the models and the vocabulary, so a set may be handed to any thread,
// while its models serve one recogniser operation at a time.
//
//   auto models = sonaric::CanaryModels::downloadAndLoad(sonaric::CanaryPrecision::int4);
//   sonaric::CanaryManager manager(models, {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13});

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/Canary/CanaryConfig.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/Hub/Catalogue/CanaryPrecision.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

struct CanaryModels {
    std::shared_ptr<coreml::MLModel> preprocessor;  // samples to features (CPU only)
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;     // the whole token sequence at every step (no cache)
    std::shared_ptr<coreml::MLModel> projection;  // one hidden vector to vocabulary scores
    std::shared_ptr<const Tokenizer> tokenizer;   // "vocab.json"

    // <models root>/canary-1b-v2, fetched through the hub (the precision's files) unless every
    // required name already exists there; `force` removes the folder first (a failed removal is
    // ignored) and always fetches. Throws the hub's errors unchanged.
    static std::filesystem::path download(CanaryPrecision precision = CanaryPrecision::int4, bool force = false,
                                          const DownloadProgressHandler& progressHandler = nullptr);

    // Loads "Preprocessor", the precision's encoder and decoder, "Projection" (in that order) and the
    // vocabulary from `folder` itself. Throws ASRError.processingFailed("Canary model not found:
    // <name>") for a model in neither form, the vocabulary reader's errors, and the model layer's
    // compile and load errors; nothing is returned half loaded.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision = CanaryPrecision::int4);

    // download (not forced) followed by load on its folder.
    static CanaryModels downloadAndLoad(CanaryPrecision precision = CanaryPrecision::int4,
                                        const DownloadProgressHandler& progressHandler = nullptr);

    // True when every required name of the precision exists in `folder` as an entry of that name. A
    // plain existence test: a bundle's contents are not inspected, and ".mlpackage" sources alone do
    // not count.
    static bool modelsExist(const std::filesystem::path& folder,
                            CanaryPrecision precision = CanaryPrecision::int4) noexcept;

    // "EncoderInt4", "Encoder" or "EncoderInt8"; "DecoderInt4", "Decoder" or "DecoderInt8".
    static std::string_view encoderName(CanaryPrecision precision) noexcept;
    static std::string_view decoderName(CanaryPrecision precision) noexcept;

    // <models root>/canary-1b-v2
    static std::filesystem::path defaultFolder();
};

}  // namespace sonaric
