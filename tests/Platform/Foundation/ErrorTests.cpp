/*
 * Tests how PlatformError, DecodingError, EncodingError and CancellationError become text, and how
 * chains of exception_ptr are searched. A PlatformError holds a domain and a code, and optionally
 * text and an underlying exception_ptr. chainContains and isCancellation follow that link from the
 * outer error inward. The free describing function renders any exception_ptr, including foreign
 * exceptions and null.
 */
#include <gtest/gtest.h>

#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/EncodingError.hpp"
#include "Platform/Foundation/PlatformError.hpp"

using namespace platform;

namespace {
// Packs a PlatformError into an exception_ptr, the form that the chain helpers and the
// nested-error constructor take.
std::exception_ptr wrap(PlatformError outer) {
    return std::make_exception_ptr(std::move(outer));
}
}  // namespace

TEST(PlatformError, GenericDescriptionAndDescribing) {
    PlatformError error(std::string(ErrorDomain::url), URLErrorCode::timedOut);
    // With no message, the description falls back to a generic sentence naming the domain string
    // and the numeric code, and what() returns that same text.
    EXPECT_EQ(error.errorDescription(), "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1001.)");
    EXPECT_STREQ(error.what(), error.errorDescription().c_str());
    EXPECT_EQ(error.describing(),
              "Error Domain=NSURLErrorDomain Code=-1001 \"The operation couldn\u2019t be completed. "
              "(NSURLErrorDomain error -1001.)\"");
}

TEST(PlatformError, HttpStatusAndPosix) {
    auto http = PlatformError::httpStatus(503);
    EXPECT_EQ(http.domain(), "HTTP");
    EXPECT_EQ(http.code(), 503);
    auto posix = PlatformError::posix(ENOENT, "/nowhere");
    EXPECT_EQ(posix.domain(), ErrorDomain::posix);
    EXPECT_EQ(posix.code(), ENOENT);
    EXPECT_EQ(posix.filePath(), "/nowhere");
    // A POSIX error built with a path must mention that path in its description.
    EXPECT_NE(posix.errorDescription().find("/nowhere"), std::string::npos);
}

TEST(PlatformError, ChainWalk) {
    auto inner = wrap(PlatformError(std::string(ErrorDomain::url), URLErrorCode::cancelled));
    auto middle = wrap(PlatformError(std::string(ErrorDomain::posix), EIO, "io", inner));
    // Each level takes the previous exception_ptr as its cause, giving outer → middle → inner, so
    // lookups must reach the URL cancellation two links down.
    auto outer = wrap(PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadUnknown, "read", middle));
    EXPECT_TRUE(chainContains(outer, ErrorDomain::url, URLErrorCode::cancelled));
    EXPECT_TRUE(chainContains(outer, ErrorDomain::posix, EIO));
    EXPECT_FALSE(chainContains(outer, ErrorDomain::url, URLErrorCode::timedOut));
    EXPECT_TRUE(isCancellation(outer));
    // middle is never null here, so this passes a lone error in an unrecognised domain, which must
    // not count as cancellation.
    EXPECT_FALSE(isCancellation(middle == nullptr ? nullptr : wrap(PlatformError("X", 1))));
}

TEST(PlatformError, CancellationKinds) {
    struct Case {
        std::exception_ptr error;
        bool cancellation;
    };
    // CancellationError, cocoa userCancelled and URL cancelled count as cancellation; a URL
    // timeout, a foreign exception and a null pointer do not.
    const Case cases[] = {
        {std::make_exception_ptr(CancellationError()), true},
        {wrap(PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::userCancelled)), true},
        {wrap(PlatformError(std::string(ErrorDomain::url), URLErrorCode::cancelled)), true},
        {wrap(PlatformError(std::string(ErrorDomain::url), URLErrorCode::timedOut)), false},
        {std::make_exception_ptr(std::runtime_error("boom")), false},
        {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCancellation(c.error), c.cancellation) << describing(c.error);
}

TEST(Error, DescribingOfForeignExceptions) {
    EXPECT_EQ(describing(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
    EXPECT_EQ(describing(std::make_exception_ptr(CancellationError())), "CancellationError()");
    // A null exception_ptr is rendered as "nil" rather than throwing.
    EXPECT_EQ(describing(std::exception_ptr()), "nil");
}

TEST(CodingErrors, DescribingNamesTheCaseAndTheKey) {
    using Case = DecodingError::Case;
    const std::pair<Case, const char*> cases[] = {{Case::typeMismatch, "typeMismatch(status)"},
                                                  {Case::valueNotFound, "valueNotFound(status)"},
                                                  {Case::keyNotFound, "keyNotFound(status)"},
                                                  {Case::dataCorrupted, "dataCorrupted(status)"}};
    for (const auto& [errorCase, text] : cases) {
        const DecodingError error(errorCase, "status", "No value associated with key \"status\".");
        EXPECT_EQ(error.errorCase(), errorCase);
        // describing() shows the case name with the key in parentheses, while what() keeps the
        // debug text; an empty key leaves empty parentheses, as the last check shows.
        EXPECT_EQ(error.describing(), text);
        EXPECT_EQ(describing(std::make_exception_ptr(error)), text);
        EXPECT_STREQ(error.what(), "No value associated with key \"status\".");
        EXPECT_EQ(error.debugDescription(), error.errorDescription());
    }
    EXPECT_EQ(DecodingError(Case::dataCorrupted, "", "Not JSON.").describing(), "dataCorrupted()");

    const EncodingError invalid(EncodingError::Case::invalidValue, "remaining", "Unable to encode Double.nan.");
    EXPECT_EQ(invalid.key(), "remaining");
    EXPECT_EQ(invalid.describing(), "invalidValue(remaining)");
    EXPECT_STREQ(invalid.what(), "Unable to encode Double.nan.");
}
