// Every catalogue variant through the factory: the recogniser installs from the local hub into the
// default models root, loads through the executor and transcribes generated speech streamed in
// 100 ms buffers; the live and the offline unified recognisers then rescore a word toward a
// vocabulary term that scripted CTC models hear where the word was spoken.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Variants/StreamingModelVariant.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"
#include "tests/Sonaric/ASR/Streaming/Variants/VariantHub.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace every_variant_test {

// Streams `audio` through the interface in 100 ms buffers of 16 kHz mono, then finishes.
std::string transcribe(StreamingAsrManager& asr, const std::vector<float>& audio) {
    const auto format = *platform::AudioFormat::standard(16000, 1);
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1600, audio.size() - at));
        auto buffer = platform::AudioPCMBuffer::make(format, n);
        buffer->setFrameLength(n);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), n, buffer->floatChannelData()[0]);
        asr.appendAudio(*buffer);
        asr.processBufferedAudio();
    }
    return asr.finish();
}

// The decoder's timings of the last transcription.
std::vector<TokenTiming> timingsOf(StreamingAsrManager& asr, const std::vector<float>& audio) {
    if (auto* live = dynamic_cast<StreamingUnifiedAsrManager*>(&asr)) return live->consumeTokenTimings();
    return dynamic_cast<UnifiedAsrManager&>(asr).transcribeWithTimings(audio).tokenTimings;
}

class EveryVariantTest : public varianttest::VariantHubTest {
protected:
    // Publishes the bundles of every engine family and returns speech that each variant makes words of.
    std::vector<float> publishEveryFamily() {
        publishEou();
        publishNemotron();
        publishUnified();
        return testing::noiseBursts(
            {{0.5, false}, {1.2, true}, {0.8, false}, {0.9, true}, {1.0, false}, {1.6, true}, {0.7, false}}, 23);
    }
};

TEST_F(EveryVariantTest, EveryVariantLoadsFromTheLocalHubAndTranscribes) {
    const auto audio = publishEveryFamily();
    for (const auto variant : StreamingModelVariant::allCases()) {
        SCOPED_TRACE(std::string(variant.rawValue()));
        const auto asr = variant.createManager();
        asr->loadModels();
        const std::string text = transcribe(*asr, audio);
        EXPECT_FALSE(text.empty());
        if (variant.engineFamily() == StreamingModelVariant::EngineFamily::nemotron) {
            EXPECT_EQ(asr->displayName(), variant.displayName());  // its bundle's chunk, once loaded
        }
        if (variant.engineFamily() != StreamingModelVariant::EngineFamily::parakeetUnified) continue;

        // Boosting: the CTC models hear "<word>e" where the first word was decoded.
        const auto timings = timingsOf(*asr, audio);
        const auto first =
            std::find_if(timings.begin(), timings.end(), [](const TokenTiming& t) { return t.token.starts_with(' '); });
        ASSERT_NE(first, timings.end());
        const std::string word = first->token.substr(1);
        const std::string term = word + "e";
        // The spotter's frames over this much audio (188 frames per 15 s, the last one partial).
        const auto frames = static_cast<std::int64_t>(std::ceil(static_cast<double>(audio.size()) * 188.0 / 240000.0));
        const double frameSeconds = static_cast<double>(audio.size()) / static_cast<double>(frames) / 16000.0;
        vocabtest::ScriptedCtcModels scripted;
        const auto ctcModels = vocabtest::hearingModels(scripted, *ctc->tokenizer,
                                                        {{term, std::llround(first->startTime / frameSeconds)}});
        const CustomVocabularyContext vocabulary(
            {CustomVocabularyTerm(term, std::nullopt, std::nullopt, std::nullopt, ctc->tokenizer->encode(term))}, 0.5f,
            -12.0f, 0.52f, 0.54f, 3);
        asr->reset();
        if (auto* live = dynamic_cast<StreamingUnifiedAsrManager*>(asr.get()))
            live->configureVocabularyBoosting(vocabulary, ctcModels);
        else
            dynamic_cast<UnifiedAsrManager&>(*asr).configureVocabularyBoosting(vocabulary, ctcModels);
        const std::string boosted = transcribe(*asr, audio);
        ASSERT_NE(scripted.seenAudio, nullptr);
        // The word becomes the term where the rescorer finds it heard; nothing else changes.
        EXPECT_NE(boosted.find(term), std::string::npos) << boosted;
        const auto textWords = platform::Unicode::split(text, " ");
        const auto boostedWords = platform::Unicode::split(boosted, " ");
        ASSERT_EQ(boostedWords.size(), textWords.size());
        for (std::size_t i = 0; i < textWords.size(); ++i)
            EXPECT_TRUE(boostedWords[i] == textWords[i] || (textWords[i] == word && boostedWords[i] == term)) << i;
        asr->cleanup();
    }
}

// A 100 ms buffer of 16 kHz mono holding `samples`, or the same audio at 48 kHz in two channels (each
// sample three times, both channels alike), which the recogniser converts first.
std::unique_ptr<platform::AudioPCMBuffer> bufferOf(const std::vector<float>& samples, bool converted = false) {
    const auto format =
        converted ? *platform::AudioFormat::standard(48000, 2) : *platform::AudioFormat::standard(16000, 1);
    const auto frames = static_cast<std::uint32_t>(samples.size() * (converted ? 3 : 1));
    auto buffer = platform::AudioPCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c)
        for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData()[c][i] = samples[converted ? i / 3 : i];
    return buffer;
}

// A buffer holding a NaN or an infinity is refused whole, wherever it lies in the buffer and however
// far into the stream it comes: nothing of it reaches the encoder's caches or the decoder's state,
// and the stream's text is exactly the one of the same stream without it.
TEST_F(EveryVariantTest, EveryLiveRecogniserRefusesANonFiniteBufferAndGoesOnAsIfItWasNeverSent) {
    const auto audio = publishEveryFamily();
    for (const auto variant : StreamingModelVariant::allCases()) {
        SCOPED_TRACE(std::string(variant.rawValue()));
        const auto clean = variant.createManager();
        clean->loadModels();
        const std::string expected = transcribe(*clean, audio);
        ASSERT_FALSE(expected.empty());
        clean->cleanup();

        const auto asr = variant.createManager();
        asr->loadModels();
        std::size_t refused = 0;
        for (std::size_t at = 0, k = 0; at < audio.size(); at += 1600, ++k) {
            const auto n = std::min<std::size_t>(1600, audio.size() - at);
            const std::vector<float> piece(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                           audio.begin() + static_cast<std::ptrdiff_t>(at + n));
            // Every third buffer is preceded by one of the refused ones (its own audio with one sample
            // NaN or infinite), the first buffer of the stream included.
            const auto cases = testing::nonFiniteCases(piece);
            if (k % 3 == 0) {
                const auto& bad = cases[(k / 3) % cases.size()];
                SCOPED_TRACE(bad.name);
                const bool converted = (k / 3) % 4 == 3;
                try {
                    asr->appendAudio(*bufferOf(bad.samples, converted));
                    ADD_FAILURE() << "accepted";
                } catch (const ASRError& error) {
                    EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
                    EXPECT_EQ(error.message().rfind("Audio buffer has a non-finite sample (", 0), 0u) << error.what();
                    ++refused;
                }
                asr->processBufferedAudio();
            }
            asr->appendAudio(*bufferOf(piece));
            asr->processBufferedAudio();
        }
        EXPECT_GE(refused, 9u);
        EXPECT_EQ(asr->finish(), expected);
        asr->cleanup();
    }
}

}  // namespace every_variant_test
}  // namespace sonaric
