#pragma once
// What the halvane-speech tool tests share: a scratch folder and a private bus that starts the built
// service in it, and the tool's output without the notice of a slow service start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/Support/DBus/PrivateBus.hpp"
#include "tools/UnreachableService.hpp"

namespace halvane::speech::testing {

// The running test's scratch folder (with tmp/ in it, made empty) and a private bus whose service
// keeps its data and temporary files there and downloads from `registry`.
struct ServiceScratch {
    std::filesystem::path folder;
    std::unique_ptr<dbustest::PrivateBus> bus;

    ServiceScratch(const std::string& kind, const std::string& registry) {
        folder = std::filesystem::path(::testing::TempDir()) /
                 (kind + "-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "tmp");
        bus = std::make_unique<dbustest::PrivateBus>(
            std::vector<std::filesystem::path>{HALVANE_SPEECH_SERVICE_DIR},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", (folder / "data").string()},
                                               {"TMPDIR", (folder / "tmp").string()},
                                               {"REGISTRY_URL", registry}});
    }
    ~ServiceScratch() {
        bus.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    ServiceScratch(const ServiceScratch&) = delete;
    ServiceScratch& operator=(const ServiceScratch&) = delete;
};

// On a loaded machine (CI on two cores, test programs beside each other) a service start can take
// longer than the client waits before it says so, and what a test compares is the command's own
// output. ServiceStartTests holds the notice itself.
inline std::string withoutStartNotice(std::string said) {
    const std::string notice = halvane::tools::startNotice("halvane-speech", "com.ostrel.HalvaneSpeech") + "\n";
    if (const auto at = said.find(notice); at != std::string::npos) said.erase(at, notice.size());
    return said;
}

}  // namespace halvane::speech::testing
