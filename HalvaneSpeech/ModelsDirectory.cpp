/*
 * Works out the service's models folder and judges whether the recogniser and the offline diarizer
 * are installed well enough for a load to find them. whyModelsNotReady runs its tests in a fixed
 * order and returns the first reason it finds: the recogniser's repository folder and revision
 * marker, then the diarizer's, then the recogniser's compiled files, then the diarizer's bundles.
 * modelsReady and installed wrap it so that no exception escapes. installed also tests the install
 * marker before anything else, so a directory without the marker is not probed further.
 */
#include "HalvaneSpeech/ModelsDirectory.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "Platform/Foundation/Directories.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

// As a function-local static, the path is initialised once even when first calls race, and every
// later call returns the same reference.
const fs::path& modelsDirectory() {
    // A throwing initialiser leaves the static uninitialised, so a later call tries again.
    static const fs::path directory = platform::Directories::applicationSupportDirectory() / "HalvaneSpeech" / "Models";
    return directory;
}

// Both repository folders sit directly in the models directory under the catalogue's folder name
// for their repository; whyFolderNotLoaded builds the same path for its test.
fs::path recognizerFolder(const fs::path& modelsDirectory) {
    return modelsDirectory / sonaric::folderName(sonaric::Repo::parakeetZarin);
}

fs::path diarizerFolder(const fs::path& modelsDirectory) {
    return modelsDirectory / sonaric::folderName(sonaric::Repo::diarizer);
}

namespace {

// The loaders' own test of a repository folder (sonaric::ModelHub::missingForLoad), its revision
// marker first: a folder whose marker is gone or names another revision holds nothing a load takes,
// whatever files lie in it.
std::optional<std::string> whyFolderNotLoaded(sonaric::Repo repo, std::optional<std::string_view> variant,
                                              const fs::path& modelsDirectory) {
    const fs::path folder = modelsDirectory / sonaric::folderName(repo);
    std::error_code error;
    // With an error_code, a failed query yields false instead of throwing, so an unreadable path
    // is reported like an absent one.
    if (!fs::is_directory(folder, error))
        return folder.string() + (fs::exists(fs::symlink_status(folder, error)) ? " is not a folder" : " is missing");
    // The marker is compared against the revision the registry resolves from the repository's
    // remote path and pinned revision.
    const std::string revision =
        sonaric::ModelRegistry::resolveRevision(sonaric::remotePath(repo), sonaric::revision(repo));
    const std::string marker = (folder / sonaric::ModelHub::revisionMarkerName).string();
    const std::string notTaken = ", so no load takes the files in " + folder.string();
    const auto state = sonaric::ModelHub::revisionMarkerState(folder, revision);
    // The switch runs only for a state the marker test refuses; default covers every refused state
    // other than notUTF8 and differs.
    if (!sonaric::ModelHub::revisionMarkerAllows(state, revision)) {
        switch (state) {
            case sonaric::ModelHub::RevisionMarkerState::notUTF8:
                return marker + " is not text, where it must name revision " + revision + notTaken;
            case sonaric::ModelHub::RevisionMarkerState::differs:
                return marker + " names another revision than " + revision + ", the one the service loads" + notTaken;
            default:
                return marker + " is missing or cannot be read, where it must name revision " + revision + notTaken;
        }
    }
    // The recogniser is tested with no variant and the diarizer with "offline", so each is asked
    // only for the files its loader reads.
    const auto missing = sonaric::ModelHub::missingForLoad(repo, {}, modelsDirectory, variant);
    if (!missing.empty()) return folder.string() + " lacks " + sonaric::ModelHub::renderNameList(missing);
    return std::nullopt;
}

// Every bundle with the files that loading it reads, not only its folder.
std::optional<std::string> whyBundlesIncomplete(const sonaric::ModelNames::FileNameSet& names, const fs::path& folder) {
    // An empty list means every bundle named in `names` has all its files below `folder`.
    const auto incomplete = sonaric::ModelHub::missingInstalledFiles(names, folder);
    if (incomplete.empty()) return std::nullopt;
    return "the files of " + sonaric::ModelHub::renderNameList(incomplete) + " in " + folder.string() +
           " are not all there";
}

}  // namespace

std::optional<std::string> whyModelsNotReady(const fs::path& modelsDirectory) {
    // Folders come before files, so a missing or stale folder is named once instead of as a long
    // list of absent files.
    if (auto why = whyFolderNotLoaded(sonaric::Repo::parakeetZarin, std::nullopt, modelsDirectory)) return why;
    if (auto why = whyFolderNotLoaded(sonaric::Repo::diarizer, diarizerVariant, modelsDirectory)) return why;
    // Only when the recogniser's own test fails are its bundles listed. If every bundle is
    // complete and that test still fails, the general sentence below is the reason given.
    if (!sonaric::AsrModels::modelsExist(recognizerFolder(modelsDirectory), sonaric::AsrModelVersion::zarin,
                                         sonaric::ParakeetEncoderPrecision::int8)) {
        if (auto why = whyBundlesIncomplete(sonaric::ModelNames::requiredModelNames(sonaric::Repo::parakeetZarin),
                                            recognizerFolder(modelsDirectory)))
            return why;
        return "the recogniser's files in " + recognizerFolder(modelsDirectory).string() + " are not all there";
    }
    // A diarizer that lost a weight file would fail every diarized transcription while the service
    // said installed.
    return whyBundlesIncomplete(sonaric::ModelNames::OfflineDiarizer::requiredModels(),
                                diarizerFolder(modelsDirectory));
}

// Any exception from the test, such as ModelPathError for an unsafe name, counts as not ready.
bool modelsReady(const fs::path& modelsDirectory) noexcept {
    try {
        return !whyModelsNotReady(modelsDirectory);
    } catch (...) {
        return false;
    }
}

// The cheap marker test runs before the full probe, and an error while testing it counts as no
// marker.
bool installed(const fs::path& modelsDirectory) noexcept {
    std::error_code error;
    if (!fs::exists(modelsDirectory / installMarkerName, error)) return false;
    return modelsReady(modelsDirectory);
}

// modelsDirectory() throws when there is no usable Application Support directory, and that case
// answers false.
bool installed() noexcept {
    try {
        return installed(modelsDirectory());
    } catch (...) {
        return false;
    }
}

}  // namespace halvane::speech
