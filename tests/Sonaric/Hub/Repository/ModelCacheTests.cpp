/*
 * Tests how the model hub's cache decides which local files to trust. It covers content checks
 * against published sizes and SHA-256 or git blob identifiers, presence and completeness checks
 * for compiled model bundles, the revision marker that decides whether a repository folder is
 * kept, and reconciling an unmarked pinned folder with a remote listing. Each test builds files
 * under the fixture's temporary `directory`, mostly in its `repo` folder, then calls static
 * ModelHub functions directly. It checks their results, the files left on disk and the logged
 * messages. Table-driven tests wrap each case in SCOPED_TRACE, and those that reuse the folder
 * wipe it first so cases never see each other's files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/LocalInventory.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace {

using namespace sonaric;
using repotest::RepositoryTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A 40-digit hex revision, used wherever a pinned revision other than "main" is needed; markers
// written for it hold this text plus a newline.
constexpr const char* pinned = "0123456789abcdef0123456789abcdef01234567";

// Hex digest of `content`, used to build the published identifiers the verification and
// reconciliation tests compare local files against.
std::string sha256(const std::string& content) {
    return platform::SHA256::hash(content).hexString();
}

class ModelCacheTest : public RepositoryTest {
protected:
    // Not created here: tests write straight into it, and tests that remove it rely on writeFile
    // creating parent directories again.
    fs::path folder() const { return directory / "repo"; }

    // A usable bundle stand-in: a directory with "coremldata.bin".
    void makeBundle(const fs::path& bundle) { writeFile(bundle / "coremldata.bin", "data"); }

    // A listed file for `path` with this content, published with its SHA-256.
    static RemoteFile listed(const std::string& path, const std::string& content) {
        // Size and LFS SHA-256 both come from `content`, so a local file with exactly this content
        // is one reconcileCache can prove.
        return RemoteFile{path, static_cast<std::int64_t>(content.size()),
                          RemoteFile::ContentID::lfsSHA256(sha256(content))};
    }
};

// ---- Verification of local files against the published description ----

TEST_F(ModelCacheTest, GitBlobIdentifierCoversTheHeaderAndTheContent) {
    writeFile(folder() / "abc.txt", "abc");
    // git hash-object of "abc": SHA-1 of "blob 3", a zero byte and the three bytes.
    const std::string blob = "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f";
    // With the right size and identifier the file matches.
    EXPECT_TRUE(ModelHub::localFileMatches(3, RemoteFile::ContentID::gitBlobSHA1(blob), folder() / "abc.txt"));
    // A size of -1 means unknown: the size check is skipped and the identifier alone decides.
    EXPECT_TRUE(ModelHub::localFileMatches(-1, RemoteFile::ContentID::gitBlobSHA1(blob), folder() / "abc.txt"));
    // A wrong size fails even with the right identifier.
    EXPECT_FALSE(ModelHub::localFileMatches(4, RemoteFile::ContentID::gitBlobSHA1(blob), folder() / "abc.txt"));
    // The identifier kind matters as well as the digest: an LFS SHA-256 of other content rejects
    // the same file.
    EXPECT_FALSE(ModelHub::localFileMatches(3, RemoteFile::ContentID::lfsSHA256(sha256("abd")), folder() / "abc.txt"));
}

TEST_F(ModelCacheTest, PublishedDescriptionsThatCannotMatch) {
    const std::string content = fakehub::patternBytes(2'500'000, 7);  // several hash reads
    writeFile(folder() / "big.bin", content);
    writeFile(folder() / "empty.bin", "");
    fs::create_directories(folder() / "dir.bin");
    const std::string digest = sha256(content);
    std::string upper = digest;
    // Upper-case copy of the digest, to show the digest comparison ignores case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::int64_t size;
        std::optional<RemoteFile::ContentID> id;
        std::string file;
        bool matches;
    };
    const auto size = static_cast<std::int64_t>(content.size());
    // A digest must be exactly 64 hex digits; a 64-digit value given as a git SHA-1 never matches;
    // a missing identifier fails even when the size is right; a missing file, a directory or a
    // path through a file gives false rather than an exception.
    const std::vector<Case> cases = {
        {"right digest", size, RemoteFile::ContentID::lfsSHA256(digest), "big.bin", true},
        {"upper-case digest", size, RemoteFile::ContentID::lfsSHA256(upper), "big.bin", true},
        {"unknown size", -1, RemoteFile::ContentID::lfsSHA256(digest), "big.bin", true},
        {"other size", size - 1, RemoteFile::ContentID::lfsSHA256(digest), "big.bin", false},
        {"63 digits", size, RemoteFile::ContentID::lfsSHA256(digest.substr(1)), "big.bin", false},
        {"65 digits", size, RemoteFile::ContentID::lfsSHA256(digest + "0"), "big.bin", false},
        {"not hex", size, RemoteFile::ContentID::lfsSHA256("g" + digest.substr(1)), "big.bin", false},
        {"SHA-256 length as git id", size, RemoteFile::ContentID::gitBlobSHA1(digest), "big.bin", false},
        {"no identifier", size, std::nullopt, "big.bin", false},
        {"empty file, empty digest", 0,
         RemoteFile::ContentID::lfsSHA256("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
         "empty.bin", true},
        {"missing file", size, RemoteFile::ContentID::lfsSHA256(digest), "none.bin", false},
        {"directory", 0, RemoteFile::ContentID::lfsSHA256(sha256("")), "dir.bin", false},
        {"path through a file", 0, RemoteFile::ContentID::lfsSHA256(sha256("")), "empty.bin/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size and identifier come from each case, while the path is always resolved inside
        // the repository folder.
        EXPECT_EQ(ModelHub::localFileMatches(c.size, c.id, folder() / c.file), c.matches);
    }
}

TEST_F(ModelCacheTest, HexRendering) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Each byte gives two lower-case digits with zero padding: 0x00 gives "00" and 0x0f gives
    // "0f".
    EXPECT_EQ(hexEncodedString(bytes), "000fa0ff");
    EXPECT_FALSE(ModelHub::containsNonHexCharacter("0123456789abcdef"));
    EXPECT_TRUE(ModelHub::containsNonHexCharacter("abcG"));
    // Only lower-case digits count as hex here, although localFileMatches above still accepts an
    // upper-case digest.
    EXPECT_TRUE(ModelHub::containsNonHexCharacter("ABC"));
}

// ---- Presence tests ----

TEST_F(ModelCacheTest, BundlesCountOnlyWhenUsableAndComplete) {
    // A bundle counts as present only if it is a directory holding coremldata.bin and no
    // unfinished download; a leftover ".partial.etag" alone does not make it incomplete.
    makeBundle(folder() / "Good.mlmodelc");
    fs::create_directories(folder() / "NoData.mlmodelc/weights");
    makeBundle(folder() / "Partial.mlmodelc");
    writeFile(folder() / "Partial.mlmodelc/weights/deep/weight.bin.partial", "x");
    makeBundle(folder() / "EtagOnly.mlmodelc");
    writeFile(folder() / "EtagOnly.mlmodelc/weight.bin.partial.etag", "\"e\"");
    writeFile(folder() / "File.mlmodelc", "not a directory");
    writeFile(folder() / "vocab.json", "{}");
    fs::create_directories(folder() / "sub");

    // "sub" is a plain directory and counts as present; "../repo/vocab.json" leads to an existing
    // file yet is reported, so names that leave the folder are refused.
    ModelNames::FileNameSet names{"Good.mlmodelc", "NoData.mlmodelc",   "Partial.mlmodelc", "EtagOnly.mlmodelc",
                                  "File.mlmodelc", "Absent.mlmodelc",   "vocab.json",       "missing.json",
                                  "sub",           "../repo/vocab.json"};
    // Results come back in byte order, so "../" sorts first and lower-case "missing.json" sorts
    // last.
    EXPECT_THAT(ModelHub::missingOrIncompleteFiles(names, folder()),
                ElementsAre("../repo/vocab.json", "Absent.mlmodelc", "File.mlmodelc", "NoData.mlmodelc",
                            "Partial.mlmodelc", "missing.json"));
    EXPECT_TRUE(logged("Missing coremldata.bin in NoData.mlmodelc"));
    // Plain existence: an unusable bundle directory is present.
    EXPECT_THAT(ModelHub::missingFiles(names, folder()),
                ElementsAre("../repo/vocab.json", "Absent.mlmodelc", "missing.json"));
}

// A real compiled bundle: its 12 weights go to weights/weight.bin; with `inlineOnly` nothing does.
void writeCompiledBundle(const fs::path& bundle, bool inlineOnly = false) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", DataType::fp32, {1, 4});
    // With `inlined` the weight tensor stays inside the program, which gives a bundle that needs
    // no weight file.
    const auto storage = inlineOnly ? BundleWriter::Storage::inlined : BundleWriter::Storage::automatic;
    // 12 fp32 values of 0.5 in a 3x4 tensor, so the weight file holds at least 48 bytes of data.
    auto w = main.constant("w", BundleWriter::tensor(DataType::fp32, {3, 4}, std::vector<double>(12, 0.5)), storage);
    auto b = main.constant("b", BundleWriter::tensor(DataType::fp32, {3}, {0, 1, 2}));
    main.output(main.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "y"));
    writer.writeCompiled(bundle);
}

// For each case a fresh bundle is damaged, then the runtime's own list of missing files is
// compared with ModelHub's completeness checks, which must agree on every case except a missing
// coremldata.bin.
TEST_F(ModelCacheTest, AnInstalledBundleNeedsEveryFileItsLoadReads) {
    const fs::path outside = directory / "outside.bin";
    writeFile(outside, "elsewhere");
    const std::string weightPath = "@model_path/weights/weight.bin";
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle)> damage;
        std::vector<std::string> runtimeMissing;  // what the model runtime says it lacks
        // Defaults to false, so cases that leave it out expect an incomplete bundle.
        bool complete = false;
    };
    const std::vector<Case> cases = {
        {"complete", [](const fs::path&) {}, {}, true},
        {"metadata.json gone (the loader does without)",
         [](const fs::path& b) { fs::remove(b / "metadata.json"); },
         {},
         true},
        {"weight file gone", [](const fs::path& b) { fs::remove(b / "weights/weight.bin"); }, {weightPath}},
        {"weights folder gone", [](const fs::path& b) { fs::remove_all(b / "weights"); }, {weightPath}},
        {"a folder where the weight file was",
         [](const fs::path& b) {
             fs::remove(b / "weights/weight.bin");
             fs::create_directories(b / "weights/weight.bin");
         },
         {weightPath}},
        {"weight file a dangling link",
         [](const fs::path& b) {
             fs::remove(b / "weights/weight.bin");
             fs::create_symlink(b / "nowhere.bin", b / "weights/weight.bin");
         },
         {weightPath}},
        {"weight file a link out of the bundle",
         [&](const fs::path& b) {
             fs::remove(b / "weights/weight.bin");
             fs::create_symlink(outside, b / "weights/weight.bin");
         },
         {weightPath}},
        {"weight file cut to half its size",
         [](const fs::path& b) {
             // Halving the weight file leaves records that point past its end.
             fs::resize_file(b / "weights/weight.bin", fs::file_size(b / "weights/weight.bin") / 2);
         },
         {weightPath}},
        {"weight file short of its last byte (the record's data no longer fits)",
         [](const fs::path& b) {
             // One byte short already counts as missing while one byte more is fine, so the check
             // is a lower bound on the size the weight records need.
             fs::resize_file(b / "weights/weight.bin", fs::file_size(b / "weights/weight.bin") - 1);
         },
         {weightPath}},
        {"weight file grown by a byte",
         [](const fs::path& b) { std::ofstream(b / "weights/weight.bin", std::ios::binary | std::ios::app) << 'x'; },
         {},
         true},
        {"weight data overwritten in place (the test reads sizes, not weights)",
         [](const fs::path& b) {
             // Overwriting the last four bytes keeps the length, so the bundle stays complete even
             // though its weights changed.
             std::fstream file(b / "weights/weight.bin", std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(-4, std::ios::end);
             file << "zzzz";
         },
         {},
         true},
        {"program gone", [](const fs::path& b) { fs::remove(b / "model.mil"); }, {"model.mil"}},
        {"program a pipe",
         [](const fs::path& b) {
             fs::remove(b / "model.mil");
             // An ASSERT inside the lambda only leaves the lambda, but the failure is still
             // recorded for this case.
             ASSERT_EQ(::mkfifo((b / "model.mil").c_str(), 0600), 0);
         },
         {"model.mil"}},
        {"coremldata.bin gone", [](const fs::path& b) { fs::remove(b / "coremldata.bin"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty folder, so damage from the last case cannot carry over.
        fs::remove_all(folder());
        const fs::path bundle = folder() / "Model.mlmodelc";
        writeCompiledBundle(bundle);
        // Without this the weight-file cases would damage nothing and pass for the wrong reason.
        ASSERT_TRUE(fs::exists(bundle / "weights/weight.bin"));
        c.damage(bundle);
        EXPECT_EQ(coreml::MLModel::missingBundleFiles(bundle), c.runtimeMissing);
        EXPECT_EQ(ModelHub::hasAllBundleFiles(bundle), c.complete);
        // Only whether the list is empty is compared, which ties the folder-level check to the
        // per-bundle one.
        EXPECT_EQ(ModelHub::missingInstalledFiles({"Model.mlmodelc"}, folder()).empty(), c.complete);
        // Names alone do not see it: the folder is there.
        EXPECT_THAT(ModelHub::missingFiles({"Model.mlmodelc"}, folder()), IsEmpty());
    }
}

TEST_F(ModelCacheTest, InstalledFilesOfAFolder) {
    // Unlike missingOrIncompleteFiles, this check needs the program and the weight file, so
    // makeBundle's stub is not enough.
    writeCompiledBundle(folder() / "Weighted.mlmodelc");
    writeCompiledBundle(folder() / "Inline.mlmodelc", true);
    ASSERT_FALSE(fs::exists(folder() / "Inline.mlmodelc/weights/weight.bin"));
    makeBundle(folder() / "Stub.mlmodelc");  // no program at all
    writeFile(folder() / "File.mlmodelc", "not a directory");
    writeFile(folder() / "vocab.json", "{}");
    fs::create_directories(folder() / "sub");
    ModelNames::FileNameSet names{"Weighted.mlmodelc", "Inline.mlmodelc", "Stub.mlmodelc", "File.mlmodelc",
                                  "Absent.mlmodelc",   "vocab.json",      "missing.json",  "sub",
                                  "../repo/vocab.json"};
    // An inline-only bundle without a weight file counts as installed, while Stub, which has
    // coremldata.bin but no program, does not.
    EXPECT_THAT(ModelHub::missingInstalledFiles(names, folder()),
                ElementsAre("../repo/vocab.json", "Absent.mlmodelc", "File.mlmodelc", "Stub.mlmodelc", "missing.json"));
    // An empty name set yields an empty result even though the folder holds files.
    EXPECT_THAT(ModelHub::missingInstalledFiles({}, folder()), IsEmpty());
    // When the folder itself is absent, every name is reported.
    EXPECT_THAT(ModelHub::missingInstalledFiles({"Weighted.mlmodelc"}, directory / "nowhere"),
                ElementsAre("Weighted.mlmodelc"));
    EXPECT_TRUE(messages().empty()) << "the test logs nothing";
}

// validateModelBundle throws a PlatformError in the cocoa domain whose code, description and file
// path name the failure; for missing data the path is the coremldata.bin inside the bundle.
TEST_F(ModelCacheTest, BundleCheckErrors) {
    fs::create_directories(folder() / "NoData.mlmodelc");
    writeFile(folder() / "File.mlmodelc", "x");
    struct Case {
        const char* name;
        std::int64_t code;
        std::string description;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"Absent.mlmodelc", 4, "Model file not found: Absent.mlmodelc", folder() / "Absent.mlmodelc"},
        {"File.mlmodelc", 259, "Model path is not a directory: File.mlmodelc", folder() / "File.mlmodelc"},
        {"NoData.mlmodelc", 259, "Missing coremldata.bin in model: NoData.mlmodelc",
         folder() / "NoData.mlmodelc/coremldata.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The second argument is the name shown in the error's description, separate from the
            // path that is checked.
            ModelHub::validateModelBundle(folder() / c.name, c.name);
            // Reached only when no error was thrown.
            ADD_FAILURE() << "no error";
        } catch (const platform::PlatformError& e) {
            EXPECT_TRUE(e.is(platform::ErrorDomain::cocoa, c.code));
            EXPECT_EQ(e.errorDescription(), c.description);
            EXPECT_EQ(e.filePath(), c.path.string());
        }
    }
    makeBundle(folder() / "Good.mlmodelc");
    EXPECT_NO_THROW(ModelHub::validateModelBundle(folder() / "Good.mlmodelc", "Good.mlmodelc"));
}

// ---- Revision marker and folder preparation ----

TEST_F(ModelCacheTest, FolderIsKeptOnlyUnderItsRevision) {
    // prepareRepoDirectory keeps a folder's contents only when its marker, trimmed of surrounding
    // blanks and line ends, equals the revision case-sensitively; an unmarked folder survives only
    // under "main".
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // none: no marker file
        std::string revision;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"matching marker", std::string(pinned) + "\n", pinned, true},
        {"marker with blanks", "  " + std::string(pinned) + " \r\n\n", pinned, true},
        {"other revision", "fedcba9876543210fedcba9876543210fedcba98\n", pinned, false},
        {"case differs", "MAIN\n", "main", false},
        {"other revision under main", std::string(pinned) + "\n", "main", false},
        {"not UTF-8", "\xff\xfe" + std::string(pinned), pinned, false},
        {"unmarked pinned", std::nullopt, pinned, false},
        {"unmarked main", std::nullopt, "main", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        writeFile(folder() / "model.bin", "weights");
        if (c.marker) writeFile(folder() / ".sonaric-revision", *c.marker);
        // A wiped folder is recreated at once, so the folder always exists afterwards.
        ModelHub::prepareRepoDirectory(folder(), c.revision);
        EXPECT_TRUE(fs::is_directory(folder()));
        EXPECT_EQ(fs::exists(folder() / "model.bin"), c.kept);
        // A wiped pinned folder gets a fresh marker that revisionMarkerState then accepts.
        if (!c.kept && c.revision != "main") {
            EXPECT_EQ(readFile(folder() / ".sonaric-revision"), c.revision + "\n");
            EXPECT_EQ(ModelHub::revisionMarkerState(folder(), c.revision), ModelHub::RevisionMarkerState::matches);
        }
        // Under "main" no marker is written, so the folder stays unmarked.
        if (!c.kept && c.revision == "main") {
            EXPECT_FALSE(fs::exists(folder() / ".sonaric-revision"));
        }
    }
    fs::remove_all(folder());
    // Missing parents of a nested folder are created along with its marker.
    ModelHub::prepareRepoDirectory(folder() / "family/variant", pinned);
    EXPECT_EQ(readFile(folder() / "family/variant/.sonaric-revision"), std::string(pinned) + "\n");
}

// The marker is read before every load: what is not a small regular file there is an unreadable
// marker at once (no wait on a FIFO, no endless read of a device, no sparse file read whole), and
// the folder of a pinned revision is then made afresh with a proper marker.
TEST_F(ModelCacheTest, AMarkerThatIsNotASmallRegularFileIsUnreadable) {
    // Each hostile kind of file is planted in the marker's place, and each must read as unreadable
    // and cause the pinned folder to be rebuilt.
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        fs::remove_all(folder());
        writeFile(folder() / "model.bin", "weights");
        test_support::plantHostileFile(kind, folder() / ".sonaric-revision", 4096);
        EXPECT_EQ(ModelHub::revisionMarkerState(folder(), pinned), ModelHub::RevisionMarkerState::unreadable);
        ModelHub::prepareRepoDirectory(folder(), pinned);
        EXPECT_FALSE(fs::exists(folder() / "model.bin"));
        EXPECT_EQ(readFile(folder() / ".sonaric-revision"), std::string(pinned) + "\n");
    }
    // The largest marker still read.
    writeFile(folder() / ".sonaric-revision", std::string(pinned) + std::string(4096 - 40, ' '));
    EXPECT_EQ(ModelHub::revisionMarkerState(folder(), pinned), ModelHub::RevisionMarkerState::matches);
}

TEST_F(ModelCacheTest, EnsureDirectoryReplacesAFileInTheWay) {
    writeFile(folder() / "a", "blocking");
    // A regular file where a parent directory must go is removed and the whole chain is created,
    // with a log line naming the file.
    ModelHub::ensureDirectory(folder() / "a/b/c");
    EXPECT_TRUE(fs::is_directory(folder() / "a/b/c"));
    EXPECT_TRUE(logged("Removing file blocking directory creation: " + (folder() / "a").string()));
    // Clearing the log means the next check sees only what the second call logs.
    log->clear();
    ModelHub::ensureDirectory(folder() / "a/b");
    // When the directory already exists, nothing is removed and nothing is logged.
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(ModelCacheTest, DeletingACorruptCache) {
    // A folder that does not exist is no error and logs nothing.
    ModelHub::deleteCorruptedCache(folder());
    EXPECT_THAT(messages(), IsEmpty());
    makeBundle(folder() / "X.mlmodelc");
    ModelHub::deleteCorruptedCache(folder());
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(logged("Successfully deleted corrupted cache at " + folder().string()));
}

TEST_F(ModelCacheTest, FileNotFoundClassification) {
    // Wraps a PlatformError, with an optional underlying error, in an exception_ptr, which is the
    // form isFileNotFoundError takes.
    auto make = [](std::string_view domain, std::int64_t code, std::exception_ptr under = nullptr) {
        return std::make_exception_ptr(platform::PlatformError(std::string(domain), code, "", under));
    };
    // Codes 4 and 260 count in the cocoa domain; ENOENT counts in the posix domain.
    EXPECT_TRUE(ModelHub::isFileNotFoundError(make(platform::ErrorDomain::cocoa, 4)));
    EXPECT_TRUE(ModelHub::isFileNotFoundError(make(platform::ErrorDomain::cocoa, 260)));
    EXPECT_TRUE(ModelHub::isFileNotFoundError(make(platform::ErrorDomain::posix, ENOENT)));
    // A wrapper with another code still counts when its underlying error is a posix ENOENT.
    EXPECT_TRUE(ModelHub::isFileNotFoundError(
        make(platform::ErrorDomain::cocoa, 512, make(platform::ErrorDomain::posix, ENOENT))));
    EXPECT_FALSE(ModelHub::isFileNotFoundError(make(platform::ErrorDomain::posix, EACCES)));
    // The same code in another domain does not count, and an exception that is not a PlatformError
    // is simply false.
    EXPECT_FALSE(ModelHub::isFileNotFoundError(make(platform::ErrorDomain::url, 4)));
    EXPECT_FALSE(ModelHub::isFileNotFoundError(std::make_exception_ptr(platform::CancellationError())));
}

TEST_F(ModelCacheTest, TruncatedFilesCompareLocalWithPublishedSizes) {
    writeFile(folder() / "short.bin", "12");
    writeFile(folder() / "long.bin", "123456");
    writeFile(folder() / "exact.bin", "1234");
    writeFile(folder() / "B.mlmodelc/weights/weight.bin", "1");
    // Listing paths carry the "sub" prefix passed below; the results drop it and are resolved in
    // the folder.
    const std::vector<RemoteFile> listing = {
        {"sub/short.bin", 4, std::nullopt},
        {"sub/long.bin", 4, std::nullopt},
        {"sub/exact.bin", 4, std::nullopt},
        {"sub/zero.bin", 0, std::nullopt},
        {"sub/unknown.bin", -1, std::nullopt},
        {"sub/absent.bin", 3, std::nullopt},
        {"sub/B.mlmodelc/weights/weight.bin", 9, std::nullopt},
        {"sub/../../escape", 9, std::nullopt},
    };
    // Only files shorter locally than published are reported, as "path (local/published bytes)",
    // with an absent file counted as 0 bytes; longer, exact, zero-size, unknown-size and escaping
    // entries are left out, and the order is by bytes.
    EXPECT_THAT(
        ModelHub::truncatedFiles(listing, folder(), "sub"),
        ElementsAre("B.mlmodelc/weights/weight.bin (1/9 bytes)", "absent.bin (0/3 bytes)", "short.bin (2/4 bytes)"));
}

// ---- Inventory and reconciliation of an unmarked pinned folder ----

TEST_F(ModelCacheTest, InventoryOfAnUnmarkedPinnedFolder) {
    makeBundle(folder() / "Encoder.mlmodelc");
    writeFile(folder() / "Encoder.mlmodelc/weights/weight.bin", "w");
    writeFile(folder() / "vocab.json", "{}");
    writeFile(folder() / "nested/extra.txt", "t");
    writeFile(folder() / "model.bin.partial", "p");
    writeFile(folder() / "model.bin.partial.etag", "e");
    writeFile(directory / "outside.txt", "secret");
    fs::create_symlink(directory / "outside.txt", folder() / "link-out.txt");
    fs::create_symlink(folder() / "vocab.json", folder() / "link-in.json");

    // A folder named *.mlmodelc is listed under bundles and its contents are not listed as files;
    // partial downloads and their etags are skipped; a link leading out of the folder is dropped
    // while one inside it is kept.
    auto inventory = ModelHub::localInventory(folder(), pinned);
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->bundles, (std::set<std::string>{"Encoder.mlmodelc"}));
    EXPECT_EQ(inventory->files, (std::set<std::string>{"link-in.json", "nested/extra.txt", "vocab.json"}));

    // An inventory exists only for a pinned revision, an existing folder and no marker naming
    // another revision.
    EXPECT_EQ(ModelHub::localInventory(folder(), "main"), std::nullopt);
    EXPECT_EQ(ModelHub::localInventory(directory / "absent", pinned), std::nullopt);
    writeFile(folder() / ".sonaric-revision", "other\n");
    EXPECT_EQ(ModelHub::localInventory(folder(), pinned), std::nullopt);

    makeBundle(directory / "Whole.mlmodelc");
    auto bundleFolder = ModelHub::localInventory(directory / "Whole.mlmodelc", pinned);
    ASSERT_TRUE(bundleFolder);
    // When the folder itself is a bundle, it shows up as the empty relative name.
    EXPECT_EQ(bundleFolder->bundles, (std::set<std::string>{""}));
}

TEST_F(ModelCacheTest, ReconciliationProvesWhatItCanDropsWhatIsNotListedAndKeepsEveryListedFile) {
    const std::string coreml = "core", weight = "weights!", vocab = "{\"a\":1}", config = "cfg";
    writeFile(folder() / "Encoder.mlmodelc/coremldata.bin", coreml);
    // Not proved: it stays until the download renames a checked copy over it, and what its bundle
    // holds beyond the listing goes.
    writeFile(folder() / "Encoder.mlmodelc/weights/weight.bin", "tampered");
    writeFile(folder() / "Encoder.mlmodelc/extra.bin", "unlisted");
    writeFile(folder() / "Decoder.mlmodelc/coremldata.bin", coreml);
    writeFile(folder() / "Decoder.mlmodelc/weights/weight.bin", weight);
    writeFile(folder() / "Stale.mlmodelc/coremldata.bin", coreml);  // no longer listed
    writeFile(folder() / "vocab.json", vocab);
    writeFile(folder() / "vocab.json.partial", "stale");
    writeFile(folder() / "vocab.json.partial.etag", "\"old\"");
    writeFile(folder() / "config.json", config);  // listed without an identifier
    writeFile(folder() / "notes.txt", "unlisted");
    writeFile(folder() / ".hidden", "unlisted");
    writeFile(folder() / "late.bin.partial", "resume me");  // listed, not yet downloaded

    const std::vector<RemoteFile> listing = {
        listed("models/Encoder.mlmodelc/coremldata.bin", coreml),
        listed("models/Encoder.mlmodelc/weights/weight.bin", weight),
        listed("models/Decoder.mlmodelc/coremldata.bin", coreml),
        listed("models/Decoder.mlmodelc/weights/weight.bin", weight),
        listed("models/vocab.json", vocab),
        RemoteFile{"models/config.json", 3, std::nullopt},
        listed("models/late.bin", "late content"),
    };
    // Listing paths under "models" map onto the folder; the result is the set of absolute paths
    // whose content matches the listed identifier.
    const auto proved = ModelHub::reconcileCache(folder(), pinned, listing, "models");

    ASSERT_TRUE(proved);
    EXPECT_EQ(*proved, (std::set<fs::path>{folder() / "Encoder.mlmodelc/coremldata.bin",
                                           folder() / "Decoder.mlmodelc/coremldata.bin",
                                           folder() / "Decoder.mlmodelc/weights/weight.bin", folder() / "vocab.json"}));
    // The tampered weight file is listed but not proved, so it stays on disk and only its absence
    // from the proved set shows the mismatch.
    EXPECT_EQ(readFile(folder() / "Encoder.mlmodelc/weights/weight.bin"), "tampered");
    EXPECT_EQ(readFile(folder() / "Encoder.mlmodelc/coremldata.bin"), coreml);
    // Unlisted files inside a listed bundle go, and so does a whole bundle that is no longer
    // listed.
    EXPECT_FALSE(fs::exists(folder() / "Encoder.mlmodelc/extra.bin"));
    EXPECT_FALSE(fs::exists(folder() / "Stale.mlmodelc"));
    EXPECT_EQ(readFile(folder() / "Decoder.mlmodelc/weights/weight.bin"), weight);
    EXPECT_EQ(readFile(folder() / "vocab.json"), vocab);
    // Partial downloads and their etags are removed, even for late.bin, which is listed but not
    // yet downloaded.
    EXPECT_FALSE(fs::exists(folder() / "vocab.json.partial"));
    EXPECT_FALSE(fs::exists(folder() / "vocab.json.partial.etag"));
    EXPECT_EQ(readFile(folder() / "config.json"), config) << "listed, though nothing proves it";
    EXPECT_FALSE(fs::exists(folder() / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder() / ".hidden"));
    EXPECT_FALSE(fs::exists(folder() / "late.bin.partial"));
    // Reconciliation ends by writing the marker, which is what stops the second run below from
    // acting.
    EXPECT_EQ(readFile(folder() / ".sonaric-revision"), std::string(pinned) + "\n");

    // Marked now: a second reconciliation changes nothing.
    writeFile(folder() / "notes.txt", "new");
    ModelHub::reconcileCache(folder(), pinned, listing, "models");
    // With the marker in place localInventory gives nothing, so the new unlisted file survives.
    EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
}

TEST_F(ModelCacheTest, ReconciliationDoesNothingWithoutAnInventory) {
    writeFile(folder() / "notes.txt", "kept");
    // Under "main" there is no inventory: the result is nullopt, nothing is deleted and no marker
    // is written.
    EXPECT_EQ(ModelHub::reconcileCache(folder(), "main", {}, std::nullopt), std::nullopt);
    EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder() / ".sonaric-revision"));
    // An absent folder is not created.
    ModelHub::reconcileCache(directory / "absent", pinned, {}, std::nullopt);
    EXPECT_FALSE(fs::exists(directory / "absent"));
}

TEST_F(ModelCacheTest, ReconciliationRefusesAListedPathOutsideTheFolderBeforeDeletingAnything) {
    writeFile(folder() / "notes.txt", "unlisted");
    writeFile(directory / "victim.txt", "keep me");
    const std::vector<RemoteFile> listing = {listed("../victim.txt", "other")};
    // A listed path that resolves outside the folder throws ModelPathError before any file is
    // removed or any marker is written.
    EXPECT_THROW(ModelHub::reconcileCache(folder(), pinned, listing, std::nullopt), ModelPathError);
    EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
    EXPECT_EQ(readFile(directory / "victim.txt"), "keep me");
    EXPECT_FALSE(fs::exists(folder() / ".sonaric-revision"));
}

}  // namespace
