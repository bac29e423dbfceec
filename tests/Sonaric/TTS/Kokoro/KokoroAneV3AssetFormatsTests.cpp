/*
 * Tests for the v3 asset helpers: asset path checks, which manifest files are selected, how base
 * package paths are formed, size and digest matching, tree listing JSON, voice names and voice
 * data, and the paged base listing with its cached index. The free tests build manifests in memory
 * from manifestWith and requiredPaths and read each error through message. The listing fixture
 * stages a pinned set, installs its pins and serves both repositories from the fake hub. Pins are
 * global state set by V3::setPins, so TearDown must clear them before the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroV3Fixture.hpp"

namespace kokoro_v3_asset_formats_tests {

namespace V3 = sonaric::KokoroAneV3Assets;
namespace fs = std::filesystem;
using kokorotest::caughtKokoroError;
using sonaric::KokoroAneError;
using sonaric::KokoroAneVariant;

// Copies each character of the text as one byte, so string fixtures can be fed to the byte-based
// checks.
std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Returns the error's first text, or an empty string when it has none, so each test compares one
// string.
std::string message(const KokoroAneError& error) {
    return error.texts().empty() ? std::string() : error.texts().front();
}

// Every file gets size 1 and a digest of 64 'a' characters, so selection tests never depend on
// file contents. The base block carries the fixture repository, revision, directory "ANE" and
// model list that basePackagePath reads.
V3::Manifest manifestWith(std::vector<std::string> paths, std::int64_t schema = 1) {
    V3::Manifest manifest;
    manifest.schemaVersion = schema;
    manifest.language = "en";
    manifest.base = {kokorov3test::repoId, kokorov3test::baseRevision, "ANE", kokorov3test::baseModels};
    for (auto& path : paths) manifest.files.push_back({std::move(path), 1, std::string(64, 'a')});
    return manifest;
}

// These six are the paths selectFiles demands: dropping any one of them, or listing one twice,
// makes the manifest incomplete.
std::vector<std::string> requiredPaths() {
    return {"fast/native-source.json",
            "fast/KokoroAlbert_32.mlpackage/Manifest.json",
            "fast/KokoroAlbert_64.mlpackage/Manifest.json",
            "fast/KokoroSourceGenerator.mlpackage/Manifest.json",
            "decoder/KokoroDecoderPre_120.mlpackage/Manifest.json",
            "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json"};
}

// Each path is refused with downloadFailed and the message "Unsafe asset path: " followed by the
// path. The list covers empty, absolute, backslash, query, fragment, percent-encoded,
// empty-segment, trailing-slash and dot-segment forms.
TEST(KokoroAneV3AssetPaths, UnsafePathsAreRefusedBeforeAnyUse) {
    for (const char* path :
         {"", "/etc/passwd", "a\\b", "a?b", "a#b", "a%2e", "a//b", "a/", "./a", "a/../b", ".", "..", "fast/./x"}) {
        const auto error = caughtKokoroError([&] { V3::validateAssetPath(path); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed) << path;
        EXPECT_EQ(message(error), std::string("Unsafe asset path: ") + path);
    }
    EXPECT_NO_THROW(V3::validateAssetPath("fast/KokoroAlbert_32.mlpackage/Manifest.json"));
    // Dots inside a segment name pass; only segments that are exactly "." or ".." are refused.
    EXPECT_NO_THROW(V3::validateAssetPath("a..b/c.d"));
    // assetURL runs the same check before it forms a URL.
    EXPECT_EQ(message(caughtKokoroError([] { V3::assetURL("../x", kokorov3test::baseRevision); })),
              "Unsafe asset path: ../x");
}

TEST(KokoroAneV3AssetSelection, KeepsPackagesNativeSourceVocabularyAndTopLevelVoicesInManifestOrder) {
    auto paths = requiredPaths();
    paths.insert(paths.begin() + 1, {"notes/readme.txt", "fast/weights.bin", "fast/KokoroAlbert_32.mlpackage",
                                     "af_heart.bin", "voices/zf_001.bin", "vocab.json", "README.md"});
    std::vector<std::string> kept;
    for (const auto& file : V3::selectFiles(manifestWith(paths))) kept.push_back(file.path);
    EXPECT_EQ(kept, (std::vector<std::string>{"fast/native-source.json", "af_heart.bin", "vocab.json",
                                              "fast/KokoroAlbert_32.mlpackage/Manifest.json",
                                              "fast/KokoroAlbert_64.mlpackage/Manifest.json",
                                              "fast/KokoroSourceGenerator.mlpackage/Manifest.json",
                                              "decoder/KokoroDecoderPre_120.mlpackage/Manifest.json",
                                              "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json"}));
}

// A schema other than 1 is unsupported. A duplicate of a required path counts as incomplete, just
// as a gap does.
TEST(KokoroAneV3AssetSelection, SchemaDuplicatesGapsAndUnsafeSkippedPathsFail) {
    const auto failure = [](const V3::Manifest& manifest) {
        return message(caughtKokoroError([&] { V3::selectFiles(manifest); }));
    };
    EXPECT_EQ(failure(manifestWith(requiredPaths(), 2)), "Unsupported v3 manifest");
    auto twice = requiredPaths();
    twice.push_back("fast/native-source.json");
    EXPECT_EQ(failure(manifestWith(twice)), "Incomplete v3 manifest");
    for (std::size_t drop = 0; drop < requiredPaths().size(); ++drop) {
        auto gap = requiredPaths();
        gap.erase(gap.begin() + static_cast<std::ptrdiff_t>(drop));
        EXPECT_EQ(failure(manifestWith(gap)), "Incomplete v3 manifest") << drop;
    }
    // Checked before the filter: a path the selection would skip still fails.
    auto unsafe = requiredPaths();
    unsafe.push_back("docs/../../outside");
    EXPECT_EQ(failure(manifestWith(unsafe)), "Unsafe asset path: docs/../../outside");
}

TEST(KokoroAneV3AssetSelection, BasePackagePathsFollowTheDirectoryAndCompiledStages) {
    auto manifest = manifestWith({});
    std::vector<std::string> paths;
    // One path per base model, formed from the base directory, the model name and an extension.
    for (const auto& model : manifest.base.models) paths.push_back(V3::basePackagePath(model, manifest));
    // Under "ANE" only Prosody_v2 and Tail_v2 are compiled .mlmodelc bundles; every path ends with
    // a slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"ANE/KokoroAlbert.mlpackage/", "ANE/KokoroPostAlbert.mlpackage/",
                                               "ANE/KokoroAlignment.mlpackage/", "ANE/KokoroProsody_v2.mlmodelc/",
                                               "ANE/KokoroNoise_v2.mlpackage/", "ANE/KokoroVocoder.mlpackage/",
                                               "ANE/KokoroTail_v2.mlmodelc/"}));
    // The compiled set depends on the directory: under "ANE-zh" Noise_v2 also becomes .mlmodelc,
    // while Albert stays a package.
    manifest.base.directory = "ANE-zh";
    EXPECT_EQ(V3::basePackagePath("KokoroNoise_v2", manifest), "ANE-zh/KokoroNoise_v2.mlmodelc/");
    EXPECT_EQ(V3::basePackagePath("KokoroAlbert", manifest), "ANE-zh/KokoroAlbert.mlpackage/");
}

// Both the size and the exact lowercase hex SHA-256 must match; the same digest in upper case is
// refused.
TEST(KokoroAneV3AssetDigests, SizeAndExactLowercaseDigestTextDecide) {
    const auto data = bytes("hello");
    const std::string digest = kokorov3test::sha256("hello");
    EXPECT_TRUE(V3::matches(data, 5, digest));
    EXPECT_FALSE(V3::matches(data, 6, digest));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(V3::matches(data, 5, upper));
}

// A tree entry needs a size. Without an LFS record the git blob id decides; with one, the LFS
// SHA-256 decides and the git id is ignored, so 40 zeros pass and a correct blob id cannot rescue
// a wrong LFS digest.
TEST(KokoroAneV3AssetDigests, TreeEntriesNeedASizeAndPreferTheLfsDigest) {
    const auto data = bytes("hello");
    fakehub::HubRepository repo("x/y");
    repo.addFile("f", "hello", false);
    const std::string blob = repo.file("f")->gitBlobSHA1;
    const std::string sha = kokorov3test::sha256("hello");
    using T = V3::TreeFile;
    EXPECT_TRUE(V3::matches(data, T{"file", "f", 5, blob, std::nullopt}));
    EXPECT_FALSE(V3::matches(data, T{"file", "f", std::nullopt, blob, std::nullopt}));
    EXPECT_FALSE(V3::matches(data, T{"file", "f", 4, blob, std::nullopt}));
    EXPECT_FALSE(V3::matches(data, T{"file", "f", 5, std::nullopt, std::nullopt}));
    EXPECT_TRUE(V3::matches(data, T{"file", "f", 5, std::string(40, '0'), T::LFS{sha}}));
    EXPECT_FALSE(V3::matches(data, T{"file", "f", 5, blob, T::LFS{std::string(64, '0')}}));
    // git's object id of an empty file: "blob 0" and a zero byte.
    EXPECT_TRUE(V3::matches({}, T{"file", "e", 0, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", std::nullopt}));
}

// Optional fields are left out when absent, so the directory entry encodes to just its two keys.
// An entry without a path, or a manifest without a base block, fails to decode.
TEST(KokoroAneV3AssetFormats, TreeFilesRoundTripWithOnlyTheFieldsPresent) {
    const std::vector<V3::TreeFile> files{{"file", "ANE/a", 3, "abc", V3::TreeFile::LFS{"def"}},
                                          {"directory", "ANE/b", std::nullopt, std::nullopt, std::nullopt}};
    const std::string text = V3::encodeTreeFiles(files);
    EXPECT_EQ(V3::decodeTreeFiles(text), files);
    EXPECT_EQ(nlohmann::json::parse(text)[1].size(), 2u);
    EXPECT_THROW(V3::decodeTreeFiles(R"([{"type": "file"}])"), platform::DecodingError);
    EXPECT_THROW(V3::Manifest::decode(R"({"schema_version": 1, "language": "en", "files": []})"),
                 platform::DecodingError);
}

// Accepted names use the language's prefix letter and only lowercase, digit and underscore
// characters. A capital letter or a path piece is refused with the same message as a wrong prefix.
// Spanish and French are refused as unsupported before any name check.
TEST(KokoroAneV3Voices, NamesMustCarryTheirLanguagesPrefixAndOnlyIdCharacters) {
    EXPECT_NO_THROW(V3::validateVoiceName("af_heart", KokoroAneVariant::english));
    EXPECT_NO_THROW(V3::validateVoiceName("zm_010", KokoroAneVariant::mandarin));
    EXPECT_NO_THROW(V3::validateVoiceName("jf_alpha", KokoroAneVariant::japanese));
    const std::vector<std::tuple<std::string, KokoroAneVariant, std::string>> refused{
        {"zf_001", KokoroAneVariant::english, "Voice 'zf_001' does not belong to english"},
        {"af_Heart", KokoroAneVariant::english, "Voice 'af_Heart' does not belong to english"},
        {"af_../x", KokoroAneVariant::english, "Voice 'af_../x' does not belong to english"},
        {"af_heart", KokoroAneVariant::mandarin, "Voice 'af_heart' does not belong to mandarin"},
        {"zf_001", KokoroAneVariant::japanese, "Voice 'zf_001' does not belong to japanese"},
        {"ef_dora", KokoroAneVariant::spanish, "Unsupported ANE-v3 language"},
        {"ff_siwis", KokoroAneVariant::french, "Unsupported ANE-v3 language"}};
    for (const auto& [name, variant, text] : refused) {
        const auto error = caughtKokoroError([&] { V3::validateVoiceName(name, variant); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::invalidVoicePack);
        EXPECT_EQ(message(error), text);
    }
}

// The data must be exactly one pack of finite floats: four bytes short fails, and a NaN or
// infinity written over float 1000 fails.
TEST(KokoroAneV3Voices, VoiceDataIsExactlyOnePackOfFiniteFloats) {
    const std::string good = kokorotest::voiceBinary(1.0f);
    EXPECT_TRUE(V3::isValidVoiceData(bytes(good)));
    EXPECT_FALSE(V3::isValidVoiceData(bytes(good.substr(4))));
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::string damaged = good;
        std::memcpy(damaged.data() + 4 * 1000, &bad, 4);
        EXPECT_FALSE(V3::isValidVoiceData(bytes(damaged)));
    }
}

// Converting the JSON must give the same bytes as the binary fixture for the same value.
TEST(KokoroAneV3Voices, EnglishJsonBecomesTheRawPackAndNamesTheFirstBadRow) {
    const auto converted = V3::voiceDataFromEnglishJSON(kokorotest::voiceJSON(2.0f));
    EXPECT_EQ(std::string(converted.begin(), converted.end()), kokorotest::voiceBinary(2.0f));

    nlohmann::json shifted = nlohmann::json::parse(kokorotest::voiceJSON(2.0f));
    nlohmann::json zeroBased = nlohmann::json::object();
    // Rows are expected under keys "1" to "510"; rekeying them as 0 to 509 leaves "510" absent,
    // and that is the row the error names.
    for (int row = 0; row < 510; ++row) zeroBased[std::to_string(row)] = shifted[std::to_string(row + 1)];
    EXPECT_EQ(message(caughtKokoroError([&] { V3::voiceDataFromEnglishJSON(zeroBased.dump()); })),
              "Invalid English voice row 510");
    auto shortRow = shifted;
    shortRow["7"].erase(0);
    EXPECT_EQ(message(caughtKokoroError([&] { V3::voiceDataFromEnglishJSON(shortRow.dump()); })),
              "Invalid English voice row 7");
    // 1e39 is beyond the float range, so the conversion refuses row 3 rather than storing an
    // infinity.
    auto huge = shifted;
    huge["3"][0] = 1e39;
    EXPECT_EQ(message(caughtKokoroError([&] { V3::voiceDataFromEnglishJSON(huge.dump()); })),
              "Invalid English voice row 3");
}

// ---- The base listing against the fake hub

class KokoroV3ListingTest : public kokorotest::KokoroHubTest {
protected:
    // Stages a pinned set, installs its pins, serves both repositories, decodes the pinned
    // manifest and creates an empty asset root for the listing cache.
    void SetUp() override {
        KokoroHubTest::SetUp();
        set = kokorov3test::makePinnedSet(staging);
        V3::setPins(set.pins);
        hub->addRepository(set.v3);
        hub->addRepository(set.base);
        manifest = V3::Manifest::decode(set.manifest);
        root = directory / "root";
        fs::create_directories(root);
    }
    void TearDown() override {
        // Clears the global pins so later tests start without them.
        V3::setPins(std::nullopt);
        KokoroHubTest::TearDown();
    }
    // The hub endpoint for the recursive listing of the base "ANE" directory at the pinned
    // revision; pagination links are checked against it.
    std::string treePath() const {
        return "/api/models/" + kokorov3test::repoId + "/tree/" + kokorov3test::baseRevision + "/ANE";
    }

    kokorov3test::PinnedSet set;
    V3::Manifest manifest;
    fs::path root;
};

TEST_F(KokoroV3ListingTest, PagesAreFollowedFilteredAndCachedInTheIndex) {
    // A page size of 7 forces the listing across several Link-chained pages.
    hub->setPageSize(7);
    const auto files = V3::baseFiles(manifest, root);
    const auto pages = treeRequests();
    ASSERT_GT(pages.size(), 2u);
    // Only the first request carries this query; later pages follow the hub's next links.
    EXPECT_EQ(pages.front().query, "recursive=true&limit=1000");
    for (const auto& file : files) {
        EXPECT_EQ(file.type, "file");
        EXPECT_EQ(file.path.find("README"), std::string::npos);
        EXPECT_EQ(file.path.find("KokoroOther"), std::string::npos);
    }
    // Counts the base files whose path starts with "ANE/Kokoro", leaving out "ANE/KokoroOther";
    // the listing must return exactly that many, all of type "file".
    std::size_t packaged = 0;
    for (const auto& [path, file] : set.base.files())
        if (path.starts_with("ANE/Kokoro") && !path.starts_with("ANE/KokoroOther")) ++packaged;
    EXPECT_EQ(files.size(), packaged);
    // The filtered listing is written to base-index-v3.json in the asset root.
    EXPECT_EQ(V3::decodeTreeFiles(readFile(root / "base-index-v3.json")), files);

    // The index answers the next time, offline too.
    sonaric::ModelHub::setOfflineMode(true);
    // Offline, the index alone answers and no tree request is added.
    EXPECT_EQ(V3::baseFiles(manifest, root), files);
    EXPECT_EQ(treeRequests().size(), pages.size());
}

TEST_F(KokoroV3ListingTest, ADamagedIndexIsRebuiltFromTheHub) {
    // A truncated index does not decode, so baseFiles fetches the listing again in a single
    // request and rewrites the index.
    writeFile(root / "base-index-v3.json", "[{\"type\": ");
    const auto files = V3::baseFiles(manifest, root);
    EXPECT_EQ(treeRequests().size(), 1u);
    EXPECT_EQ(V3::decodeTreeFiles(readFile(root / "base-index-v3.json")), files);
}

TEST_F(KokoroV3ListingTest, ForeignRepeatedAndFailedPagesAreRefused) {
    const std::string path = treePath();
    // A next link to another host, to another repository, or back to the first page is refused.
    const std::vector<std::pair<std::string, std::string>> links{
        {"http://127.0.0.2:1/api/models/" + kokorov3test::repoId + "/tree/x", "Invalid pagination URL"},
        {hub->baseURL() + "/api/models/Other/repo/tree/x", "Invalid pagination URL"},
        {hub->baseURL() + path + "?recursive=true&limit=1000", "Repeated asset listing page"}};
    for (const auto& [link, text] : links) {
        // Each case queues one answer whose Link header points to the bad URL.
        hub->enqueue(path,
                     fakehub::Answer::withStatus(
                         200, {{"Content-Type", "application/json"}, {"Link", "<" + link + ">; rel=\"next\""}}, "[]"));
        EXPECT_EQ(message(caughtKokoroError([&] { V3::baseFiles(manifest, root); })), text) << link;
    }
    // An error status aborts the listing, and no index is written.
    hub->enqueue(path, fakehub::Answer::withStatus(500, {}, "[]"));
    EXPECT_EQ(message(caughtKokoroError([&] { V3::baseFiles(manifest, root); })),
              "Unable to list pinned base packages");
    EXPECT_FALSE(fs::exists(root / "base-index-v3.json"));
}

// Removing one file of a required package makes the listing incomplete even though every package
// folder is still present.
TEST_F(KokoroV3ListingTest, AMissingRequiredPackageFileIsIncomplete) {
    hub->updateRepository(
        kokorov3test::repoId, [](fakehub::HubRepository& r) { r.removeFile("ANE/KokoroTail_v2.mlmodelc/model.mil"); },
        kokorov3test::baseRevision);
    EXPECT_EQ(message(caughtKokoroError([&] { V3::baseFiles(manifest, root); })),
              "Pinned base packages are incomplete");
}

}  // namespace kokoro_v3_asset_formats_tests
