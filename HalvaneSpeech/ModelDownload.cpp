#include "HalvaneSpeech/ModelDownload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

namespace {

constexpr double recognizerShare = 0.85;
constexpr double diarizerShare = 0.14;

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

// The service's own log lines about its models (the request log says why a request failed).
const sonaric::AppLogger& modelsLog() {
    static const sonaric::AppLogger* logger = new sonaric::AppLogger(std::string(serviceLogSubsystem), "Models");
    return *logger;
}

// No answer at all: the listing failed in the transport (no connection, no name, no reply), so no
// file was judged and nothing on disk was touched.
bool neverReached(const sonaric::ModelHub::DownloadReach& reach, const std::exception_ptr& error) {
    if (reach.listed) return false;
    const auto platformError = platform::asPlatformError(error);
    return platformError && platformError->domain() == platform::ErrorDomain::url;
}

bool outOfSpace(const std::exception_ptr& error) {
    return platform::chainContains(error, platform::ErrorDomain::posix, ENOSPC) ||
           platform::chainContains(error, platform::ErrorDomain::posix, EDQUOT) ||
           platform::chainContains(error, platform::ErrorDomain::cocoa, platform::CocoaErrorCode::fileWriteOutOfSpace);
}

bool hubCopyDisagrees(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sonaric::DownloadError& failure) {
        return failure.errorCase() == sonaric::DownloadError::Case::invalidArtifact;
    } catch (...) {
        return false;
    }
}

// The HTML page behind `error`, anywhere in its chain: the answer of a web server that is no hub, or
// a hub's error page, where the hub answers with JSON.
const sonaric::DownloadError* htmlPage(const std::exception_ptr& error, std::optional<sonaric::DownloadError>& held) {
    std::exception_ptr current = error;
    // A chain is a few errors deep; the bound only guards against a pathological one.
    for (int depth = 0; current && depth < 64; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const sonaric::DownloadError& failure) {
            if (failure.errorCase() == sonaric::DownloadError::Case::htmlErrorResponse) {
                held.emplace(failure);
                return &*held;
            }
            current = failure.underlying();
        } catch (const platform::PlatformError& failure) {
            current = failure.underlying();
        } catch (...) {
            return nullptr;
        }
    }
    return nullptr;
}

// The framework's text for an HTML page carries its first hundred characters, markup and line breaks
// included, which say nothing a person acts on: the page's first line, bounded, stands for it.
std::string summarisingThePage(std::string text, const std::exception_ptr& failure) {
    constexpr std::size_t firstLineCharacters = 60;
    std::optional<sonaric::DownloadError> held;
    const sonaric::DownloadError* page = htmlPage(failure, held);
    if (page == nullptr) return text;
    const std::string description = page->errorDescription();
    const std::string& snippet = page->snippet();
    const auto at = text.find(description);
    if (at == std::string::npos || !description.ends_with(snippet)) return text;
    const std::string_view firstLine = std::string_view(snippet).substr(0, snippet.find_first_of("\r\n"));
    const std::string_view bounded = platform::Unicode::prefix(firstLine, firstLineCharacters);
    const std::string summary = snippet.empty() ? std::string("a page that is not text")
                                                : "a page beginning \"" + std::string(bounded) +
                                                      (bounded.size() < firstLine.size() ? "\u2026" : "") + "\"";
    text.replace(at, description.size(), description.substr(0, description.size() - snippet.size()) + summary);
    return text;
}

// A failure of the steps that reach for the hub, with the hub that was asked beside its text: the
// framework's texts name the public hub whichever hub answered, and the transport's ("Could not
// connect to the server.", "unsupported URL") none. A platform error keeps its domain and code.
platform::PlatformError namingTheHubAsked(const std::exception_ptr& failure) {
    std::string text = summarisingThePage(platform::localizedDescription(failure), failure) +
                       " (the model hub asked: " + sonaric::ModelRegistry::describedBaseURL() + ")";
    if (const auto platformError = platform::asPlatformError(failure))
        return platform::PlatformError(platformError->domain(), platformError->code(), std::move(text), failure,
                                       platformError->filePath());
    return platform::PlatformError(std::string(platform::ErrorDomain::url), platform::URLErrorCode::badServerResponse,
                                   std::move(text), failure);
}

// Why a file that disagrees with the listing could not be replaced, in a person's words, with the
// error's own text where it says more.
std::string whyNotReplaced(const std::exception_ptr& error) {
    const std::string description = platform::localizedDescription(error);
    if (outOfSpace(error)) return "no space is left on the disk for its copy (" + description + ")";
    if (hubCopyDisagrees(error)) return "the hub's copy disagrees with the hub's own listing (" + description + ")";
    const auto platformError = platform::asPlatformError(error);
    if (platformError && platformError->domain() == platform::ErrorDomain::cocoa) return description;
    return "the transfers of its copy failed (" + description + ")";
}

// An install asked for again: when the repository's folder is there, its files are checked against
// the hub's listing (size and published identifier) and those that disagree are fetched again, so a
// weight file cut short or overwritten in place heals. The presence tests that follow look at sizes
// at most, and would pass an overwritten file: so whatever stops the check once the hub has answered
// (a file that cannot be replaced, a lock path that is not a file, a listing refused) fails the
// install, naming the file and why. Only a hub that cannot be reached at all lets the install go on
// with those tests alone (what they find missing is fetched, or fails, in the steps that follow);
// `unchecked` then gets the folder's name, for the log. True when the folder was checked.
bool repairInstalledRepository(sonaric::Repo repo, const fs::path& directory, std::optional<std::string_view> variant,
                               const sonaric::DownloadProgressHandler& progress, std::vector<std::string>& unchecked) {
    const std::string folder(sonaric::folderName(repo));
    std::error_code error;
    if (!fs::is_directory(directory / folder, error)) return false;
    sonaric::ModelHub::DownloadReach reach;
    try {
        sonaric::ModelHub::download(repo, directory, variant, {}, sonaric::DownloadConfig::defaultConfig(), progress,
                                    reach);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (sonaric::RetryPolicy::isCancellation(failure)) throw;
        if (neverReached(reach, failure)) {
            modelsLog().warning("Could not reach the model hub to check " + folder + " (" +
                                platform::localizedDescription(failure) + ")");
            unchecked.push_back(folder);
            return false;
        }
        // The service's request log writes the error's text as the download's cause.
        if (reach.replacing) {
            const fs::path file = directory / folder / *reach.replacing;
            const std::string message =
                file.string() +
                " disagrees with the hub's listing and could not be replaced: " + whyNotReplaced(failure) +
                "; it stays as it was";
            throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa),
                                          outOfSpace(failure) ? platform::CocoaErrorCode::fileWriteOutOfSpace
                                                              : platform::CocoaErrorCode::fileWriteUnknown,
                                          message, failure, file.string());
        }
        const std::string message = "Could not check " + (directory / folder).string() +
                                    " against the hub: " + platform::localizedDescription(failure);
        throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa),
                                      platform::CocoaErrorCode::fileWriteUnknown, message, failure);
    }
    return true;
}

// What is missing of the two repositories, fetched, and the diarizer loaded to prove its models
// usable; the folders the hub could not be reached to check go into `unchecked`.
void fetchModels(const fs::path& directory, const std::function<void(double)>& send,
                 std::vector<std::string>& unchecked) {
    const sonaric::DownloadProgressHandler recognizerProgress = [&send](const sonaric::DownloadProgress& report) {
        send(recognizerDownloadProgress(report.fractionCompleted));
    };
    const bool repaired =
        repairInstalledRepository(sonaric::Repo::parakeetZarin, directory, std::nullopt, recognizerProgress, unchecked);
    sonaric::AsrModels::download(recognizerFolder(directory), false, sonaric::AsrModelVersion::zarin,
                                 sonaric::ParakeetEncoderPrecision::int8, recognizerProgress);
    // A repaired install finds its files present and reports no more of the phase.
    if (repaired) send(recognizerDownloadProgress(1.0));
    platform::Task<>::checkCancellation();
    const sonaric::DownloadProgressHandler diarizerProgress = [&send](const sonaric::DownloadProgress& report) {
        send(diarizerDownloadProgress(report.fractionCompleted));
    };
    repairInstalledRepository(sonaric::Repo::diarizer, directory, diarizerVariant, diarizerProgress, unchecked);
    // A diarizer bundle that lost a file gets it back here (the recogniser's download does the same
    // for its own); the files on disk are not fetched again.
    sonaric::ModelHub::fetchMissingBundleFiles(sonaric::Repo::diarizer, directory, diarizerVariant, {},
                                               sonaric::DownloadConfig::defaultConfig(), diarizerProgress);
    // Loading (not only fetching) proves the diarizer's models usable; the loaded set is not kept.
    sonaric::OfflineDiarizerModels::load(directory, std::nullopt, diarizerProgress);
}

void downloadModelsBody(const fs::path& directory, const DownloadProgressSender& progress) {
    // The framework reports from its transfer threads, several at a time; the client's proxy takes
    // one message at a time, and the values reach it in the order they were worked out.
    std::mutex sending;
    const std::function<void(double)> send = [&progress, &sending](double value) {
        if (!progress) return;
        std::lock_guard lock(sending);
        progress(value);
    };
    OnlineWhileDownloading online;
    platform::Task<>::checkCancellation();
    std::vector<std::string> unchecked;
    try {
        fetchModels(directory, send, unchecked);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (sonaric::RetryPolicy::isCancellation(failure)) throw;
        throw namingTheHubAsked(failure);
    }
    platform::Task<>::checkCancellation();
    writeInstallMarker(directory);
    if (!unchecked.empty()) {
        std::string folders;
        for (const auto& folder : unchecked) folders += (folders.empty() ? "" : " and ") + folder;
        modelsLog().warning("Installed without checking the content of " + folders +
                            ": the model hub could not be reached, so their files were checked only for presence "
                            "and size, not against the hub's listing");
    }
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
    const fs::path marker = directory / installMarkerName;
    // The service's request log writes this text as the install's cause: it says which file keeps
    // the models from loading, where the code alone said only that some file was not there.
    if (const auto why = whyModelsNotReady(directory))
        throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa),
                                      platform::CocoaErrorCode::fileReadNoSuchFile,
                                      "The install marker " + marker.string() + " is not written: " + *why);
    // A complete install in a folder that cannot be written (a read-only volume) is asked for again
    // and must stay a success: a marker that already says what would be written is left alone.
    if (markerHolds(marker)) return;
    // Nothing but a regular file is ever written over; what stands in the way is named, so that the
    // user can remove it (the write's own refusal would only say that the name is taken).
    if (const auto kind = sonaric::ModelHub::nonFileKind(marker))
        throw sonaric::ModelHub::notAFileInTheWay(marker, *kind, EEXIST);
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
