#pragma once
// Shared set-up of the repository tests: one fake hub per test program that the registry points
// at, offline mode off, retry waits recorded instead of slept, the log captured, and a private
// temporary models directory per test.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

namespace repotest {

namespace fs = std::filesystem;

// The hub files of one compiled bundle stand-in: "<prefix><name>/" holding the four bundle files.
inline void addBundle(fakehub::HubRepository& repository, const std::string& prefix, const std::string& name,
                      std::uint32_t seed, std::size_t weightBytes = 300) {
    repository.addFile(prefix + name + "/coremldata.bin", fakehub::patternBytes(40, seed));
    repository.addFile(prefix + name + "/model.mil", "program(1.0) // " + name + "\n", false);
    repository.addFile(prefix + name + "/weights/weight.bin", fakehub::patternBytes(weightBytes, seed + 100));
    repository.addFile(prefix + name + "/metadata.json", "{\"name\":\"" + name + "\"}", false);
}

// The voice-activity repository (main, no sub-path): its one required bundle, a configuration file the
// selection takes as well, and files it leaves on the hub.
inline fakehub::HubRepository vadRepository() {
    fakehub::HubRepository repo("Kestrow/silero-vad-coreml");
    addBundle(repo, "", "silero-vad-unified-256ms-v6.2.1.mlmodelc", 1, 5000);
    repo.addFile("config.json", "{\"sampleRate\":16000}", false);
    repo.addFile("README.md", "# not needed", false);
    addBundle(repo, "", "other.mlmodelc", 9);
    return repo;
}

// The streaming end-of-utterance repository: one folder per chunk size, the vocabulary at the root.
inline fakehub::HubRepository eouRepository() {
    fakehub::HubRepository repo("Kestrow/parakeet-realtime-eou-120m-coreml");
    for (const char* chunk : {"160ms", "320ms"}) {
        std::string prefix = std::string(chunk) + "/";
        addBundle(repo, prefix, "streaming_encoder.mlmodelc", 11);
        addBundle(repo, prefix, "decoder.mlmodelc", 12);
        addBundle(repo, prefix, "joint_decision.mlmodelc", 13);
        repo.addFile(prefix + "tables.bin", fakehub::patternBytes(64, 14));
        repo.addFile(prefix + "notes.txt", "not taken with a sub-path", false);
    }
    repo.addFile("vocab.json", "{\"0\":\"a\"}", false);
    repo.addFile("README.md", "# eou", false);
    return repo;
}

// The diarizer's repository at its pinned commit, holding the offline variant's files.
inline fakehub::HubRepository diarizerRepository(const std::string& revision) {
    fakehub::HubRepository repo("Kestrow/speaker-diarization-coreml", revision);
    addBundle(repo, "", "Segmentation.mlmodelc", 21);
    addBundle(repo, "", "FBank.mlmodelc", 22);
    addBundle(repo, "", "Embedding.mlmodelc", 23);
    addBundle(repo, "", "PldaRho.mlmodelc", 24);
    repo.addFile("plda-parameters.json", "{\"rho\":[1,2,3]}", false);
    return repo;
}

class RepositoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (hub == nullptr) hub = new fakehub::FakeHub();  // lives for the whole program
        sonaric::AppLogger::setMirrorsToConsole(false);
    }

    void SetUp() override {
        hub->reset();
        sonaric::ModelHub::setOfflineMode(false);
        sonaric::ModelRegistry::setBaseURL(hub->baseURL());
        sonaric::ModelRegistry::setRepoOverrides({});
        sonaric::ModelRegistry::setRevisionOverrides({});
        sleeps = std::make_shared<std::vector<double>>();
        sonaric::RetryPolicy::setSleepFunction([record = sleeps](double seconds) { record->push_back(seconds); });
        log = std::make_unique<platform::logging::CaptureSink>();
        directory = fs::temp_directory_path() / ("sonaric-repository-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }

    void TearDown() override {
        hub->releaseAllHeld();
        sonaric::RetryPolicy::setSleepFunction(nullptr);
        sonaric::ModelHub::setOfflineMode(false);
        sonaric::ModelRegistry::resetBaseURL();
        sonaric::ModelRegistry::setRevisionOverrides({});
        log.reset();
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(directory);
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
    std::vector<std::string> messages(const std::string& category = "DownloadUtils") const {
        std::vector<std::string> result;
        for (const auto& r : log->records())
            if (r.category == category) result.push_back(r.message);
        return result;
    }
    bool logged(const std::string& message, const std::string& category = "DownloadUtils") const {
        auto all = messages(category);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    bool loggedContaining(const std::string& part, const std::string& category = "DownloadUtils") const {
        for (const auto& m : messages(category))
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    // Requests of the resolve route (file downloads) so far.
    std::vector<fakehub::RecordedRequest> fileRequests() const {
        std::vector<fakehub::RecordedRequest> result;
        for (const auto& r : hub->requests())
            if (r.path.find("/resolve/") != std::string::npos) result.push_back(r);
        return result;
    }
    std::vector<fakehub::RecordedRequest> treeRequests() const {
        std::vector<fakehub::RecordedRequest> result;
        for (const auto& r : hub->requests())
            if (r.path.rfind("/api/models/", 0) == 0) result.push_back(r);
        return result;
    }

    static inline fakehub::FakeHub* hub = nullptr;
    std::shared_ptr<std::vector<double>> sleeps;
    std::unique_ptr<platform::logging::CaptureSink> log;
    fs::path directory;
};

}  // namespace repotest
