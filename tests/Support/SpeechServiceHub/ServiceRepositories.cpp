/*
 * Builds the recogniser and diarizer repositories once, in separate subfolders of the staging
 * folder. publish then adds both repositories to a hub.
 */
#include "tests/Support/SpeechServiceHub/ServiceRepositories.hpp"

#include <string>

#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace halvane::speech::testing {
namespace {

fakehub::HubRepository publishRecognizer(const std::filesystem::path& folder) {
    // Writes the tiny release for the zarin model version and publishes it under the catalogue's
    // parakeetZarin path and revision.
    asrtest::writeTinyRelease(folder, sonaric::AsrModelVersion::zarin);
    return asrtest::publishFolder(folder, std::string(sonaric::remotePath(sonaric::Repo::parakeetZarin)),
                                  std::string(sonaric::revision(sonaric::Repo::parakeetZarin)));
}

}  // namespace

ServiceRepositories::ServiceRepositories(const std::filesystem::path& staging)
    : recognizer(publishRecognizer(staging / "recognizer")),
      diarizer(tinydiarizer::hubRepository(staging / "diarizer")) {}

void ServiceRepositories::publish(fakehub::FakeHub& hub) const {
    hub.addRepository(recognizer);
    hub.addRepository(diarizer);
}

}  // namespace halvane::speech::testing
