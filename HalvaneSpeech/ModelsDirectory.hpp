#pragma once
// The service's own models directory, its layout and install marker, and the test of whether the
// models the service needs are all there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::speech {

inline constexpr std::string_view installMarkerName = "installed-v1";
inline constexpr std::string_view installMarkerContent = "v1-zarin-community1";

// Application Support + "HalvaneSpeech/Models", worked out on first use and kept. Throws when there
// is no usable Application Support directory (no absolute home).
const std::filesystem::path& modelsDirectory();

std::filesystem::path recognizerFolder(const std::filesystem::path& modelsDirectory);
std::filesystem::path diarizerFolder(const std::filesystem::path& modelsDirectory);

// The offline diarizer's files in the diarizer's repository, as its loader asks for them.
inline constexpr std::string_view diarizerVariant = "offline";

// Every recogniser and offline-diarizer file exists below `modelsDirectory`, each compiled bundle
// with every file that loading it reads (not only its folder), and each repository folder passes
// the loaders' own test (sonaric::ModelHub::missingForLoad: its revision marker names the pinned
// revision), so that a load would find the models. Never throws.
bool modelsReady(const std::filesystem::path& modelsDirectory) noexcept;

// Why modelsReady is false, naming the file or folder at fault: a repository folder missing, its
// revision marker missing, not text or naming another revision than the one the service loads, the
// names a folder lacks, or the bundles whose files are not all there. None when the models are ready.
// Throws ModelPathError for an unsafe name.
std::optional<std::string> whyModelsNotReady(const std::filesystem::path& modelsDirectory);

// The marker exists and the models are ready (the marker is tested first): what status reports, and
// what a transcription asks before it loads anything, so that the two never disagree. False, never
// an error, when the models directory cannot be worked out.
bool installed() noexcept;
bool installed(const std::filesystem::path& modelsDirectory) noexcept;

}  // namespace halvane::speech
