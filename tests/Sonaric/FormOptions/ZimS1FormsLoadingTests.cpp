// Loading the form-option scorer: a real tiny bundle through the executor from the local hub, from a
// compiled bundle and from a package; the URL and suffix checks; and staging of packages with and
// without symbolic links, including a cycle and a link to something that is not a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"
#include "Sonaric/FormOptions/ZimS1FormsManager.hpp"
#include "Sonaric/FormOptions/ZimS1FormsPackage.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/Sonaric/FormOptions/FormOptionsTestSupport.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

// This is the weights directory relative to a package root. The link tests move it out of the
// package and link it back in.
const fs::path weightsItem = fs::path("Data") / "com.apple.CoreML" / "weights";

using formtest::formsErrorOf;

// The real bundle picks the option with the greatest token sum.
void expectScores(ZimS1FormsManager& scorer) {
    // With the real bundle, "a" scores 98 × 0.001 = 0.098, "zz" scores 246 × 0.001 = 0.246 and "b"
    // scores 0.099. The greatest is index 1. The context text does not enter the bundle's sum.
    const auto result = scorer.score("Which one?", {"a", "zz", "b"});
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "zz");
    ASSERT_EQ(result.logits.size(), 3u);
    EXPECT_FLOAT_EQ(result.logits[1], 0.246f);
    EXPECT_FLOAT_EQ(result.logits[0], 0.098f);
    double total = 0;
    // Only three probabilities are returned, and they must carry all the mass because the bundle
    // zeroes the padded slots.
    for (float p : result.rawProbabilities) total += p;
    EXPECT_NEAR(total, 1.0, 1e-5);
}

// Every test gets a private temporary directory, so that what staging and compiling leave behind shows.
class ZimS1FormsLoading : public ::testing::Test {
protected:
    // The initializer reads temporary, which is declared before tmp_ and so is already
    // constructed. TMPDIR points at a directory made here, so anything that staging or compiling
    // writes under the temporary root can be listed.
    ZimS1FormsLoading() : tmp_("TMPDIR", (temporary / "tmp").string()) { fs::create_directories(temporary / "tmp"); }
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> items;
        // The listing is top-level only: any entry left behind, such as a staged copy or a
        // compiled bundle, shows up as one item.
        for (const auto& entry : fs::directory_iterator(temporary / "tmp")) items.push_back(entry.path());
        return items;
    }

    // folder holds each test's inputs; temporary is the root that TMPDIR points into.
    sonaric::testing::TemporaryDirectory folder;
    sonaric::testing::TemporaryDirectory temporary;

private:
    // Declared last, so it is constructed after temporary, whose path its initializer needs.
    ScopedEnvironment tmp_;
};

TEST_F(ZimS1FormsLoading, ACompiledBundleLoadsInPlace) {
    const auto bundle = formtest::writeScorerBundle(folder / "scorer.mlmodelc");
    auto scorer = ZimS1FormsManager::loadFrom(bundle);
    expectScores(*scorer);
    expectScores(*ZimS1FormsManager::loadFromURL("file://" + bundle.string(), coreml::MLComputeUnits::cpuOnly));
    expectScores(*ZimS1FormsManager::loadFromURL(bundle.string() + "/"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZimS1FormsLoading, APackageWithoutLinksIsCompiledInPlace) {
    const auto package = formtest::writeScorerBundle(folder / "scorer.mlpackage", true);
    // A package without symbolic links is used where it lies: the staged URL is its canonical
    // path, and no temporary directory is made.
    const auto staged = ZimS1FormsPackage::stage(package);
    EXPECT_EQ(staged.url, fs::canonical(package));
    EXPECT_FALSE(staged.temporaryDirectory);
    // Loading the package compiles it; the check below shows the compiled result does not stay
    // under TMPDIR.
    expectScores(*ZimS1FormsManager::loadFrom(package));
    // Neither a staged copy nor the compiled bundle stays behind.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZimS1FormsLoading, LinksArePulledIntoAPrivateCopyThatGoesAway) {
    const auto package = formtest::writeScorerBundle(folder / "scorer.mlpackage", true);
    // The weights live outside the package and the package links to them; the package itself is
    // reached through a linked folder too.
    fs::rename(package / weightsItem, folder / "shared-weights");
    // The marker file proves that the contents of the linked directory, not just the link, end up
    // in the staged copy.
    std::ofstream(folder / "shared-weights" / "marker.txt") << "weights";
    fs::create_directory_symlink(folder / "shared-weights", package / weightsItem);
    // alias points at folder itself, so the path given to stage reaches the package through a
    // link.
    fs::create_directory_symlink(folder.path(), folder / "alias");

    // A link inside the package forces a private copy, which stage places in a fresh temporary
    // directory under the package's own name.
    const auto staged = ZimS1FormsPackage::stage(folder / "alias" / "scorer.mlpackage");
    ASSERT_TRUE(staged.temporaryDirectory);
    EXPECT_EQ(staged.url, *staged.temporaryDirectory / "scorer.mlpackage");
    // The temporary directory is readable, writable and searchable by its owner alone (mode 0700).
    EXPECT_EQ(fs::status(*staged.temporaryDirectory).permissions() & fs::perms::all, fs::perms::owner_all);
    // In the copy, the weights link is replaced by a real directory holding the target's files.
    EXPECT_FALSE(fs::is_symlink(staged.url / weightsItem));
    EXPECT_TRUE(fs::is_regular_file(staged.url / weightsItem / "marker.txt"));
    EXPECT_TRUE(fs::is_regular_file(staged.url / "Manifest.json"));
    staged.removeTemporaryDirectory();
    EXPECT_FALSE(fs::exists(*staged.temporaryDirectory));
    // A second removal finds nothing and throws nothing.
    staged.removeTemporaryDirectory();  // nothing left to remove: ignored

    // loadFrom stages, compiles and cleans up in one step, so leftovers() is empty afterwards.
    expectScores(*ZimS1FormsManager::loadFrom(folder / "alias" / "scorer.mlpackage"));
    EXPECT_TRUE(leftovers().empty());
    // The caller's package is left as it was.
    EXPECT_TRUE(fs::is_symlink(package / weightsItem));
}

TEST_F(ZimS1FormsLoading, CyclesAndLinksToNonFilesAreRefusedWithoutLeftovers) {
    const auto package = formtest::writeScorerBundle(folder / "scorer.mlpackage", true);
    // loop points back at the package root from inside it, so following links would never end.
    fs::create_directory_symlink(package, package / "Data" / "loop");
    EXPECT_EQ(formsErrorOf([&] { ZimS1FormsPackage::stage(package); }),
              ZimS1FormsError::invalidModel("Package contains a symbolic-link cycle"));
    // loadFrom reports the same cycle error as stage and leaves nothing under TMPDIR.
    EXPECT_EQ(formsErrorOf([&] { ZimS1FormsManager::loadFrom(package); }),
              ZimS1FormsError::invalidModel("Package contains a symbolic-link cycle"));
    EXPECT_TRUE(leftovers().empty());

    fs::remove(package / "Data" / "loop");
    // A link to a device rather than a regular file fails with a PlatformError, not a
    // ZimS1FormsError.
    fs::create_symlink("/dev/zero", package / "Data" / "zero");
    EXPECT_THROW(ZimS1FormsPackage::stage(package), platform::PlatformError);
    fs::remove(package / "Data" / "zero");
    // A dangling link also fails with a PlatformError, and neither failure leaves a partial copy
    // behind.
    fs::create_symlink(folder / "nowhere", package / "Data" / "dangling");
    EXPECT_THROW(ZimS1FormsPackage::stage(package), platform::PlatformError);
    EXPECT_TRUE(leftovers().empty());

    // Two links to one directory are not a cycle: it is copied twice.
    fs::remove(package / "Data" / "dangling");
    fs::create_directory(folder / "shared");
    std::ofstream(folder / "shared" / "a.txt") << "a";
    // one and two both point at shared. Reaching one directory twice is not a cycle, so staging
    // copies it once under each name.
    fs::create_directory_symlink(folder / "shared", package / "Data" / "one");
    fs::create_directory_symlink(folder / "shared", package / "Data" / "two");
    const auto staged = ZimS1FormsPackage::stage(package);
    EXPECT_TRUE(fs::is_regular_file(staged.url / "Data" / "one" / "a.txt"));
    EXPECT_TRUE(fs::is_regular_file(staged.url / "Data" / "two" / "a.txt"));
    // Cleans up, because this staging made a temporary directory.
    staged.removeTemporaryDirectory();
}

TEST_F(ZimS1FormsLoading, OnlyLocalBundlesAndPackagesAreAccepted) {
    struct Case {
        std::string url;
        std::string detail;
    };
    const std::string requireFile = "A local file URL is required";
    const std::string expectSuffix = "Expected a .mlpackage or .mlmodelc URL";
    // The first six URLs fail the local-file check: a foreign scheme (also in upper case), data:,
    // a host other than the local one, an encoded NUL, and an empty string. The rest are local but
    // fail the suffix check, which is case-sensitive and accepts neither .mlmodel nor a missing
    // extension.
    const std::vector<Case> cases{
        {"https://example.com/scorer.mlpackage", requireFile},
        {"HTTP://example.com/scorer.mlmodelc", requireFile},
        {"data:scorer.mlmodelc", requireFile},
        {"file://otherhost/scorer.mlmodelc", requireFile},
        {"file:///tmp/scorer%00.mlmodelc", requireFile},
        {"", requireFile},
        {(folder / "model.MLPACKAGE").string(), expectSuffix},
        {"file://" + (folder / "model.mlmodel").string(), expectSuffix},
        {(folder / "model").string(), expectSuffix},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(formsErrorOf([&] { ZimS1FormsManager::loadFromURL(testCase.url); }),
                  ZimS1FormsError::invalidModel(testCase.detail))
            << testCase.url;
    }
    // A path passed to loadFrom goes through the same case-sensitive suffix check as a URL.
    EXPECT_EQ(formsErrorOf([&] { ZimS1FormsManager::loadFrom(folder / "model.MLPACKAGE"); }),
              ZimS1FormsError::invalidModel(expectSuffix));
    // Percent-encoded paths are decoded.
    const auto bundle = formtest::writeScorerBundle(folder / "my scorer.mlmodelc");
    // The host localhost is accepted, and %20 decodes to the space in "my scorer".
    expectScores(
        *ZimS1FormsManager::loadFromURL("file://localhost" + folder.path().string() + "/my%20scorer.mlmodelc"));
    // what() prefixes the detail with "Invalid ZIM-S1-FORMS model: ".
    EXPECT_STREQ(
        ZimS1FormsError::invalidModel("Downloaded model is missing zim_s1_forms_fp16_options32.mlmodelc").what(),
        "Invalid ZIM-S1-FORMS model: Downloaded model is missing zim_s1_forms_fp16_options32.mlmodelc");
}

TEST_F(ZimS1FormsLoading, LoadsFromTheLocalHub) {
    // Keeps the logging from the download path off the console during the test.
    AppLogger::setMirrorsToConsole(false);
    const std::string name(ModelNames::ZimS1Forms::modelFile);
    const auto bundle = formtest::writeScorerBundle(folder / "staging" / name);
    fakehub::HubRepository repository("Kestrow/zim-s1-forms-coreml");
    repository.addTree(name, bundle);
    fakehub::FakeHub hub;
    hub.addRepository(repository);
    // The route is held for the whole test, across both load calls.
    tinydiarizer::HubRoute route(hub);

    const auto models = folder / "models";
    // Given a models root, load fetches the bundle into models/zim-s1-forms/<modelFile>, as the
    // existence check confirms.
    expectScores(*ZimS1FormsManager::load(models, coreml::MLComputeUnits::cpuOnly));
    EXPECT_TRUE(fs::exists(models / "zim-s1-forms" / name / "model.mil"));

    // Without a folder of its own the default models root is used.
    const ScopedEnvironment home("XDG_DATA_HOME", (folder / "data").string());
    // With no root given, the location comes from XDG_DATA_HOME: it resolves to
    // data/Sonaric/Models under the test folder.
    expectScores(*ZimS1FormsManager::load());
    EXPECT_TRUE(fs::exists(folder / "data" / "Sonaric" / "Models" / "zim-s1-forms" / name / "model.mil"));
}

}  // namespace
}  // namespace sonaric
