/*
 * Tests ModelRegistry, a set of process-wide settings used to build hub URLs. The base URL comes
 * from an assigned value if there is one, then REGISTRY_URL, then MODEL_REGISTRY_URL, then the
 * public hub. Repository and revision overrides are matched against identifiers by prefix on "/"
 * boundaries. The builders paste the base, identifier, revision and file together without
 * normalising them, then throw ModelRegistry::Error when the result does not parse as a URL. The
 * settings are static, so the fixture clears them around every test, and the last test checks that
 * threads reading them see only whole values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ScopedEnvironment.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

using namespace sonaric;

namespace {

// Each test starts from the process's initial settings with neither variable set.
class ModelRegistryTest : public ::testing::Test {
protected:
    // The state is reset both before and after each test, so a test that fails midway cannot leave
    // an assigned base URL or overrides for the next one.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        ModelRegistry::resetBaseURL();
        ModelRegistry::setRepoOverrides({});
        ModelRegistry::setRevisionOverrides({});
    }
    // These members keep both variables unset while the fixture lives, so the machine's
    // environment cannot change the results.
    ScopedEnvironment registry_{"REGISTRY_URL", std::nullopt};
    ScopedEnvironment modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
};

// The public base is copied into a std::string once, so the tests can build expected URLs with +.
const std::string hub(ModelRegistry::publicHubBaseURL);

}  // namespace

TEST_F(ModelRegistryTest, PublicHubByDefault) {
    EXPECT_EQ(ModelRegistry::publicHubBaseURL.rfind("https://", 0), 0u);
    EXPECT_NE(ModelRegistry::publicHubBaseURL.back(), '/');
    EXPECT_EQ(ModelRegistry::baseURL(), hub);
    EXPECT_EQ(ModelRegistry::effectiveBaseURL(), hub);
    // Model URLs follow the layout base/repo/resolve/revision/file.
    EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "a/b.json", "main"), hub + "/Org/repo/resolve/main/a/b.json");
}

TEST_F(ModelRegistryTest, BaseUrlPrecedence) {
    {
        ScopedEnvironment both1("REGISTRY_URL", "http://one.test");
        ScopedEnvironment both2("MODEL_REGISTRY_URL", "http://two.test");
        // When both variables are set, REGISTRY_URL wins.
        EXPECT_EQ(ModelRegistry::baseURL(), "http://one.test");
    }
    {
        ScopedEnvironment only("MODEL_REGISTRY_URL", "http://two.test");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://two.test");
        // Read at every call, never cached.
        ::setenv("MODEL_REGISTRY_URL", "http://three.test", 1);
        EXPECT_EQ(ModelRegistry::baseURL(), "http://three.test");
    }
    {
        ScopedEnvironment both1("REGISTRY_URL", "http://one.test");
        ScopedEnvironment both2("MODEL_REGISTRY_URL", "http://two.test");
        // An assigned value beats both variables, and resetBaseURL drops the assignment so the
        // environment is read again.
        ModelRegistry::setBaseURL("http://assigned.test");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://assigned.test");
        // Even an empty assignment wins.
        ModelRegistry::setBaseURL("");
        EXPECT_EQ(ModelRegistry::baseURL(), "");
        ModelRegistry::resetBaseURL();
        EXPECT_EQ(ModelRegistry::baseURL(), "http://one.test");
    }
}

TEST_F(ModelRegistryTest, EmptyEnvironmentValueCounts) {
    ScopedEnvironment empty("REGISTRY_URL", "");
    ScopedEnvironment other("MODEL_REGISTRY_URL", "http://two.test");
    // An empty REGISTRY_URL still counts as set, so it hides MODEL_REGISTRY_URL. The builders then
    // produce relative paths such as "/Org/repo/resolve/main/a.json" and do not throw.
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "a.json", "main"), "/Org/repo/resolve/main/a.json");
    EXPECT_EQ(ModelRegistry::apiModels("Org/repo", "tree/main"), "/api/models/Org/repo/tree/main");
}

TEST_F(ModelRegistryTest, TrailingSlashIsKept) {
    // The base is used verbatim, so a trailing slash produces "//" in every builder.
    ModelRegistry::setBaseURL("http://mirror.test/");
    EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "a.json", "main"),
              "http://mirror.test//Org/repo/resolve/main/a.json");
    EXPECT_EQ(ModelRegistry::apiModels("Org/repo", "tree/main"), "http://mirror.test//api/models/Org/repo/tree/main");
    EXPECT_EQ(ModelRegistry::apiDatasets("ds", "tree/main"), "http://mirror.test//api/datasets/ds/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("ds", "f.txt", "main"),
              "http://mirror.test//datasets/ds/resolve/main/f.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("ds", "main"), "http://mirror.test//datasets/ds/resolve/main");
}

TEST_F(ModelRegistryTest, ModifyBaseUrlStartsFromTheEffectiveValue) {
    ScopedEnvironment env("REGISTRY_URL", "http://env.test");
    // modifyBaseURL starts from the effective value, here the environment's, applies the closure,
    // and stores the result as an assigned value. That is why unsetting the variable afterwards
    // has no effect.
    ModelRegistry::modifyBaseURL([](std::string& url) { url += "/mirror"; });
    EXPECT_EQ(ModelRegistry::baseURL(), "http://env.test/mirror");
    ::unsetenv("REGISTRY_URL");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://env.test/mirror");  // now an assigned override
}

TEST_F(ModelRegistryTest, UrlBuilders) {
    ModelRegistry::setBaseURL("https://hub.test");
    // The repository override changes the model URLs only.
    ModelRegistry::setRepoOverrides({{"Org/repo", "Mirror/copy"}});
    EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "sub/file.bin", "abc"),
              "https://hub.test/Mirror/copy/resolve/abc/sub/file.bin");
    EXPECT_EQ(ModelRegistry::apiModels("Org/repo", "tree/main"), "https://hub.test/api/models/Mirror/copy/tree/main");
    // Datasets take no repository override.
    EXPECT_EQ(ModelRegistry::apiDatasets("Org/repo", "tree/main"), "https://hub.test/api/datasets/Org/repo/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("Org/repo", "x.txt", "main"),
              "https://hub.test/datasets/Org/repo/resolve/main/x.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("ds", "main"), "https://hub.test/datasets/ds/resolve/main");
    // The builders never apply a revision override.
    ModelRegistry::setRevisionOverrides({{"Org/repo", "pinned"}});
    // The builders insert the revision they are given. Pins are looked up separately through
    // resolveRevision.
    EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "f", "main"), "https://hub.test/Mirror/copy/resolve/main/f");
}

TEST_F(ModelRegistryTest, RepositoryOverrides) {
    // Keys are tried longest first. A key matches when the identifier equals it or starts with it
    // followed by "/", and the matched part is replaced while the rest is kept. For example,
    // "Org/rep" is not "Org/repo" plus "/", so it falls back to "Org" and becomes "Mirror/rep".
    // Matching is case-sensitive, and an empty identifier is returned unchanged.
    ModelRegistry::setRepoOverrides({{"Org", "Mirror"}, {"Org/repo", "Other/x"}, {"Org/a", "Mirror/b"}});
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"Org/repo", "Other/x"},          // the longer key is tried first and matches exactly
        {"Org/repo/sub", "Other/x/sub"},  // prefix match keeps the rest
        {"Org/else", "Mirror/else"},     {"Org", "Mirror"},
        {"Org/a/sub", "Mirror/b/sub"},   {"Orgx/repo", "Orgx/repo"},  // a plain text prefix without "/" does not match
        {"Org/rep", "Mirror/rep"},       {"Org/repository", "Mirror/repository"},
        {"org/repo", "org/repo"},        {"", ""},
    };
    for (auto [id, expected] : rows) EXPECT_EQ(ModelRegistry::resolveRepoID(id), expected) << id;
}

TEST_F(ModelRegistryTest, RevisionOverrides) {
    // With no overrides, the given default comes back.
    EXPECT_EQ(ModelRegistry::resolveRevision("Org/repo", "main"), "main");
    // Revisions use the same longest-prefix match but replace the whole value. So "Org/other" gets
    // "v1", while "Orgx/repo" keeps its default.
    ModelRegistry::setRevisionOverrides({{"Org", "v1"}, {"Org/repo", "v2"}});
    EXPECT_EQ(ModelRegistry::resolveRevision("Org", "main"), "v1");
    EXPECT_EQ(ModelRegistry::resolveRevision("Org/other", "main"), "v1");
    EXPECT_EQ(ModelRegistry::resolveRevision("Org/repo", "main"), "v2");
    EXPECT_EQ(ModelRegistry::resolveRevision("Org/repo/sub", "main"), "v2");
    EXPECT_EQ(ModelRegistry::resolveRevision("Orgx/repo", "dflt"), "dflt");
    // Matched against the identifier as given, before any repository override.
    ModelRegistry::setRepoOverrides({{"Other/x", "Org/repo"}});
    // "Other/x" has no revision key of its own. Its repository override to "Org/repo" is not
    // consulted, so the default stays.
    EXPECT_EQ(ModelRegistry::resolveRevision("Other/x", "main"), "main");
}

TEST_F(ModelRegistryTest, ServicePinOfTheRecogniser) {
    std::string commit(revision(Repo::parakeetZarin));
    ModelRegistry::setRevisionOverrides({{"Kestrow/parakeet-zarin-coreml", commit}});
    // The override key must equal remotePath of parakeetZarin for the pinned commit to come back.
    EXPECT_EQ(ModelRegistry::resolveRevision(remotePath(Repo::parakeetZarin), "main"), commit);
    // The default passed here is the catalogue revision of parakeetV3, and the expected result is
    // "main". So that revision is "main", and the override key does not match that repository's
    // path.
    EXPECT_EQ(ModelRegistry::resolveRevision(remotePath(Repo::parakeetV3), revision(Repo::parakeetV3)), "main");
}

TEST_F(ModelRegistryTest, OverrideAccessors) {
    ModelRegistry::setRepoOverrides({{"A", "B"}});
    // modifyRepoOverrides edits the current map, so "A" survives next to the added "C".
    ModelRegistry::modifyRepoOverrides([](ModelRegistry::Overrides& o) { o["C"] = "D"; });
    EXPECT_EQ(ModelRegistry::repoOverrides(), (ModelRegistry::Overrides{{"A", "B"}, {"C", "D"}}));
    ModelRegistry::modifyRevisionOverrides([](ModelRegistry::Overrides& o) { o["A"] = "rev"; });
    // The revision map is separate and holds only "A".
    EXPECT_EQ(ModelRegistry::revisionOverrides(), (ModelRegistry::Overrides{{"A", "rev"}}));
    ModelRegistry::setRepoOverrides({});
    EXPECT_TRUE(ModelRegistry::repoOverrides().empty());
}

TEST_F(ModelRegistryTest, RejectedUrlsThrowWithTheAssembledText) {
    ModelRegistry::setBaseURL("https://hub.test");
    try {
        // The space makes the assembled URL fail to parse. The error carries the full assembled
        // text, and what(), describing and errorDescription all give the same message.
        ModelRegistry::resolveModel("Org/repo", "a file.json", "main");
        ADD_FAILURE() << "a space was accepted";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_EQ(error.errorCase(), ModelRegistry::Error::Case::invalidURL);
        EXPECT_EQ(error.text(), "https://hub.test/Org/repo/resolve/main/a file.json");
        EXPECT_EQ(error.errorDescription(),
                  "Invalid URL construction: https://hub.test/Org/repo/resolve/main/a file.json");
        EXPECT_STREQ(error.what(), error.errorDescription().c_str());
        EXPECT_EQ(error.describing(), error.errorDescription());
    }
    // A port that is not numeric breaks parsing for every builder that parses its result.
    ModelRegistry::setBaseURL("http://hub.test:port");
    EXPECT_THROW(ModelRegistry::apiModels("Org/repo", "tree/main"), ModelRegistry::Error);
    EXPECT_THROW(ModelRegistry::apiDatasets("ds", "tree/main"), ModelRegistry::Error);
    EXPECT_THROW(ModelRegistry::resolveDataset("ds", "f", "main"), ModelRegistry::Error);
    // The dataset base is text and never parsed.
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("ds", "main"), "http://hub.test:port/datasets/ds/resolve/main");
    // invalidURL builds an Error, and two errors are equal exactly when their texts are.
    EXPECT_EQ(ModelRegistry::Error::invalidURL("x"), ModelRegistry::Error::invalidURL("x"));
    EXPECT_FALSE(ModelRegistry::Error::invalidURL("x") == ModelRegistry::Error::invalidURL("y"));
}

// Settings may change while other threads read them; a reader sees whole values only.
TEST_F(ModelRegistryTest, ConcurrentReadersAndWriters) {
    const std::string a = "http://a.test";
    // The two URLs differ in length, so a half-written value would match neither and be counted as
    // bad.
    const std::string b =
        "http://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.test";
    ModelRegistry::setBaseURL(a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string url = ModelRegistry::baseURL();
                // A reader may see either base with either override state, because the two
                // settings are written by separate calls. Only values outside the allowed pairs
                // count as bad.
                if (url != a && url != b) bad.fetch_add(1);
                std::string id = ModelRegistry::resolveRepoID("Org/repo");
                if (id != "Org/repo" && id != "Mirror/repo") bad.fetch_add(1);
            }
        });
    }
    // Odd iterations write a and the "Org" to "Mirror" override, and even iterations write b and
    // clear the overrides, for 2000 writes while the readers loop.
    for (int i = 0; i < 2000; ++i) {
        ModelRegistry::setBaseURL(i % 2 ? a : b);
        if (i % 2)
            ModelRegistry::setRepoOverrides({{"Org", "Mirror"}});
        else
            ModelRegistry::setRepoOverrides({});
    }
    stop.store(true);
    for (auto& r : readers) r.join();
    // Zero bad reads means no reader ever saw a value mixed from two writes.
    EXPECT_EQ(bad.load(), 0);
}
