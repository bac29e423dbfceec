// The flexible-shape cache migration: the marker test, each state of a repository directory, two
// legacy bundles in one call, replacements still legacy or cut off mid-download (rolled back in
// reverse order), and overlapping calls for one directory.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace kokoro_migration_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

const std::string category = "KokoroAneModelCacheMigration";
const std::string albertName = "KokoroAlbert.mlmodelc";
const std::string tailName = "KokoroTail_v2.mlmodelc";

class KokoroMigrationTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        repoDir = models / "kokoro-82m-coreml/ANE";
        fs::create_directories(repoDir);
    }
    void migrate() { Coordinator::shared().migrateIfNeeded(Repo::kokoroAne, models, repoDir, nullptr); }
    // A local bundle whose program file holds `text`.
    void localBundle(const std::string& name, const std::string& text) {
        kokorotest::writeText(repoDir / name / "model.mil", text);
    }
    // Every required file present and current, so that a migration's download fetches only the
    // bundles it moved aside.
    void prefill() { kokorotest::fillLocalFolder(repoDir, ModelNames::KokoroAne::requiredModels(), true, true); }
    static std::string backup(const std::string& name) { return name + ".pre-flexible-shape-migration"; }
    std::string program(const std::string& name) const { return readFile(repoDir / name / "model.mil"); }

    fs::path repoDir;
};

TEST_F(KokoroMigrationTest, TheMarkerIsFoundAtAnyOffsetAndOnlyWhole) {
    struct Case {
        std::string text;
        bool current;
    };
    const Case cases[] = {{"[FlexibleShapeInformation =", true},
                          {std::string(100000, 'x') + "[FlexibleShapeInformation = tuple<>()]", true},
                          {"func main() [FlexibleShapeInformation=", false},
                          {"[FlexibleShapeInformation", false},
                          {"", false}};
    for (const auto& c : cases) {
        localBundle(albertName, c.text);
        EXPECT_EQ(Coordinator::hasFlexibleShapeInformation(repoDir / albertName), c.current) << c.text.substr(0, 40);
        EXPECT_EQ(Coordinator::shared().lacksFlexibleShapeInformation(albertName, repoDir), !c.current);
    }
    // A program file that cannot be read is legacy too, found so at once: a FIFO is not waited on, a
    // device not followed, a sparse file larger than any program not searched.
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, repoDir / albertName / "model.mil", std::uintmax_t{512} << 20);
        EXPECT_FALSE(Coordinator::hasFlexibleShapeInformation(repoDir / albertName));
    }
    // A bundle without a program file is legacy; a missing bundle is not.
    fs::remove_all(repoDir / albertName / "model.mil");
    EXPECT_TRUE(Coordinator::shared().lacksFlexibleShapeInformation(albertName, repoDir));
    EXPECT_FALSE(Coordinator::shared().lacksFlexibleShapeInformation(tailName, repoDir));
}

TEST_F(KokoroMigrationTest, EachStateOfADirectoryGetsItsOneRule) {
    hub->addRepository(kokorotest::englishRepository(staging, true, 0.25));
    prefill();
    fs::remove_all(repoDir / "KokoroNoise_v2.mlmodelc");
    // current: stays. replaced with a backup left: the backup goes. moved aside (backup only): put
    // back, then migrated. legacy: migrated. missing: left to the normal download.
    localBundle("KokoroAlbert.mlmodelc", "[FlexibleShapeInformation = current");
    localBundle("KokoroAlignment.mlmodelc", "[FlexibleShapeInformation = replaced");
    kokorotest::writeText(repoDir / backup("KokoroAlignment.mlmodelc") / "model.mil", "old alignment");
    kokorotest::writeText(repoDir / backup("KokoroNoise_v2.mlmodelc") / "model.mil", "old noise");
    localBundle("KokoroProsody_v2.mlmodelc", "legacy prosody");

    migrate();
    EXPECT_EQ(program("KokoroAlbert.mlmodelc"), "[FlexibleShapeInformation = current");
    EXPECT_EQ(program("KokoroAlignment.mlmodelc"), "[FlexibleShapeInformation = replaced");
    for (const auto& name : {"KokoroNoise_v2.mlmodelc", "KokoroProsody_v2.mlmodelc"}) {
        EXPECT_TRUE(Coordinator::hasFlexibleShapeInformation(repoDir / name)) << name;
        EXPECT_TRUE(fs::exists(repoDir / name / "weights/weight.bin")) << name;
    }
    for (const auto& entry : fs::directory_iterator(repoDir))
        EXPECT_FALSE(entry.path().string().ends_with(".pre-flexible-shape-migration")) << entry.path();
    EXPECT_TRUE(loggedIn(category, "Recovered interrupted Kokoro ANE cache migration for KokoroNoise_v2.mlmodelc"));
    EXPECT_TRUE(loggedIn(category,
                         "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: "
                         "KokoroNoise_v2.mlmodelc, KokoroProsody_v2.mlmodelc"));
    EXPECT_TRUE(loggedIn(category, "Kokoro ANE flexible-shape cache migration completed"));

    // Now current: no request, no line.
    hub->reset();
    log->clear();
    migrate();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(messages(category).empty());
}

TEST_F(KokoroMigrationTest, AnEmptyDirectoryAsksNothing) {
    migrate();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(messages(category).empty());
}

TEST_F(KokoroMigrationTest, ReplacementsStillLegacyAreRolledBack) {
    hub->addRepository(kokorotest::englishRepository(staging, false));
    prefill();
    localBundle(albertName, "old albert");
    localBundle(tailName, "old tail");
    try {
        migrate();
        FAIL();
    } catch (const KokoroAneError& e) {
        EXPECT_STREQ(e.what(),
                     "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
                     "KokoroAlbert.mlmodelc, KokoroTail_v2.mlmodelc");
    }
    EXPECT_EQ(program(albertName), "old albert");
    EXPECT_EQ(program(tailName), "old tail");
    EXPECT_FALSE(fs::exists(repoDir / backup(albertName)));
    EXPECT_FALSE(fs::exists(repoDir / backup(tailName)));
}

TEST_F(KokoroMigrationTest, AFailedDownloadRemovesPartialBundlesAndRestoresInReverseOrder) {
    hub->addRepository(kokorotest::englishRepository(staging));
    prefill();
    localBundle(albertName, "old albert");
    localBundle(tailName, "old tail");
    kokorotest::writeText(repoDir / tailName / "old-only", "x");
    // The tail's program arrives, its weights never do (every attempt is cut off).
    const std::string weights =
        fakehub::FakeHub::resolvePath("Kestrow/kokoro-82m-coreml", "ANE/" + tailName + "/weights/weight.bin");
    hub->setStandingAnswer(weights, fakehub::Answer::withStatus(404));
    EXPECT_ANY_THROW(migrate());
    EXPECT_EQ(program(albertName), "old albert");
    EXPECT_EQ(program(tailName), "old tail");
    // The old folder itself is back, nothing of the partial download mixed into it.
    EXPECT_TRUE(fs::exists(repoDir / tailName / "old-only"));
    EXPECT_FALSE(fs::exists(repoDir / backup(albertName)));
    EXPECT_FALSE(fs::exists(repoDir / backup(tailName)));

    // Offline: the hub's refusal, with everything back in place.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(migrate(), DownloadError);
    EXPECT_EQ(program(albertName), "old albert");
    EXPECT_EQ(program(tailName), "old tail");
}

TEST_F(KokoroMigrationTest, OverlappingCallsForOneDirectoryRunOneAfterTheOther) {
    hub->addRepository(kokorotest::englishRepository(staging));
    prefill();
    localBundle(albertName, "old albert");
    const std::string program0 =
        fakehub::FakeHub::resolvePath("Kestrow/kokoro-82m-coreml", "ANE/" + albertName + "/model.mil");
    hub->enqueue(program0, fakehub::Answer::held());

    platform::Task<> first([&] { migrate(); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(20)));
    // The backup exists while the first call downloads; a second call must not restore it.
    EXPECT_TRUE(fs::exists(repoDir / backup(albertName)));
    std::atomic<bool> secondDone{false};
    platform::Task<> second([&] {
        migrate();
        secondDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondDone.load());
    EXPECT_TRUE(fs::exists(repoDir / backup(albertName)));
    hub->releaseAllHeld();
    first.value();
    second.value();
    EXPECT_TRUE(Coordinator::hasFlexibleShapeInformation(repoDir / albertName));
    EXPECT_FALSE(fs::exists(repoDir / backup(albertName)));

    // A waiting call gives up when its task is cancelled.
    localBundle(albertName, "old albert");
    hub->enqueue(program0, fakehub::Answer::held());
    platform::Task<> holder([&] { migrate(); });
    ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(20)));
    platform::Task<> waiter([&] { migrate(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiter.cancel();
    EXPECT_THROW(waiter.value(), platform::CancellationError);
    hub->releaseAllHeld();
    holder.value();
}

}  // namespace kokoro_migration_tests
