#pragma once
// The loaded model set of Chatterbox Tindel, for one output capacity, from one hub repository
// ("Kestrow/chatterbox-tindel-coreml", folder "chatterbox-tindel" under the synthesis models root):
// the prefill, stateful decode, flow and vocoder models of the capacity, the byte-level tokenizer,
// the text and speech tables and the built-in voice.
//
// Found, downloaded, loaded and repaired by the same procedure as the multilingual set
// (ChatterboxModelSet). Read-only once returned; copies share the models, the tokenizer, the tables
// and the voice.

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Hub/Catalogue/ChatterboxTindelOutputCapacity.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelTokenizer.hpp"

namespace sonaric {

struct ChatterboxTindelModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> flow;
    std::shared_ptr<coreml::MLModel> vocoder;
    ChatterboxTindelOutputCapacity capacity = ChatterboxTindelOutputCapacity::standard;
    std::shared_ptr<const ChatterboxTindelTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Tindel> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    struct AuxiliaryAssets {
        std::shared_ptr<const ChatterboxTindelTokenizer> tokenizer;
        std::shared_ptr<const ChatterboxTables::Tindel> tables;
        std::shared_ptr<const ChatterboxTables::Voice> voice;
    };

    // `directory` is the models root (defaultTtsModelsDirectory() when absent). When one of the
    // capacity's four bundles or the five auxiliary files is missing (plain existence) the hub
    // downloads the repository with the variant "extended" for the extended capacity (the caller's
    // handler gets its progress), then the missing auxiliary files are fetched. The four models load
    // with CPU and GPU compute units; their errors pass through. Damaged auxiliary files are deleted,
    // fetched and loaded once more, except in offline mode or after a cancellation.
    static ChatterboxTindelModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                                  ChatterboxTindelOutputCapacity capacity,
                                                  const DownloadProgressHandler& progressHandler = nullptr);

    // Fetches the auxiliary files absent from `repoDir`, in list order ("chatterbox-tindel <path>"
    // in log lines and errors).
    static void ensureAuxFiles(const std::filesystem::path& repoDir);

    // The tokenizer, the tables ("text_emb", then "speech_emb") and the voice of a repository folder,
    // after the table and voice checks and the tokenizer's id check against the text table's rows.
    static AuxiliaryAssets loadAuxAssets(const std::filesystem::path& repoDir);
};

}  // namespace sonaric
