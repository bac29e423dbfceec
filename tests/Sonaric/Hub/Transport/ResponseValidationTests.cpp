/*
 * Tests the checks the hub transport runs on HTTP answers and downloaded files. It covers reading
 * Retry-After into a delay in seconds, turning a status into a thrown DownloadError (wrapped in a
 * RetryAfterHint when the delay is usable), sniffing HTML at the start of a body, picking the next
 * page from a Link header, and vetting a file on disk. The helpers build an HTTPURLResponse from a
 * status and header pairs, view a string as bytes, and return the DownloadError a body throws. The
 * DownloadedFileValidation fixture gives each test one temporary file and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"

using namespace sonaric;
using platform::HTTPURLResponse;

namespace {

// Headers are added in the order given. The response carries no body, which is all the checks
// under test read.
HTTPURLResponse responseWith(int status, std::vector<std::pair<std::string, std::string>> headers) {
    HTTPURLResponse r;
    r.statusCode = status;
    for (auto& [n, v] : headers) r.headers.add(n, v);
    return r;
}

// The span borrows the string's storage, so it is valid only while s lives. For a temporary such
// as bytes("..."), that is until the end of the full expression that holds the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only a DownloadError is caught; any other exception leaves the helper and fails the test. If
// nothing is thrown, a non-fatal failure is recorded and a placeholder error is returned, so the
// caller's later checks still run.
template <typename F>
DownloadError downloadErrorFrom(F&& body) {
    try {
        body();
    } catch (const DownloadError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a DownloadError";
    return DownloadError::invalidResponse();
}

TEST(ResponseValidation, RetryAfterAsNumberOrHTTPDate) {
    // The HTTP dates below are written relative to this fixed instant: one is 120 s after it and
    // one is a day before it.
    const auto now = std::chrono::system_clock::from_time_t(1700000000);
    struct Case {
        const char* value;
        std::optional<double> delay;
    };
    // Negative and underflowing numbers clamp to 0, and an overflow becomes infinity. Surrounding
    // spaces, hex, and spelled-out inf or nan give no value at all. "1.5e1" giving 15 shows that
    // exponent notation counts as plain decimal.
    const Case cases[] = {
        {"120", 120.0},
        {"-5", 0.0},
        {"1.5e1", 15.0},
        {"+3", 3.0},
        {"soon", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        // Out of range: as long as can be (the retry loop caps it), or now.
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", 0.0},
        {"1e-400", 0.0},
        // Only plain decimal text is a number of seconds.
        {"0x10", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"-infinity", std::nullopt},
    };
    for (const auto& c : cases) {
        auto delay = retryAfterSeconds(responseWith(503, {{"Retry-After", c.value}}), now);
        // The value is streamed into the message so that a failure names its case.
        EXPECT_EQ(delay, c.delay) << c.value;
    }
    auto inTwoMinutes = responseWith(503, {{"Retry-After", "Tue, 14 Nov 2023 22:15:20 GMT"}});  // now + 120 s
    EXPECT_DOUBLE_EQ(*retryAfterSeconds(inTwoMinutes, now), 120.0);
    // The zone is read as the HTTP date formatter reads it, offset included.
    auto withOffset = responseWith(503, {{"Retry-After", "Tue, 14 Nov 2023 23:15:20 GMT+01:00"}});
    // 23:15:20 at +01:00 is 22:15:20 GMT, the same instant as the case above, so the delay is
    // again 120 s.
    EXPECT_DOUBLE_EQ(*retryAfterSeconds(withOffset, now), 120.0);
    auto past = responseWith(503, {{"Retry-After", "Mon, 13 Nov 2023 22:13:20 GMT"}});
    // A date already past gives 0 rather than a negative delay, while a missing header below gives
    // nullopt, which is distinct from 0.
    EXPECT_EQ(retryAfterSeconds(past, now), 0.0);
    EXPECT_EQ(retryAfterSeconds(responseWith(503, {}), now), std::nullopt);
}

TEST(ResponseValidation, StatusClassification) {
    // 503 with a usable Retry-After: a hint around rateLimited.
    try {
        classifyStatus(responseWith(503, {{"Retry-After", "120"}}), "f", "fetching f");
        // A plain DownloadError thrown here is not caught by this try, so it also fails the test.
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint& hint) {
        EXPECT_EQ(hint.retryAfter(), 120.0);
        try {
            // The hint holds the real error as an exception_ptr, so it is rethrown to inspect its
            // type and fields.
            std::rethrow_exception(hint.underlying());
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.errorCase(), DownloadError::Case::rateLimited);
            EXPECT_EQ(e.statusCode(), 503);
            EXPECT_EQ(e.message(), "Rate limited while fetching f (HTTP 503)");
        }
    }
    // No usable hint: the bare error.
    auto bare = downloadErrorFrom([] {
        // Because the Retry-After value cannot be read, the 429 surfaces as the plain rateLimited
        // error.
        classifyStatus(responseWith(429, {{"Retry-After", "soon"}}), "f", "fetching f");
    });
    EXPECT_EQ(bare.errorCase(), DownloadError::Case::rateLimited);
    auto notFound = downloadErrorFrom([] { classifyStatus(responseWith(404, {}), "f", "fetching f"); });
    ASSERT_EQ(notFound.errorCase(), DownloadError::Case::downloadFailed);
    // A non-rate-limit failure status travels as an underlying PlatformError in the "HTTP" domain,
    // with the status as its code.
    auto status = platform::asPlatformError(notFound.underlying());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->domain(), "HTTP");
    EXPECT_EQ(status->code(), 404);
    EXPECT_NO_THROW(classifyStatus(responseWith(204, {}), "f", "fetching f"));
}

TEST(ResponseValidation, HTMLSniff) {
    // Leading white space is skipped, and the markers match in any letter case: doctype, html and
    // an XML declaration.
    EXPECT_TRUE(looksLikeHTML(bytes("  \n<!DOCTYPE HTML><html>")));
    EXPECT_TRUE(looksLikeHTML(bytes("<HTML><body>")));
    EXPECT_TRUE(looksLikeHTML(bytes("<?xml version=\"1.0\"?>")));
    EXPECT_TRUE(looksLikeHTML(bytes("\xC2\xA0<html>")));  // a no-break space is white space too
    EXPECT_FALSE(looksLikeHTML(bytes("{\"a\": 1}")));
    EXPECT_FALSE(looksLikeHTML(bytes("\xff\xfe<html>")));                  // replaced bytes are not white space
    // Only the first 512 bytes are inspected: 600 spaces push the tag past that limit.
    EXPECT_FALSE(looksLikeHTML(bytes(std::string(600, ' ') + "<html>")));  // beyond the first 512 bytes
}

TEST(ResponseValidation, JSONBodyCheck) {
    // Leading white space is trimmed from the snippet, and the path is carried into the error
    // unchanged.
    auto refused = downloadErrorFrom([] { validateJSONBody(bytes("   <html><body>busy</body></html>"), "sub/dir"); });
    EXPECT_EQ(refused.errorCase(), DownloadError::Case::htmlErrorResponse);
    EXPECT_EQ(refused.path(), "sub/dir");
    EXPECT_EQ(refused.snippet(), "<html><body>busy</body></html>");
    auto longPage = std::string("<p>") + std::string(200, 'x');
    // "<p>" plus 200 'x' is 203 ASCII bytes. It is cut to 100 characters, and each is one byte.
    EXPECT_EQ(downloadErrorFrom([&] { validateJSONBody(bytes(longPage), ""); }).snippet().size(), 100u);
    // 100 user-perceived characters: a letter with a combining accent counts once.
    std::string accented = "<";
    for (int i = 0; i < 120; ++i) accented += "e\xCC\x81";
    auto snippet = downloadErrorFrom([&] { validateJSONBody(bytes(accented), ""); }).snippet();
    // The "<" plus 99 clusters of three bytes each make 100 characters, which is 1 + 297 bytes.
    EXPECT_EQ(snippet.size(), 1 + 99 * 3u);
    EXPECT_NO_THROW(validateJSONBody(bytes("[{\"path\":\"a\"}]"), ""));
    EXPECT_NO_THROW(validateJSONBody(bytes("[\"\xff\xfe\"]"), ""));  // not UTF-8, not HTML
    // The body is still refused as HTML, but an undecodable body yields an empty snippet rather
    // than raw bytes.
    EXPECT_EQ(downloadErrorFrom([] { validateJSONBody(bytes("<html>\xff"), ""); }).snippet(), "");
}

TEST(ResponseValidation, LinkHeaderNextPage) {
    struct Case {
        const char* header;
        std::optional<std::string> next;
    };
    // The rel token "next" matches in any letter case, quoted or bare, and also among
    // space-separated tokens. The URL must be in angle brackets. When the first next link holds an
    // invalid URL, the result is nullopt rather than the later valid link. An invalid percent
    // escape is also refused.
    const Case cases[] = {
        {"<http://h/p?c=1>; rel=\"prev\", <http://h/p?c=2>; REL=\"NEXT\"", "http://h/p?c=2"},
        {"<http://h/A?c=3>; rel=\"next last\"", "http://h/A?c=3"},
        {"<http://h/p>; rel=prev", std::nullopt},
        {"http://h/p; rel=next", std::nullopt},
        {"<http://h/p>; rel=\"nextpage\"", std::nullopt},
        {"<http://h/bad url>; rel=next, <http://h/ok>; rel=next", std::nullopt},
        {"<http://h/p>; title=\"a\"; rel=\t\"next\"\t; x=1", "http://h/p"},
        // Next links as a hub sends them: absolute, with a query holding a percent-escaped or raw
        // base64 cursor, a port, an IPv6 literal, an escaped path.
        {"<https://hub.test/api/models/Org/repo/tree/main/sub%20dir?expand=false&cursor=eyJmIjoiYS5iaW4ifQ%3D%3D>; "
         "rel=\"next\"",
         "https://hub.test/api/models/Org/repo/tree/main/sub%20dir?expand=false&cursor=eyJmIjoiYS5iaW4ifQ%3D%3D"},
        {"<http://127.0.0.1:8080/api/models/Org/repo/tree/main?cursor=ab+c/d==>; rel=\"next\"",
         "http://127.0.0.1:8080/api/models/Org/repo/tree/main?cursor=ab+c/d=="},
        {"<http://[::1]:8080/api/models/Org/repo/tree/v1.0?cursor=2&limit=50>; rel=next",
         "http://[::1]:8080/api/models/Org/repo/tree/v1.0?cursor=2&limit=50"},
        {"<http://h/p?cursor=%zz>; rel=next", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkHeaderNextURL(responseWith(200, {{"Link", c.header}})), c.next) << c.header;
    EXPECT_EQ(linkHeaderNextURL(responseWith(200, {})), std::nullopt);
}

// The file name includes the process id, so test processes running at once do not share a file.
class DownloadedFileValidation : public ::testing::Test {
protected:
    void SetUp() override {
        file = std::filesystem::temp_directory_path() / ("validate-" + std::to_string(::getpid()) + ".bin");
    }
    void TearDown() override { std::filesystem::remove(file); }
    // The temporary stream is closed at the end of the statement, so the whole content is on disk
    // before validation reads it.
    void write(const std::string& content) { std::ofstream(file, std::ios::binary) << content; }
    std::filesystem::path file;
};

// The reasons are checked in priority order: an HTML Content-Type, then an empty file, then an
// HTML body, then a size mismatch.
TEST_F(DownloadedFileValidation, ReasonsInOrder) {
    auto reason = [&](const HTTPURLResponse* response, std::int64_t expected) {
        return downloadErrorFrom([&] { validateDownloadedFile(file, response, "a/b.bin", expected); }).reason();
    };
    auto html = responseWith(200, {{"Content-Type", "Text/HTML; charset=utf-8"}});
    write("");
    // The header is reported lower-cased, and it outranks the empty file written just above.
    EXPECT_EQ(reason(&html, -1), "server returned Content-Type: text/html; charset=utf-8");  // wins over empty
    // Lower-cased as the platform lower-cases text, not only its ASCII letters.
    auto named = responseWith(200, {{"Content-Type", "TEXT/HTML; name=\"\u00C9T\u00C9\""}});
    EXPECT_EQ(reason(&named, -1), "server returned Content-Type: text/html; name=\"\u00E9t\u00E9\"");
    EXPECT_EQ(reason(nullptr, -1), "empty file");
    write("  \n<!DOCTYPE HTML><html></html>");
    EXPECT_EQ(reason(nullptr, -1), "response body begins with HTML markup");
    write("0123456789");
    // The file holds 10 bytes, but 11 were expected.
    EXPECT_EQ(reason(nullptr, 11), "size mismatch (expected 11 bytes, got 10)");
    EXPECT_NO_THROW(validateDownloadedFile(file, nullptr, "a/b.bin", 10));
    // An expected size of 0 skips the size check, so the 10-byte file passes.
    EXPECT_NO_THROW(validateDownloadedFile(file, nullptr, "a/b.bin", 0));  // size not given
    std::filesystem::remove(file);
    EXPECT_EQ(reason(nullptr, -1), "empty file");  // missing counts as empty
}

}  // namespace
