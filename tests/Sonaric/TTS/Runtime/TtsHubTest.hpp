/*
 * Gives each synthesis test that talks to a hub the same starting state, with one test-local hub
 * and a private home. A single fake hub is created once for the program and reset before every
 * test. The registry is pointed at that hub with its overrides cleared and offline mode off, and a
 * capture sink collects log records. Each test also gets a scratch directory named after the
 * process and the test, and HOME is moved into it. TearDown reverses these steps, puts back the
 * saved HOME or unsets it, and deletes the directory. Helpers read and write files and filter the
 * captured log messages and the hub's file requests.
 */
#pragma once
// Shared set-up of synthesis tests that talk to a hub: one fake hub per test program that the
// registry points at, offline mode off, no overrides, the log captured, HOME and a scratch folder
// private to the test.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

namespace ttshub {

namespace fs = std::filesystem;

class TtsHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The hub is never deleted: it is a static shared by every suite in the program, so later
        // suites reuse it and SetUp only resets it.
        if (hub == nullptr) hub = new fakehub::FakeHub();  // lives for the whole program
        sonaric::AppLogger::setMirrorsToConsole(false);
    }

    void SetUp() override {
        hub->reset();
        sonaric::ModelHub::setOfflineMode(false);
        sonaric::ModelRegistry::setBaseURL(hub->baseURL());
        sonaric::ModelRegistry::setRepoOverrides({});
        sonaric::ModelRegistry::setRevisionOverrides({});
        log = std::make_unique<platform::logging::CaptureSink>();
        // The process id and the test name together keep concurrent test programs and the separate
        // tests of one program from sharing a folder; any leftover from an earlier run is removed
        // first.
        directory = fs::temp_directory_path() / ("sonaric-tts-hub-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory / "home");
        // The HOME that was there before is saved only if it was set, so TearDown can tell between
        // restoring it and unsetting it.
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", (directory / "home").c_str(), 1);
    }

    void TearDown() override {
        hub->releaseAllHeld();
        sonaric::ModelHub::setOfflineMode(false);
        sonaric::ModelRegistry::resetBaseURL();
        sonaric::ModelRegistry::setRepoOverrides({});
        log.reset();
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        // Owner permissions are added back before removal so a test that left part of the folder
        // unwritable still gets cleaned up; the error codes keep TearDown from throwing.
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(directory, ignored);
    }

    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void writeFile(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // Messages of one category, in order.
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> result;
        for (const auto& r : log->records())
            if (r.category == category) result.push_back(r.message);
        return result;
    }
    bool logged(const std::string& category, const std::string& message) const {
        auto all = messages(category);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    bool loggedContaining(const std::string& category, const std::string& part) const {
        for (const auto& m : messages(category))
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    // Paths of the file requests (the resolve route) so far, in order.
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> result;
        for (const auto& r : hub->requests())
            if (r.path.find("/resolve/") != std::string::npos) result.push_back(r.path);
        return result;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    std::unique_ptr<platform::logging::CaptureSink> log;
    fs::path directory;
    std::optional<std::string> savedHome;
};

}  // namespace ttshub
