#pragma once
// The fixture of the Kokoro tests that reach the fake hub: a models directory and a staging folder
// for bundles on their way into hub repositories, both inside the test's scratch folder.

#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"

namespace kokorotest {

class KokoroHubTest : public ttshub::TtsHubTest {
protected:
    void SetUp() override {
        TtsHubTest::SetUp();
        models = directory / "Models";
        staging = directory / "staging";
        std::filesystem::create_directories(staging);
    }
    std::filesystem::path models, staging;
};

}  // namespace kokorotest
