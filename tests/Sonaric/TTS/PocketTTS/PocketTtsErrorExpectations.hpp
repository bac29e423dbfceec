#pragma once
// What PocketTTSError a body throws, for the tests' expectations.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonaric::pockettts_testing {

// The message of the PocketTTSError::processingFailed a body throws (a test failure when it throws
// none or another case).
template <typename F>
std::string processingMessage(F&& body) {
    try {
        body();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        return error.message();
    }
    ADD_FAILURE() << "no PocketTTSError thrown";
    return {};
}

// The case and message of the PocketTTSError a body throws (a test failure when it throws none or
// another error).
template <typename F>
std::pair<PocketTTSError::Case, std::string> errorOf(F&& body) {
    try {
        body();
    } catch (const PocketTTSError& error) {
        return {error.errorCase(), error.message()};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no PocketTTSError thrown";
    return {};
}

}  // namespace sonaric::pockettts_testing
