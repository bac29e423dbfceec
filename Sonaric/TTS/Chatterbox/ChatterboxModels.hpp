#pragma once
// Everything the multilingual Chatterbox synthesizer needs at run time, from one hub repository
// ("Kestrow/chatterbox-multilingual-coreml", folder "chatterbox-multilingual" under the synthesis
// models root): the prefill, stateful decode, flow and vocoder models, the tokenizer, the four
// embedding tables and the default voice.
//
// Set once by downloadAndLoad and read-only afterwards; copies share the models, the tokenizer, the
// tables and the voice (the tables alone are tens of MB, so they are never copied).

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTokenizer.hpp"

namespace sonaric {

struct ChatterboxModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> flow;
    std::shared_ptr<coreml::MLModel> vocoder;
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    struct AuxiliaryAssets {
        std::shared_ptr<const ChatterboxTokenizer> tokenizer;
        std::shared_ptr<const ChatterboxTables> tables;
        std::shared_ptr<const ChatterboxTables::Voice> voice;
    };

    // `directory` is the models root (defaultTtsModelsDirectory() when absent). When a model bundle
    // or an auxiliary file is missing (plain existence) the hub downloads the repository's bundles
    // (the caller's handler gets its progress) and the missing auxiliary files are fetched. The four
    // models load with CPU and GPU compute units, in order; their errors pass through. Damaged
    // auxiliary files are deleted, fetched and loaded once more, except in offline mode or after a
    // cancellation. Throws the hub's, the file system's, CoreML's and the readers' errors.
    static ChatterboxModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                            const DownloadProgressHandler& progressHandler = nullptr);

    // The tokenizer, the tables and the voice of a repository folder, after the tables-and-voice
    // checks and the tokenizer's id check against the text table's rows.
    static AuxiliaryAssets loadAuxiliaryAssets(const std::filesystem::path& repoDir);

    // Fetches the tables, voice and tokenizer files that are absent, in this order ("chatterbox
    // <file>" in log lines and errors).
    static void fetchMissingAuxiliaryFiles(const std::filesystem::path& repoDir);
};

}  // namespace sonaric
