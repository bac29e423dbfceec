#pragma once
// Installing and removing the service's models. The download is the only time the service reaches
// the network: it lifts the hub's offline mode for itself and puts it back on every way out.

#include <filesystem>
#include <functional>

namespace halvane::speech {

// One progress scale for both downloads: the recogniser's files fill 0 to 0.85, the diarizer's
// 0.85 to 0.99, and 1.0 is sent only once the install marker exists. A fraction that is negative
// or not a number counts as the start of its phase; one above 1 as its end.
double recognizerDownloadProgress(double fraction) noexcept;
double diarizerDownloadProgress(double fraction) noexcept;

// Writes the install marker into `directory` in one atomic write, replacing an existing one that
// differs; a marker that already holds its content is not written again.
// Throws PlatformError (Cocoa "no such file", 260) without writing when the models are not ready,
// "The install marker <marker> is not written: " + whyModelsNotReady's reason,
// PlatformError 516 "<marker> is a folder, not a file: remove it and install again" (a symbolic
// link, a FIFO, ...) for anything but a regular file at the marker's name, or the write's error.
void writeInstallMarker(const std::filesystem::path& directory);

using DownloadProgressSender = std::function<void(double)>;

// Fetches what is missing of the recogniser and diarizer repositories into `directory` (made with
// its missing parents, owner-only), loads the diarizer to prove its models usable, and writes the
// marker. A repository folder already there is checked against the hub's listing first, and its
// files that disagree (cut short, overwritten) are fetched again; one that cannot be replaced (no
// space, the hub's copy disagreeing with its listing, the transfers failing) fails the download,
// naming the file and why, as does a lock path that is not a file. Only a hub that cannot be reached
// at all lets the download go on with the offline tests of the files, and the service's log then
// says that their content was not checked. Two downloads into one directory
// (two service processes) take turns on each repository. A download that fails leaves none of the
// folders it made behind empty. Throws the directory's, the hub's, a load's or the marker's error,
// or CancellationError. A failure of the fetch (the hub not reached, an address that is no URL, an
// answer that is not a hub's, a transfer or a repair that failed) has its text followed by
// " (the model hub asked: <its address>)", since the framework's texts name the public hub whichever
// hub was asked, or no hub at all; an HTML page in it is named by its first line, not pasted whole.
void downloadModels(const std::filesystem::path& directory, const DownloadProgressSender& progress);
void downloadModels(const DownloadProgressSender& progress);

// Deletes `directory` with everything in it; a missing directory is success. A symbolic link in its
// place is removed itself, never followed.
void removeModels(const std::filesystem::path& directory);
void removeModels();

}  // namespace halvane::speech
