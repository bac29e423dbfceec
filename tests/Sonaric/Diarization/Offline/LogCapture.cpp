#include "LogCapture.hpp"

#include <gtest/gtest.h>

#include "Sonaric/Core/AppLogger.hpp"

namespace testsupport {

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> result;
    for (const auto& record : sink_.records())
        if (record.category == category) result.push_back(record.message);
    return result;
}

std::vector<std::string> LogCapture::messages(const std::string& category, platform::logging::LogType type) const {
    std::vector<std::string> result;
    for (const auto& record : sink_.records())
        if (record.category == category && record.type == type) result.push_back(record.message);
    return result;
}

namespace {

// Warnings are expected in many tests; keep them off the terminal and make every level reach the log.
class QuietLogger : public ::testing::Environment {
public:
    void SetUp() override {
        sonaric::AppLogger::setMirrorsToConsole(false);
        sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::debug);
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QuietLogger);

}  // namespace

}  // namespace testsupport
