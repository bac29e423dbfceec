#pragma once
// The loaded NeuTTS model set: the language model's prefill and stateful decode steps, the NeuCodec
// decoder, the tokenizer and the local repository folder (which also holds the preset speakers'
// reference samples). Loading fetches whatever is missing from the model hub first.
//
// A value type; copies share the models and the tokenizer, which are only read after loading.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

namespace sonaric {

struct NeuTtsModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // The hub repository and its folder under a models root ("-coreml" left out).
    static constexpr const char* repoID = "Kestrow/neutts-wenlo-coreml";
    static constexpr const char* folderName = "neutts-wenlo";

    // `directory`: the models root (none: defaultTtsModelsDirectory(), whose error passes through).
    // When any bundle, "tokenizer.json" or speaker sample is missing, the hub downloads the
    // repository into the root (the handler gets the hub's progress) and the missing samples are
    // fetched; otherwise nothing touches the network. Then the prefill (all compute units), decode
    // (CPU and GPU) and codec (CPU and Neural Engine) bundles load, and the tokenizer is read. Every
    // error passes through unchanged; files written before a failure stay for the next attempt.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = nullptr);

    // Creates "<repoDir>/samples" and fetches each preset speaker's "<speaker>.json" that is absent,
    // in speaker order: one GET on the hub's session, the status checked (else
    // AssetDownloader::Error::invalidResponse for "neutts samples/<speaker>.json"), one atomic write.
    static void ensureSpeakerSamples(const std::filesystem::path& repoDir);
};

}  // namespace sonaric
