#pragma once
// The small CTC acoustic model of the keyword spotter: a mel-spectrogram model and an audio encoder
// with a CTC head, with the vocabulary that names the head's columns. Downloaded through the hub and
// loaded either through the hub (with its recovery) or straight from a folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants = {CtcModelVariant::ctc110m,
                                                                       CtcModelVariant::ctc06b};
std::string_view rawValue(CtcModelVariant variant) noexcept;
std::optional<CtcModelVariant> ctcModelVariant(std::string_view rawValue) noexcept;
std::string_view displayName(CtcModelVariant variant) noexcept;
Repo repo(CtcModelVariant variant) noexcept;

struct CtcModels {
    std::shared_ptr<coreml::MLModel> melSpectrogram;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration;
    std::unordered_map<std::int64_t, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // cpuAndNeuralEngine, low-precision accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    // <Application Support>/Sonaric/Models/<folder name>; throws when there is no such directory.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Both bundles and "vocab.json" exist (as any kind of entry).
    static bool modelsExist(const std::filesystem::path& directory);

    // The folder must be the repository's folder (its folder name) inside a models root; the hub
    // works on that root. Returns the folder.
    static std::filesystem::path download(std::optional<std::filesystem::path> directory = std::nullopt,
                                          CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
    static CtcModels downloadAndLoad(std::optional<std::filesystem::path> directory = std::nullopt,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Through the hub with its recovery; downloads what is missing.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Straight from the folder, whatever its name, compiling a bundle whose direct load fails. Never
    // downloads.
    static CtcModels loadDirect(const std::filesystem::path& directory,
                                CtcModelVariant variant = CtcModelVariant::ctc110m);
    // "vocab.json": decimal (optionally signed) keys to texts; other keys are skipped and a document
    // that is not an object of strings gives an empty vocabulary.
    static std::unordered_map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);
    // The largest vocab.json read: a few thousand pieces take well under a megabyte.
    static constexpr std::size_t maximumVocabularyBytes = std::size_t{64} << 20;
};

}  // namespace sonaric
