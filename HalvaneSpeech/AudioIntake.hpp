#pragma once
// The only way client audio enters the service. The client's file is never decoded in place: each
// job copies it byte for byte, by positioned reads (the client's offset never moves), into a file
// of its own in a private directory, checks that the source did not change during the copy, and
// then opens only the copy as audio.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/Foundation/LockedTemporary.hpp"

namespace halvane::speech {

namespace IntakeLimits {
inline constexpr std::int64_t minimumBytes = 1;
inline constexpr std::int64_t maximumBytes = 536870912;
inline constexpr std::size_t copyBufferBytes = 65536;
inline constexpr double minimumSampleRate = 8000;
inline constexpr double maximumSampleRate = 192000;
inline constexpr std::uint32_t maximumChannels = 8;
inline constexpr double maximumDuration = 14400;
}  // namespace IntakeLimits

// Copies the regular file open read-only behind `sourceDescriptor` (not closed here) into
// `destination`, created exclusively with mode 0600. Throws OfflineSpeechError::invalidAudio for a
// source that is not a read-only regular file of 1 to 512 MiB, that cannot be read to its end or
// that changed size or modification time during the copy; OfflineSpeechError::failed when the
// destination cannot be created or written; CancellationError when the current task is cancelled.
// A failed copy may leave a partial destination; the job removes it with its directory.
void copyClientAudio(int sourceDescriptor, const std::filesystem::path& destination);

namespace detail {
// The copy with an observer called after each block is written (with the bytes copied so far), so
// that tests can change the source at a known point of the copy.
void copyClientAudio(int sourceDescriptor, const std::filesystem::path& destination,
                     const std::function<void(std::int64_t)>& afterBlock);
}  // namespace detail

// The duration in seconds of the copy, from its format and length alone (nothing is decoded).
// Throws the audio layer's error when the file is not audio, OfflineSpeechError::invalidAudio for a
// rate outside 8,000 to 192,000 Hz or a channel count outside 1 to 8, OfflineSpeechError::limit for
// more than 4 hours.
double audioDuration(const std::filesystem::path& copy);

// A job's private temporary directory ("<prefix><UUID>", mode 0700, made without intermediate
// directories), removed with everything in it when the object goes; a failed removal is ignored.
//
// A service killed in the middle of a job (a crash, the out-of-memory killer) cannot remove its
// folder, and a recording's copy may be most of a gigabyte; so every job first sweeps the folders
// that no live job owns (platform::LockedTemporary: a lock on the folder itself, held from just after
// the folder is made until it is removed, ends with the process however the process ends). Two
// services of one user may share the temporary folder; a lock held by either keeps the folder.
class JobDirectory {
public:
    static constexpr std::string_view transcriptionPrefix = "Speech-";
    static constexpr std::string_view dictationPrefix = "LiveSpeech-";
    static constexpr std::string_view audioCopyName = "audio.caf";

    // Sweeps abandoned job folders, then makes and locks this job's. Throws
    // OfflineSpeechError::failed when the directory cannot be made.
    explicit JobDirectory(std::string_view prefix);
    // The same, calling `afterMaking` with each folder made and opened, before its lock is taken
    // (so that tests can run a sweep in that gap).
    JobDirectory(std::string_view prefix, const std::function<void(const std::filesystem::path&)>& afterMaking);
    ~JobDirectory();
    JobDirectory(const JobDirectory&) = delete;
    JobDirectory& operator=(const JobDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return folder_->path(); }
    // "audio.caf" inside the directory: where the copy goes.
    std::filesystem::path audioCopy() const { return path() / audioCopyName; }

private:
    std::optional<platform::LockedTemporary> folder_;  // locked while the job lives
};

// Removes from the temporary directory every job folder that no live job owns. Only what a job
// makes is touched: a directory (never a link, which is not followed) of this user, named with a
// job prefix and an identifier in its exact form, with mode 0700, holding nothing but "audio.caf";
// and only while its lock can be taken. Never throws; what cannot be removed stays.
void sweepAbandonedJobDirectories() noexcept;

}  // namespace halvane::speech
