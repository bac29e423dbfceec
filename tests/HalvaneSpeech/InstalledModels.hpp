#pragma once
// A models directory as the service's own download leaves it, written directly: the recogniser's
// tiny release and the tiny offline-diarizer bundle set, each with its revision marker, and the
// install marker.

#include <filesystem>
#include <fstream>
#include <string>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace halvane::speech::testing {

inline void installTinyModels(const std::filesystem::path& models, bool marker = true) {
    const auto recognizer = recognizerFolder(models);
    asrtest::writeTinyRelease(recognizer, sonaric::AsrModelVersion::zarin);
    std::ofstream(recognizer / sonaric::ModelHub::revisionMarkerName)
        << sonaric::revision(sonaric::Repo::parakeetZarin) << "\n";
    tinydiarizer::writeBundleSet(diarizerFolder(models));
    std::ofstream(diarizerFolder(models) / sonaric::ModelHub::revisionMarkerName)
        << sonaric::revision(sonaric::Repo::diarizer) << "\n";
    if (marker) std::ofstream(models / installMarkerName) << installMarkerContent;
}

}  // namespace halvane::speech::testing
