#include "HalvaneSpeech/ModelDownload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

constexpr double recognizerShare = 0.85;
constexpr double diarizerShare = 0.14;
// The offline diarizer's files in the diarizer's repository, as its loader asks for them.
constexpr std::string_view diarizerVariant = "offline";

// Makes the directory and each missing parent with permissions 0700; an existing directory is fine.
void createOwnerOnlyDirectory(const fs::path& directory) {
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
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // mkdir honours the umask; the mode is set again so that the folder is exactly owner-only.
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST) throw platform::PlatformError::posix(errno, it->string());
            continue;
        }
        ::chmod(it->c_str(), 0700);
    }
}

// Puts the hub back offline however the download ends.
class OnlineWhileDownloading {
public:
    OnlineWhileDownloading() noexcept { sonaric::ModelHub::setOfflineMode(false); }
    ~OnlineWhileDownloading() { sonaric::ModelHub::setOfflineMode(true); }
    OnlineWhileDownloading(const OnlineWhileDownloading&) = delete;
    OnlineWhileDownloading& operator=(const OnlineWhileDownloading&) = delete;
};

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
    platform::FileIO::writeFile(directory / installMarkerName, installMarkerContent);
}

void downloadModels(const fs::path& directory, const DownloadProgressSender& progress) {
    // The framework reports from its transfer threads, several at a time; the client's proxy takes
    // one message at a time, and the values reach it in the order they were worked out.
    std::mutex sending;
    auto send = [&progress, &sending](double value) {
        if (!progress) return;
        std::lock_guard lock(sending);
        progress(value);
    };
    createOwnerOnlyDirectory(directory);
    OnlineWhileDownloading online;
    platform::Task<>::checkCancellation();
    sonaric::AsrModels::download(recognizerFolder(directory), false, sonaric::AsrModelVersion::zarin,
                                 sonaric::ParakeetEncoderPrecision::int8,
                                 [&send](const sonaric::DownloadProgress& report) {
                                     send(recognizerDownloadProgress(report.fractionCompleted));
                                 });
    platform::Task<>::checkCancellation();
    const sonaric::DownloadProgressHandler diarizerProgress = [&send](const sonaric::DownloadProgress& report) {
        send(diarizerDownloadProgress(report.fractionCompleted));
    };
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
