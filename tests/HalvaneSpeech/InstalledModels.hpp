#pragma once
// A models directory as the service's own download leaves it: the recogniser's tiny release with its
// revision marker, placeholder diarizer files (only their existence is tested before a
// transcription), and the install marker.

#include <filesystem>
#include <fstream>
#include <string>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

namespace halvane::speech::testing {

inline void installPlaceholderModels(const std::filesystem::path& models, bool marker = true) {
    const auto recognizer = recognizerFolder(models);
    asrtest::writeTinyRelease(recognizer, sonaric::AsrModelVersion::zarin);
    std::ofstream(recognizer / sonaric::ModelHub::revisionMarkerName)
        << sonaric::revision(sonaric::Repo::parakeetZarin) << "\n";
    const auto diarizer = diarizerFolder(models);
    std::filesystem::create_directories(diarizer);
    for (const auto& name : sonaric::ModelNames::OfflineDiarizer::requiredModels()) {
        if (name.ends_with(".mlmodelc"))
            std::filesystem::create_directories(diarizer / name);
        else
            std::ofstream(diarizer / name) << "{}";
    }
    if (marker) std::ofstream(models / installMarkerName) << installMarkerContent;
}

}  // namespace halvane::speech::testing
