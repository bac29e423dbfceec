#include "HalvaneSpeech/ModelsDirectory.hpp"

#include <system_error>

#include "Platform/Foundation/Directories.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

const fs::path& modelsDirectory() {
    // A throwing initialiser leaves the static uninitialised, so a later call tries again.
    static const fs::path directory = platform::Directories::applicationSupportDirectory() / "HalvaneSpeech" / "Models";
    return directory;
}

fs::path recognizerFolder(const fs::path& modelsDirectory) {
    return modelsDirectory / sonaric::folderName(sonaric::Repo::parakeetZarin);
}

fs::path diarizerFolder(const fs::path& modelsDirectory) {
    return modelsDirectory / sonaric::folderName(sonaric::Repo::diarizer);
}

bool modelsReady(const fs::path& modelsDirectory) noexcept {
    try {
        // The loaders' own test first: a repository folder whose revision marker is gone or names
        // another revision holds nothing a load takes, whatever files lie in it.
        if (!sonaric::ModelHub::missingForLoad(sonaric::Repo::parakeetZarin, {}, modelsDirectory).empty() ||
            !sonaric::ModelHub::missingForLoad(sonaric::Repo::diarizer, {}, modelsDirectory, diarizerVariant).empty())
            return false;
        if (!sonaric::AsrModels::modelsExist(recognizerFolder(modelsDirectory), sonaric::AsrModelVersion::zarin,
                                             sonaric::ParakeetEncoderPrecision::int8))
            return false;
        // Every bundle with the files loading it reads, as for the recogniser: a diarizer that lost
        // a weight file would fail every diarized transcription while the service said installed.
        return sonaric::ModelHub::missingInstalledFiles(sonaric::ModelNames::OfflineDiarizer::requiredModels(),
                                                        diarizerFolder(modelsDirectory))
            .empty();
    } catch (...) {
        return false;
    }
}

bool installed(const fs::path& modelsDirectory) noexcept {
    std::error_code error;
    if (!fs::exists(modelsDirectory / installMarkerName, error)) return false;
    return modelsReady(modelsDirectory);
}

bool installed() noexcept {
    try {
        return installed(modelsDirectory());
    } catch (...) {
        return false;
    }
}

}  // namespace halvane::speech
