#include "HalvaneSpeech/ModelDownload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

constexpr double recognizerShare = 0.85;
constexpr double diarizerShare = 0.14;
// The offline diarizer's files in the diarizer's repository, as its loader asks for them.
constexpr std::string_view diarizerVariant = "offline";

// After a failed download: of the folders it made (outermost first), every one left empty, with the
// empty folders below it, deepest first. rmdir refuses a folder that holds anything, so files that
// were fetched (kept for the next try's resume) keep their folders; links are never followed.
void removeEmptyFolders(const std::vector<fs::path>& made) noexcept {
    if (made.empty()) return;
    std::error_code error;
    std::vector<fs::path> folders{made.front()};
    for (auto it = fs::recursive_directory_iterator(made.front(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
}

// Makes the directory and each missing parent with permissions 0700; an existing directory is fine.
// Returns the folders it made, outermost first.
std::vector<fs::path> createOwnerOnlyDirectory(const fs::path& directory) {
    std::vector<fs::path> missing;
    for (fs::path step = directory; !step.empty(); step = step.parent_path()) {
        struct stat status {};
        if (::stat(step.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) throw platform::PlatformError::posix(ENOTDIR, step.string());
            break;
        }
        if (errno != ENOENT) throw platform::PlatformError::posix(errno, step.string());
        missing.push_back(step);
        if (step == step.parent_path()) break;
    }
    std::vector<fs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // mkdir honours the umask; the mode is set again so that the folder is exactly owner-only.
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST) {
                const int error = errno;
                removeEmptyFolders(made);
                throw platform::PlatformError::posix(error, it->string());
            }
            continue;
        }
        made.push_back(*it);
        ::chmod(it->c_str(), 0700);
    }
    return made;
}

// Puts the hub back offline however the download ends.
class OnlineWhileDownloading {
public:
    OnlineWhileDownloading() noexcept { sonaric::ModelHub::setOfflineMode(false); }
    ~OnlineWhileDownloading() { sonaric::ModelHub::setOfflineMode(true); }
    OnlineWhileDownloading(const OnlineWhileDownloading&) = delete;
    OnlineWhileDownloading& operator=(const OnlineWhileDownloading&) = delete;
};

// An install asked for again: when the repository's folder is there, its files are checked against
// the hub's listing (size and published identifier) and those that disagree are fetched again, so a
// weight file cut short or overwritten in place heals. The presence tests that follow look at sizes
// at most, and would pass an overwritten file. When the check cannot be made (no hub), the install
// goes on with those tests alone: what they find missing is fetched, or fails, in the steps that
// follow. True when the folder was checked.
bool repairInstalledRepository(sonaric::Repo repo, const fs::path& directory, std::optional<std::string_view> variant,
                               const sonaric::DownloadProgressHandler& progress) {
    std::error_code error;
    if (!fs::is_directory(directory / sonaric::folderName(repo), error)) return false;
    try {
        sonaric::ModelHub::download(repo, directory, variant, {}, sonaric::DownloadConfig::defaultConfig(), progress);
    } catch (...) {
        if (sonaric::RetryPolicy::isCancellation(std::current_exception())) throw;
        sonaric::hubLogger().warning("Could not check " + std::string(sonaric::folderName(repo)) +
                                     " against the hub (" + platform::localizedDescription(std::current_exception()) +
                                     "); going on with the files' sizes");
        return false;
    }
    return true;
}

void downloadModelsBody(const fs::path& directory, const DownloadProgressSender& progress) {
    // The framework reports from its transfer threads, several at a time; the client's proxy takes
    // one message at a time, and the values reach it in the order they were worked out.
    std::mutex sending;
    auto send = [&progress, &sending](double value) {
        if (!progress) return;
        std::lock_guard lock(sending);
        progress(value);
    };
    OnlineWhileDownloading online;
    platform::Task<>::checkCancellation();
    const sonaric::DownloadProgressHandler recognizerProgress = [&send](const sonaric::DownloadProgress& report) {
        send(recognizerDownloadProgress(report.fractionCompleted));
    };
    const bool repaired =
        repairInstalledRepository(sonaric::Repo::parakeetZarin, directory, std::nullopt, recognizerProgress);
    sonaric::AsrModels::download(recognizerFolder(directory), false, sonaric::AsrModelVersion::zarin,
                                 sonaric::ParakeetEncoderPrecision::int8, recognizerProgress);
    // A repaired install finds its files present and reports no more of the phase.
    if (repaired) send(recognizerDownloadProgress(1.0));
    platform::Task<>::checkCancellation();
    const sonaric::DownloadProgressHandler diarizerProgress = [&send](const sonaric::DownloadProgress& report) {
        send(diarizerDownloadProgress(report.fractionCompleted));
    };
    repairInstalledRepository(sonaric::Repo::diarizer, directory, diarizerVariant, diarizerProgress);
    // A diarizer bundle that lost a file gets it back here (the recogniser's download does the same
    // for its own); the files on disk are not fetched again.
    sonaric::ModelHub::fetchMissingBundleFiles(sonaric::Repo::diarizer, directory, diarizerVariant, {},
                                               sonaric::DownloadConfig::defaultConfig(), diarizerProgress);
    // Loading (not only fetching) proves the diarizer's models usable; the loaded set is not kept.
    sonaric::OfflineDiarizerModels::load(directory, std::nullopt, diarizerProgress);
    platform::Task<>::checkCancellation();
    writeInstallMarker(directory);
    send(1.0);
}

// The marker is there with exactly its content. Anything larger, unreadable or not a regular file
// answers false, and is then replaced.
bool markerHolds(const fs::path& marker) noexcept {
    try {
        return platform::FileIO::readRegularFile(marker, installMarkerContent.size()) == installMarkerContent;
    } catch (...) {
        return false;
    }
}

}  // namespace

double recognizerDownloadProgress(double fraction) noexcept {
    if (!(fraction >= 0)) return 0;
    return std::min(recognizerShare * fraction, recognizerShare);
}

double diarizerDownloadProgress(double fraction) noexcept {
    if (!(fraction >= 0)) return recognizerShare;
    return recognizerShare + diarizerShare * std::min(fraction, 1.0);
}

void writeInstallMarker(const fs::path& directory) {
    if (!modelsReady(directory))
        throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa),
                                      platform::CocoaErrorCode::fileReadNoSuchFile);
    const fs::path marker = directory / installMarkerName;
    // A complete install in a folder that cannot be written (a read-only volume) is asked for again
    // and must stay a success: a marker that already says what would be written is left alone.
    if (markerHolds(marker)) return;
    platform::FileIO::writeFile(marker, installMarkerContent);
}

void downloadModels(const fs::path& directory, const DownloadProgressSender& progress) {
    const std::vector<fs::path> made = createOwnerOnlyDirectory(directory);
    try {
        downloadModelsBody(directory, progress);
    } catch (...) {
        // A first install that failed (the hub down, say) leaves no empty models folder behind.
        removeEmptyFolders(made);
        throw;
    }
}

void downloadModels(const DownloadProgressSender& progress) {
    downloadModels(modelsDirectory(), progress);
}

void removeModels(const fs::path& directory) {
    // Only the models directory itself goes: a symbolic link standing in its place is removed as a
    // link, and nothing it points to is touched.
    platform::FileManager::removeItem(directory);
}

void removeModels() {
    removeModels(modelsDirectory());
}

}  // namespace halvane::speech
