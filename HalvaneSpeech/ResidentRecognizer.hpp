#pragma once
// The resident recogniser of the service: how it is loaded from the installed models and released.

#include <filesystem>
#include <memory>

#include "HalvaneSpeech/OfflineSpeechResidentResource.hpp"

namespace sonaric {
class AsrManager;
class ASRConfig;
}  // namespace sonaric

namespace halvane::speech {

using ResidentRecognizer = OfflineSpeechResidentResource<sonaric::AsrManager>;

// The recogniser settings of the service: one chunk at a time, streaming from 30 s on.
sonaric::ASRConfig recognizerConfig();

// A ready recogniser from the models installed in `modelsDirectory`. Throws
// OfflineSpeechError::unavailable when the marker or a file is missing (nothing is downloaded),
// the loader's error, or CancellationError (nothing stays loaded).
std::shared_ptr<sonaric::AsrManager> loadRecognizer(const std::filesystem::path& modelsDirectory);
void cleanupRecognizer(const std::shared_ptr<sonaric::AsrManager>& manager) noexcept;

// The holder the service uses: loading from the process's models directory.
std::shared_ptr<ResidentRecognizer> makeResidentRecognizer();

}  // namespace halvane::speech
