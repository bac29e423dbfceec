#pragma once
// Shared set-up of synthesis tests that talk to a hub: the repository tests' fixture (one fake hub
// per test program that the registry points at, offline mode off, no overrides, retry waits
// recorded instead of slept, the log captured, a private scratch folder) with HOME pointed into
// the scratch folder, so that default cache locations stay private to the test.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"

namespace ttshub {

namespace fs = std::filesystem;

class TtsHubTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        fs::create_directories(directory / "home");
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", (directory / "home").c_str(), 1);
    }

    void TearDown() override {
        sonaric::ModelRegistry::setRepoOverrides({});
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        RepositoryTest::TearDown();
    }

    // The base's log helpers with the category first.
    bool loggedIn(const std::string& category, const std::string& message) const { return logged(message, category); }
    bool loggedContainingIn(const std::string& category, const std::string& part) const {
        return loggedContaining(part, category);
    }

    // Paths of the file requests (the resolve route) so far, in order.
    std::vector<std::string> filePaths() const {
        std::vector<std::string> result;
        for (const auto& r : fileRequests()) result.push_back(r.path);
        return result;
    }

    std::optional<std::string> savedHome;
};

}  // namespace ttshub
