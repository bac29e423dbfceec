#pragma once
// The fixed numbers of the PocketTTS family, gathered in one place so the engine, the chunker and the
// asset readers never disagree about a frame size, a cache length or an end-of-speech margin.

#include <cstdint>
#include <string_view>

namespace sonaric {

struct PocketTtsConstants {
    PocketTtsConstants() = delete;

    static constexpr std::int64_t audioSampleRate = 24000;
    // 80 ms at 24 kHz.
    static constexpr std::int64_t samplesPerFrame = 1920;
    static constexpr std::int64_t latentDim = 32;
    static constexpr std::int64_t transformerDim = 1024;
    static constexpr std::int64_t vocabSize = 4001;
    static constexpr std::int64_t embeddingDim = 1024;
    static constexpr std::int64_t numLsdSteps = 8;
    static constexpr std::int64_t condPrefillMaxTokens = 256;
    static constexpr float temperature = 0.7f;
    // A frame whose end-of-speech logit is greater than this marks the end of speech.
    static constexpr float eosThreshold = -4.0f;
    // Frames generated past the detection step: a short chunk keeps 5 frames from the detection on,
    // any other chunk 3 (the ending step itself yields no frame).
    static constexpr std::int64_t shortTextPadFrames = 3;
    static constexpr std::int64_t longTextExtraFrames = 1;
    static constexpr std::int64_t extraFramesAfterDetection = 2;
    static constexpr std::int64_t shortTextWordThreshold = 5;
    static constexpr std::int64_t preferredTokensPerChunk = 50;
    static constexpr std::int64_t maxTokensPerChunk = 512;
    static constexpr std::int64_t kvCacheMaxLen = 512;
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr std::int64_t voicePromptLength = 125;
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace sonaric
