#include <gtest/gtest.h>

#include "Sonaric/Hub/ModelHub.hpp"

namespace {

// The convenience header stands on its own: one include reaches the catalogue, the transport and
// the repository operations.
TEST(ModelHubHeaderTest, ReachesEveryPartOfTheHub) {
    EXPECT_EQ(sonaric::ModelHub::renderNameList({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(sonaric::ModelHub::renderNameList({}), "[]");
    EXPECT_EQ(sonaric::folderName(sonaric::Repo::vad), "silero-vad");
    EXPECT_EQ(sonaric::DownloadConfig::defaultConfig().maxConcurrentFiles, 4);
}

}  // namespace
