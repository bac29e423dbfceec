#pragma once
// The service's own models directory, its layout and install marker, and the test of whether the
// models the service needs are all there.

#include <filesystem>
#include <string_view>

namespace halvane::speech {

inline constexpr std::string_view installMarkerName = "installed-v1";
inline constexpr std::string_view installMarkerContent = "v1-zarin-community1";

// Application Support + "HalvaneSpeech/Models", worked out on first use and kept. Throws when there
// is no usable Application Support directory (no absolute home).
const std::filesystem::path& modelsDirectory();

std::filesystem::path recognizerFolder(const std::filesystem::path& modelsDirectory);
std::filesystem::path diarizerFolder(const std::filesystem::path& modelsDirectory);

// Every recogniser and offline-diarizer file exists below `modelsDirectory`, each compiled bundle
// with every file that loading it reads (not only its folder). Never throws.
bool modelsReady(const std::filesystem::path& modelsDirectory) noexcept;

// The marker and every file exist (the marker is tested first). False, never an error, when the
// models directory cannot be worked out.
bool installed() noexcept;
bool installed(const std::filesystem::path& modelsDirectory) noexcept;

}  // namespace halvane::speech
