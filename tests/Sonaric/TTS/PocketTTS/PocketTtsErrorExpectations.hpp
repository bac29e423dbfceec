#pragma once
// The message of the PocketTTSError::processingFailed a body throws (a test failure when it throws
// none or another case).

#include <gtest/gtest.h>

#include <string>

#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonaric::pockettts_testing {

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

}  // namespace sonaric::pockettts_testing
