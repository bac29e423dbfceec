#pragma once
// The contract every Diarizer keeps, as one parameterised suite: a diarizer family instantiates
// DiarizerContractTest with a subject that makes its diarizers and the audio they understand.
//
//   INSTANTIATE_TEST_SUITE_P(MyFamily, DiarizerContractTest, ::testing::Values(mySubject()),
//                            [](const auto& info) { return info.param.name; });

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonaric/Diarization/Streaming/Diarizer.hpp"

namespace diarizertest {

struct DiarizerContractSubject {
    std::string name;
    // A diarizer with its models loaded and an empty stream.
    std::function<std::unique_ptr<sonaric::Diarizer>()> makeInitialized;
    // The same diarizer before initialization.
    std::function<std::unique_ptr<sonaric::Diarizer>()> makeUnloaded;
    // At the diarizer's target rate: a clip of one speaker alone (with the lead-in the model needs),
    // a clip of another speaker, and silence.
    std::function<std::vector<float>()> firstSpeakerClip;
    std::function<std::vector<float>()> secondSpeakerClip;
    std::function<std::vector<float>(double seconds)> silence;
    // Fewer samples than one model chunk.
    std::size_t lessThanOneChunk = 0;
    // Whether an error is the family's error for audio that cannot be used.
    std::function<bool(const std::exception&)> isInputError;
};

class DiarizerContractTest : public ::testing::TestWithParam<DiarizerContractSubject> {};

}  // namespace diarizertest
