#pragma once
// The local hub of the live recognisers' tests: the tiny releases of the batch recogniser (v3), the
// end-of-utterance recogniser (every chunk size), the Nemotron recogniser (every chunk size) and the
// Parakeet unified family, published into the fake hub that the registry points at, with the default
// models root (XDG_DATA_HOME) in the test's private folder, where the boosting sessions also find the
// letter CTC tokenizer.

#include <filesystem>
#include <optional>
#include <string>

#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/CtcModelTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/EouRelease/TinyEouRelease.hpp"
#include "tests/Support/NemotronRelease/TinyNemotronRelease.hpp"
#include "tests/Support/UnifiedRelease/TinyUnifiedRelease.hpp"

namespace varianttest {

namespace fs = std::filesystem;

class VariantHubTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        ctc.emplace(directory);
    }
    void TearDown() override {
        ctc.reset();
        RepositoryTest::TearDown();
    }

    void publish(sonaric::Repo repo, const fs::path& staging) {
        hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(repo)), std::string(revision(repo))));
    }
    void publishBatch() {
        const sonaric::Repo repo = sonaric::repo(sonaric::AsrModelVersion::v3);
        const fs::path staging = directory / "staging" / "batch";
        asrtest::writeTinyRelease(staging, sonaric::AsrModelVersion::v3);
        publish(repo, staging);
    }
    void publishEou() {
        const fs::path staging = directory / "staging" / "eou";
        for (const auto size : sonaric::allStreamingChunkSizes)
            eoutest::writeRelease(staging / std::string(properties(size).modelSubdirectory), size);
        publish(sonaric::Repo::parakeetEou160, staging);
    }
    void publishNemotron() {
        const fs::path staging = directory / "staging" / "nemotron";
        for (const auto size : sonaric::allNemotronChunkSizes)
            nemotrontest::writeRelease(staging / sonaric::subdirectory(size), size);
        publish(sonaric::Repo::nemotronStreaming560, staging);
    }
    void publishUnified() {
        const fs::path staging = directory / "staging" / "unified";
        unifiedtest::writeRelease(staging);
        publish(sonaric::Repo::parakeetUnified, staging);
    }
    // The default models root the recognisers and the session load from.
    fs::path modelsRoot() const { return directory / "data" / "Sonaric" / "Models"; }

    std::optional<vocabtest::LetterCtcFolder> ctc;
};

}  // namespace varianttest
