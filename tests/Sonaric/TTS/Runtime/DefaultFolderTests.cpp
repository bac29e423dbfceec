// Every synthesis family, offline on its first use with the default folders: the preparation
// fails, and no empty synthesis cache folder is left behind for nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Sonaric/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelManager.hpp"
#include "Sonaric/TTS/Ferrady/FerradyManager.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonaric/TTS/Prosel/ProselManager.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"

namespace tts_default_folder_tests {

using namespace sonaric;
namespace fs = std::filesystem;

// The fake hub holds no repository: every listing and file is missing.
class DefaultFolders : public ttshub::TtsHubTest {};

// Calls each family's initialize() against an empty hub and checks directory/home/.cache after
// every call, so one leftover folder is pinned to the family that made it.
TEST_F(DefaultFolders, AFailedFirstPreparationLeavesNoEmptyFolder) {
    // CI and XDG_CACHE_HOME are both cleared for the test's scope, so neither setting is in effect
    // while the managers run.
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    foundation_test::ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
    const fs::path folder = directory / "home" / ".cache";
    // Each entry pairs a name for the failure messages with a call that builds a fresh manager and
    // initializes it.
    const std::pair<const char*, std::function<void()>> families[] = {
        {"Kokoro", [] { KokoroAneManager().initialize(); }},
        {"Ferrady", [] { FerradyManager().initialize(); }},
        {"PocketTTS", [] { PocketTtsManager().initialize(); }},
        {"StyleTTS2", [] { StyleTTS2Manager(std::nullopt, coreml::MLComputeUnits::cpuOnly).initialize(); }},
        {"LuxTTS", [] { LuxTtsManager(std::nullopt, "gpu").initialize(); }},
        {"Supertonic3", [] { Supertonic3Manager(std::nullopt, coreml::MLComputeUnits::cpuOnly).initialize(); }},
        {"Prosel", [] { ProselManager().initialize(); }},
        {"NeuTTS", [] { NeuTtsManager().initialize(); }},
        {"Chatterbox", [] { ChatterboxManager().initialize(); }},
        {"Chatterbox Tindel", [] { ChatterboxTindelManager().initialize(); }},
    };
    for (const auto& [name, initialize] : families) {
        // The name is streamed into both expectations, so a failure names the family.
        EXPECT_ANY_THROW(initialize()) << name;
        EXPECT_FALSE(fs::exists(folder)) << name << " left " << folder;
        // Removes any folder left behind so the next family is checked from a clean state; this
        // does nothing when the folder is absent.
        fs::remove_all(folder);
    }
}

}  // namespace tts_default_folder_tests
