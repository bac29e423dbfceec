/*
 * Tests the offline diarizer's model loading. They cover decoding the PLDA psi tensor from base64
 * inside JSON, finding the parameters file under a model root, refusing whatever is not a bounded
 * regular file, the compute-unit names, and the manager's version-gated warning. Decode cases go
 * through two helpers, so each outcome is compared as a plain message string. File cases plant
 * entries in a temporary directory one after another, and each read sees everything planted so
 * far. The manager test sets the platform version in the environment before building a manager and
 * clears it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace {

using namespace sonaric;
namespace fs = std::filesystem;

// The shape of 2 is not what the decoded length is checked against: a one-float payload such as
// "AACAPw==" still yields a single value in the lookup test.
std::string parameters(const std::string& base64) {
    return R"({"tensors":{"mu":{"data_base64":"AAAA"},"psi":{"shape":[2],"data_base64":")" + base64 + "\"}}}";
}

// Returns "no error" when decoding succeeds, so an unexpected success shows up as a mismatch.
// Exceptions of other types pass through.
std::string failure(const std::string& json) {
    try {
        OfflineDiarizerModels::decodePsi(json);
    } catch (const OfflineDiarizationError& error) {
        return error.message();
    }
    return "no error";
}

TEST(PldaParameters, PsiIsDecodedFromLittleEndianFloatsInBase64) {
    // 1.0f and -2.5f, then two trailing bytes that make no float.
    EXPECT_EQ(OfflineDiarizerModels::decodePsi(parameters("AACAPwAAIMAAAA==")), (std::vector<double>{1.0, -2.5}));
    // Characters outside the alphabet, line breaks included, are skipped.
    EXPECT_EQ(OfflineDiarizerModels::decodePsi(parameters("AACA\\nPwAA\\r\\nIMA=")), (std::vector<double>{1.0, -2.5}));
}

TEST(PldaParameters, MalformedParametersAreRefusedWithTheirReason) {
    // "AAA=" decodes to two bytes, fewer than one four-byte float. It is reported as an empty
    // tensor, not as a decode failure.
    EXPECT_EQ(failure(parameters("AAA=")), "PLDA psi tensor is empty");
    // The cases are a top-level array, tensors given as an array, psi without data_base64, a
    // non-string payload, five characters that no padding completes, and padding in the middle.
    for (const std::string& json :
         std::vector<std::string>{R"([])", R"({"tensors":[]})", R"({"tensors":{"psi":{"data":"AAAA"}}})",
                                  R"({"tensors":{"psi":{"data_base64":7}}})", parameters("AAAAA"), parameters("A=AA")})
        EXPECT_EQ(failure(json), "Failed to decode PLDA psi parameters") << json;
    // Malformed JSON surfaces as the platform error type, not as an OfflineDiarizationError.
    EXPECT_THROW(OfflineDiarizerModels::decodePsi("{not json"), platform::PlatformError);
}

TEST(PldaParameters, TheFileIsLookedUpInItsFourPlaces) {
    sonaric::testing::TemporaryDirectory root;
    try {
        OfflineDiarizerModels::readPsi(root.path());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        // When nothing is found, the message names the root that was searched.
        EXPECT_EQ(error.message(), "PLDA parameters file not found in " + root.path().string());
    }
    fs::create_directories(root / "speaker-diarization-offline");
    std::ofstream(root / "speaker-diarization-offline" / "plda-parameters.json") << parameters("AACAPw==");
    EXPECT_EQ(OfflineDiarizerModels::readPsi(root.path()), std::vector<double>{1.0});
    fs::create_directories(root / "speaker-diarization");
    std::ofstream(root / "speaker-diarization" / "plda-parameters.json") << parameters("AAAgwA==");
    // With both folders present, the copy under speaker-diarization is the one read.
    EXPECT_EQ(OfflineDiarizerModels::readPsi(root.path()), std::vector<double>{-2.5});
    // A pipe where the file should be is not opened (reading it would wait for a writer forever);
    // a folder fails the read.
    ASSERT_EQ(::mkfifo((root / "speaker-diarization" / "plda-parameters.json").c_str(), 0600), -1);
    // mkfifo returns -1 while the file still exists, so the file is removed before the FIFO takes
    // its place.
    fs::remove(root / "speaker-diarization" / "plda-parameters.json");
    ASSERT_EQ(::mkfifo((root / "speaker-diarization" / "plda-parameters.json").c_str(), 0600), 0);
    try {
        OfflineDiarizerModels::readPsi(root.path());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "PLDA parameters file is not a regular file: " +
                                       (root / "speaker-diarization" / "plda-parameters.json").string());
    }
    // A directory with the file's name directly in the root ends in a platform error rather than a
    // diarization error.
    fs::create_directories(root / "plda-parameters.json");
    EXPECT_THROW(OfflineDiarizerModels::readPsi(root.path()), platform::PlatformError);
}

// Whatever stands in the file's place fails at once with an error naming it: no wait on a FIFO, no
// endless read of a device, no sparse file read whole.
TEST(PldaParameters, WhatIsNotABoundedRegularFileIsRefused) {
    sonaric::testing::TemporaryDirectory root;
    const fs::path file = root / "plda-parameters.json";
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        // 64 << 20 is 64 MiB, the size handed to each planted kind.
        test_support::plantHostileFile(kind, file, 64 << 20);
        try {
            OfflineDiarizerModels::readPsi(root.path());
            ADD_FAILURE() << "read it";
        } catch (const OfflineDiarizationError& error) {
            // Only the oversized sparse kind is refused for its size. Every other kind counts as
            // not a regular file.
            const std::string expected = kind == test_support::HostileFile::oversizedSparse
                                             ? "PLDA parameters file is too large: "
                                             : "PLDA parameters file is not a regular file: ";
            EXPECT_EQ(error.message(), expected + file.string());
        } catch (const platform::PlatformError& error) {
            // A platform error is acceptable only for the folder kind, matching the lookup test.
            EXPECT_EQ(kind, test_support::HostileFile::folder) << error.describing();
        }
    }
}

TEST(ComputeUnitNames, AreThePlatformsSpelling) {
    EXPECT_EQ(computeUnitsName(coreml::MLComputeUnits::cpuOnly), ".cpuOnly");
    EXPECT_EQ(computeUnitsName(coreml::MLComputeUnits::cpuAndGPU), ".cpuAndGPU");
    EXPECT_EQ(computeUnitsName(coreml::MLComputeUnits::all), ".all");
    EXPECT_EQ(computeUnitsName(coreml::MLComputeUnits::cpuAndNeuralEngine), ".cpuAndNeuralEngine");
    // A value outside the named enumerators falls back to ".unknown".
    EXPECT_EQ(computeUnitsName(static_cast<coreml::MLComputeUnits>(9)), ".unknown");
}

TEST(OfflineDiarizerManagerInstall, WarnsOfTheBnnsFaultOnVersion14Only) {
    // Stops log lines going to the console, so only the capture receives them.
    AppLogger::setMirrorsToConsole(false);
    for (const auto& [version, warns] : {std::pair{"14.6.0", true}, {"13.5", false}, {"15.1", false}}) {
        testsupport::LogCapture log;
        ::setenv("SONARIC_PLATFORM_VERSION", version, 1);
        OfflineDiarizerManager manager;
        manager.initialize(OfflineDiarizerModels{});
        // Initializing twice on version 14 must give two warnings, so the warning comes from every
        // initialize call, not once per manager.
        manager.initialize(OfflineDiarizerModels{});
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        std::size_t bnns = 0;
        // rfind at position 0 counts only messages that begin with the warning text.
        for (const auto& message : log.messages("OfflineDiarizer"))
            if (message.rfind("macOS 14 has a known Apple BNNS bug", 0) == 0) ++bnns;
        EXPECT_EQ(bnns, warns ? 2u : 0u) << version;
        // The last message shows initialization still completes after any warning.
        EXPECT_EQ(log.messages("OfflineDiarizer").back(), "Offline diarizer models initialized");
        EXPECT_TRUE(manager.models().has_value());
    }
}

}  // namespace
