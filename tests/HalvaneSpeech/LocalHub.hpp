#pragma once
// The service's repositories on a local hub (ServiceRepositories), and the two fixtures built on
// them: a suite with a hub of its own, and a recogniser on one installation shared by the whole
// program.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "HalvaneSpeech/ModelDownload.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"
#include "tests/Support/SpeechServiceHub/ServiceRepositories.hpp"

namespace halvane::speech::testing {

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

// A suite whose tests install from one local hub made for the suite (the repositories are written
// once); every test starts with the hub serving both repositories and nothing recorded.
class LocalHubSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sonaric::AppLogger::setMirrorsToConsole(false);
        hub = new fakehub::FakeHub();
        staging = new sonaric::testing::TemporaryDirectory();
        repositories = new ServiceRepositories(staging->path());
    }
    static void TearDownTestSuite() {
        delete repositories;
        delete staging;
        delete hub;
        repositories = nullptr;
        staging = nullptr;
        hub = nullptr;
    }
    void SetUp() override {
        hub->reset();
        repositories->publish(*hub);
    }

    static inline fakehub::FakeHub* hub = nullptr;
    static inline sonaric::testing::TemporaryDirectory* staging = nullptr;
    static inline ServiceRepositories* repositories = nullptr;
};

// A resident recogniser on the shared installation, counting its loads, with the hub offline as in
// the service.
class SharedInstallationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sonaric::AppLogger::setMirrorsToConsole(false);
        sharedInstallation();
    }
    void SetUp() override {
        wasOffline = sonaric::ModelHub::offlineMode();
        sonaric::ModelHub::setOfflineMode(true);
        model = std::make_shared<ResidentRecognizer>(
            [this] {
                ++loads;
                return loadRecognizer(models());
            },
            cleanupRecognizer);
    }
    void TearDown() override {
        model->unload();
        sonaric::ModelHub::setOfflineMode(wasOffline);
    }

    static const std::filesystem::path& models() { return sharedInstallation(); }

    std::shared_ptr<ResidentRecognizer> model;
    std::atomic<int> loads = 0;
    bool wasOffline = false;
};

}  // namespace halvane::speech::testing
