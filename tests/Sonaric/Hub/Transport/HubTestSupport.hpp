/*
 * HubTest builds the fake hub once in SetUpTestSuite and keeps it for the whole program. Each
 * SetUp resets the hub's repositories and request log, turns offline mode off, routes retry waits
 * into a fresh vector, and recreates an empty per-test directory. TearDown restores the real sleep
 * function, turns offline mode off and deletes the directory. The static helpers read and write
 * files in binary mode, and messages() filters captured log records.
 */
#pragma once
// Shared set-up of the hub transport tests: one fake hub per test program, offline mode off,
// retry waits recorded instead of slept, and the log captured.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

namespace hubtest {

// The repository id every fixture uses both to add files and to resolve their URLs and paths.
inline constexpr const char* kRepo = "Org/repo";

class HubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The raw pointer is shared by every suite deriving from HubTest and is never deleted.
        if (hub == nullptr) hub = new fakehub::FakeHub();  // lives for the whole program
        sonaric::AppLogger::setMirrorsToConsole(false);
    }
    void SetUp() override {
        hub->reset();
        sonaric::ModelHub::setOfflineMode(false);
        sleeps = std::make_shared<std::vector<double>>();
        // The recorder captures its own shared_ptr, so the vector stays alive for as long as the
        // installed sleep function does. TearDown's nullptr then restores the real sleep.
        sonaric::RetryPolicy::setSleepFunction([record = sleeps](double seconds) { record->push_back(seconds); });
        // The process id plus the test name keeps concurrent test programs and separate tests from
        // sharing a folder. The remove_all also clears leftovers from a crashed run.
        directory =
            std::filesystem::temp_directory_path() / ("sonaric-hub-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    void TearDown() override {
        sonaric::RetryPolicy::setSleepFunction(nullptr);
        sonaric::ModelHub::setOfflineMode(false);
        std::filesystem::remove_all(directory);
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // A missing or unreadable file gives an empty string rather than an error.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void writeFile(const std::filesystem::path& path, const std::string& content) {
        // Truncates any existing content but creates no folders, so callers create the parent
        // first.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::vector<std::string> messages(const platform::logging::CaptureSink& sink,
                                      platform::logging::LogType type) const {
        std::vector<std::string> result;
        for (const auto& r : sink.records())
            if (r.category == "DownloadUtils" && r.type == type) result.push_back(r.message);
        return result;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    std::shared_ptr<std::vector<double>> sleeps;
    std::filesystem::path directory;
};

}  // namespace hubtest
