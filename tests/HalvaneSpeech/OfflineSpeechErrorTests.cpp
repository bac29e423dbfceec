/*
 * Tests that each OfflineSpeechError case reports one fixed text through both errorDescription and
 * what, and that cases compare equal only to the same case. They also check the accept and release
 * counting of OfflineSpeechConnections: the release that brings the count from one to zero returns
 * true and marks the object as exiting, and a release at zero changes nothing.
 */
#include <gtest/gtest.h>

#include "HalvaneSpeech/OfflineSpeechConnections.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"

namespace halvane::speech {
namespace {

TEST(OfflineSpeechError, EachCaseDescribesItselfWithItsFixedText) {
    const std::pair<OfflineSpeechError, const char*> cases[] = {
        {OfflineSpeechError::unavailable(), "offline-models-unavailable"},
        {OfflineSpeechError::invalidAudio(), "offline-audio-invalid"},
        {OfflineSpeechError::limit(), "offline-audio-limit"},
        {OfflineSpeechError::interrupted(), "offline-service-interrupted"},
        {OfflineSpeechError::failed(), "offline-processing-failed"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text);
    }
    // Two values made by the same factory compare equal, and values of different cases do not.
    EXPECT_EQ(OfflineSpeechError::limit(), OfflineSpeechError::limit());
    EXPECT_FALSE(OfflineSpeechError::limit() == OfflineSpeechError::failed());
}

TEST(OfflineSpeechConnections, CountsConnectionsAndExitsAfterTheLast) {
    OfflineSpeechConnections connections;
    EXPECT_FALSE(connections.release()) << "a release on 0 changes nothing";
    EXPECT_EQ(connections.count(), 0);
    EXPECT_FALSE(connections.exiting());

    ASSERT_TRUE(connections.accept());
    ASSERT_TRUE(connections.accept());
    EXPECT_FALSE(connections.release()) << "2 -> 1 keeps the process";
    ASSERT_TRUE(connections.accept()) << "a connection accepted while another closes keeps it alive";
    EXPECT_FALSE(connections.release());
    EXPECT_EQ(connections.count(), 1);
    EXPECT_TRUE(connections.release()) << "the last close ends the process";
    EXPECT_TRUE(connections.exiting());

    // Once exiting, accept returns false without raising the count, and later releases return
    // false without clearing exiting.
    EXPECT_FALSE(connections.accept()) << "refused once exiting";
    EXPECT_EQ(connections.count(), 0);
    EXPECT_FALSE(connections.release());
    EXPECT_TRUE(connections.exiting());
}

}  // namespace
}  // namespace halvane::speech
