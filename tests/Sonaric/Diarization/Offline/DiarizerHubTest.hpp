#pragma once
// The fixture the diarizers' hub tests share: one local fake hub per suite serving a tiny repository,
// the hub's requests routed to it for each test, a fresh models folder and a capture of the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace tinydiarizer {

// `makeRepository` stages the repository's files below the folder it is given.
template <fakehub::HubRepository (*makeRepository)(const std::filesystem::path&)>
class DiarizerHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sonaric::AppLogger::setMirrorsToConsole(false);
        hub = new fakehub::FakeHub();
        staging = new sonaric::testing::TemporaryDirectory();
        repository = new fakehub::HubRepository(makeRepository(staging->path()));
    }

    void SetUp() override {
        resetHub();
        route = std::make_unique<HubRoute>(*hub);
    }

    void TearDown() override { route.reset(); }

    // Forgets what the hub was asked so far and serves the repository again.
    void resetHub() {
        hub->reset();
        hub->addRepository(*repository);
    }

    bool logged(const std::string& category, const std::string& start) const {
        for (const auto& message : log.messages(category))
            if (message.rfind(start, 0) == 0) return true;
        return false;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    static inline sonaric::testing::TemporaryDirectory* staging = nullptr;
    static inline fakehub::HubRepository* repository = nullptr;
    std::unique_ptr<HubRoute> route;
    sonaric::testing::TemporaryDirectory models;
    testsupport::LogCapture log;
};

}  // namespace tinydiarizer
