/*
 * Checks DownloadError's fixed user-facing texts, equality and describing() output, plus
 * RetryAfterHint's description and DownloadConfig's defaults. It also drives the process-wide
 * offline switch through ModelHub::checkOnline. These tests do not use HubTest, so nothing resets
 * the offline switch for them; the last test turns it off itself.
 */
#include <gtest/gtest.h>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"

using sonaric::DownloadError;

namespace {

TEST(DownloadRecords, ErrorDescriptionsAreTheFixedTexts) {
    struct Case {
        DownloadError error;
        std::string text;
    };
    // Each factory is paired with its exact text. A stalled window prints whole seconds by
    // dropping the fraction, so 90.9 gives "90s". modelMissing joins names with ", ", so an empty
    // list leaves the text ending in ": ".
    const Case cases[] = {
        {DownloadError::rateLimited(429, "Rate limited while fetching x (HTTP 429)"),
         "Hugging Face rate limit encountered: Rate limited while fetching x (HTTP 429)"},
        {DownloadError::downloadFailed("a/b.bin", std::make_exception_ptr(platform::PlatformError::httpStatus(404))),
         "Failed to download a/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("m.mlmodelc"), "Model file not found: m.mlmodelc"},
        {DownloadError::htmlErrorResponse("tree", "<html>"),
         "HuggingFace returned HTML instead of JSON for tree (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a/b.bin", "empty file"),
         "Downloaded artifact for a/b.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("f", 120.0),
         "Download of f stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("f", 90.9),
         "Download of f stalled (no meaningful progress for 90s); cancelled for retry."},
        {DownloadError::networkDisabled("download(repo)"), "Sonaric offline mode: download(repo) blocked"},
        {DownloadError::modelMissing("repo", {"a", "b"}),
         "Sonaric offline mode: required models missing for repo: a, b"},
        {DownloadError::modelMissing("repo", {}), "Sonaric offline mode: required models missing for repo: "},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    // errorDescription() and what() must give the same text for every case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(DownloadRecords, ErrorsCompareByCaseAndPayload) {
    // Equality compares the payload as well as the case: the same path with a window of 1.0 versus
    // 2.0 is unequal.
    EXPECT_EQ(DownloadError::stalled("a", 1.0), DownloadError::stalled("a", 1.0));
    EXPECT_FALSE(DownloadError::stalled("a", 1.0) == DownloadError::stalled("a", 2.0));
    EXPECT_FALSE(DownloadError::modelNotFound("a") == DownloadError::networkDisabled("a"));
    // describing() renders the case name with labelled payload fields and quoted strings. A whole
    // double keeps ".0", as 120.0 shows, and 0.25 prints unchanged.
    EXPECT_EQ(DownloadError::rateLimited(503, "m").describing(), "rateLimited(statusCode: 503, message: \"m\")");
    // Doubles print as the platform prints them.
    EXPECT_EQ(DownloadError::stalled("a", 120.0).describing(), "stalled(path: \"a\", window: 120.0)");
    EXPECT_EQ(DownloadError::stalled("a", 0.25).describing(), "stalled(path: \"a\", window: 0.25)");
    // The hint wraps the original error as an exception_ptr plus a delay in seconds. Its
    // description nests the underlying error's describing() text.
    const sonaric::RetryPolicy::RetryAfterHint hint(std::make_exception_ptr(DownloadError::rateLimited(503, "m")),
                                                    120.0);
    EXPECT_EQ(hint.describing(),
              "RetryAfterHint(underlying: rateLimited(statusCode: 503, message: \"m\"), retryAfter: 120.0)");
}

TEST(DownloadRecords, DefaultConfigurationAndOfflineSwitch) {
    EXPECT_EQ(sonaric::DownloadConfig::defaultConfig(), (sonaric::DownloadConfig{1800.0, 1048576, 120.0, 4}));
    // This holds only if every earlier test in the same program left the switch off. HubTest's
    // TearDown does that for the fixture tests.
    EXPECT_FALSE(sonaric::ModelHub::offlineMode());  // a new process starts online
    sonaric::ModelHub::setOfflineMode(true);
    try {
        // checkOnline builds the operation text as first argument followed by the second in
        // parentheses, here "download(folder)".
        sonaric::ModelHub::checkOnline("download", "folder");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
        EXPECT_EQ(e.operation(), "download(folder)");
    }
    // Switching back off both checks the online path and leaves the process online for later
    // tests, since no fixture does it here.
    sonaric::ModelHub::setOfflineMode(false);
    EXPECT_NO_THROW(sonaric::ModelHub::checkOnline("download", "folder"));
}

}  // namespace
