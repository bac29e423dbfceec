#pragma once
// What halvane-speech adds to a failed request's reply. The service's replies name only the kind of
// request that failed ("offline-transcription-failed"); the cause is in the service's log. What the
// client can find out itself, it says on a line of its own: what is wrong with the file it sent, or
// that the models are not installed, or else where the service's log is.

#include <filesystem>
#include <string>

namespace halvane::tools {

// What keeps the service from transcribing `file` (a regular file the client opened) that its size
// alone tells: empty, or larger than the service copies. Empty when neither; nothing is read.
std::string transcriptionFileSizeHint(const std::filesystem::path& file);

// What else keeps the service from transcribing `file`: not audio, a rate, channel count or length
// the service does not take. Empty when the client finds nothing wrong with it. Reads the file only
// as far as the audio layer needs to learn its format and length, which for a compressed file is a
// decoding pass that stops past the service's limit: hours of audio, seconds of work, so the caller
// asks what is cheaper first and keeps Ctrl-C able to end the wait.
std::string transcriptionFileAudioHint(const std::filesystem::path& file);

// The hint when nothing the client can see explains a failure: where the service logs its causes.
std::string serviceLogHint();

// The hint for a request that needs the models, where the service says they are not installed.
std::string notInstalledHint();

}  // namespace halvane::tools
