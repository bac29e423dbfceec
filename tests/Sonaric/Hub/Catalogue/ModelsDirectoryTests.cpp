// The default models directory of a repository: computed from the models root and the repository's
// folder name, never created.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"

namespace Utils = sonaric::MLModelConfigurationUtils;

TEST(ModelsDirectory, FollowsTheModelsRootAndTheRepositorysFolder) {
    // With XDG_DATA_HOME set, the models root is that directory plus Sonaric/Models.
    const ScopedEnvironment data("XDG_DATA_HOME", "/srv/users/ada/data");
    EXPECT_EQ(Utils::defaultModelsDirectory(), std::filesystem::path("/srv/users/ada/data/Sonaric/Models"));
    // Passing a Repo appends its folder name to the root.
    EXPECT_EQ(Utils::defaultModelsDirectory(sonaric::Repo::parakeetV3),
              std::filesystem::path("/srv/users/ada/data/Sonaric/Models/parakeet-tdt-0.6b-v3"));
    // A folder name with "/" gives two further components.
    const auto nested = Utils::defaultModelsDirectory(sonaric::Repo::nemotronStreaming2240);
    std::vector<std::string> components;
    // Iterating a path yields one element per component, so the test can check the nested folder
    // name split into two parts.
    for (const auto& part : nested) components.push_back(part.string());
    ASSERT_GE(components.size(), 4u);
    // Only the last four components are compared, so the check does not depend on how the root
    // splits.
    EXPECT_EQ(std::vector<std::string>(components.end() - 4, components.end()),
              (std::vector<std::string>{"Sonaric", "Models", "nemotron-streaming", "2240ms"}));
    EXPECT_FALSE(std::filesystem::exists(nested)) << "the directory is only computed";
}

TEST(ModelsDirectory, FallsBackToTheTemporaryDirectoryWithoutAUsableHome) {
    const ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    // With XDG_DATA_HOME unset and HOME set to "/", the root falls under TMPDIR instead.
    const ScopedEnvironment home("HOME", "/");
    const ScopedEnvironment temporary("TMPDIR", "/var/tmp/sonaric-test");
    EXPECT_EQ(Utils::defaultModelsDirectory(), std::filesystem::path("/var/tmp/sonaric-test/Sonaric/Models"));
}
