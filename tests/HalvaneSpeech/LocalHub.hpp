#pragma once
// The repositories the service installs, as a local hub serves them: the recogniser's tiny release
// and the tiny offline-diarizer bundle set, each at the catalogue's pinned revision.

#include <filesystem>
#include <string>

#include "HalvaneSpeech/ModelDownload.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace halvane::speech::testing {

struct ServiceRepositories {
    fakehub::HubRepository recognizer;
    fakehub::HubRepository diarizer;

    // Written once through `staging`.
    explicit ServiceRepositories(const std::filesystem::path& staging)
        : recognizer(publishRecognizer(staging / "recognizer")),
          diarizer(tinydiarizer::hubRepository(staging / "diarizer")) {}

    void publish(fakehub::FakeHub& hub) const {
        hub.addRepository(recognizer);
        hub.addRepository(diarizer);
    }

private:
    static fakehub::HubRepository publishRecognizer(const std::filesystem::path& folder) {
        asrtest::writeTinyRelease(folder, sonaric::AsrModelVersion::zarin);
        return asrtest::publishFolder(folder, std::string(sonaric::remotePath(sonaric::Repo::parakeetZarin)),
                                      std::string(sonaric::revision(sonaric::Repo::parakeetZarin)));
    }
};

// Installs the service's models into `models` by the service's own download from a local hub that
// lives only for the call, and leaves the registry as it was found (the public hub's default).
inline void installFromLocalHub(const std::filesystem::path& models, const std::filesystem::path& staging) {
    fakehub::FakeHub hub;
    ServiceRepositories(staging).publish(hub);
    sonaric::ModelRegistry::setBaseURL(hub.baseURL());
    try {
        downloadModels(models, nullptr);
    } catch (...) {
        sonaric::ModelRegistry::resetBaseURL();
        throw;
    }
    sonaric::ModelRegistry::resetBaseURL();
}

// One installation for the whole test program, made on first use and never changed by the tests.
inline const std::filesystem::path& sharedInstallation() {
    static const std::filesystem::path models = [] {
        static sonaric::testing::TemporaryDirectory directory;
        installFromLocalHub(directory.path() / "Models", directory.path() / "staging");
        return directory.path() / "Models";
    }();
    return models;
}

}  // namespace halvane::speech::testing
