// The recogniser's streaming operations on scripted models: the chunk loop and its buffer, finish,
// reset and clean-up, the language settings, the forced prefix and the terminal punctuation.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"
#include "tests/Support/NonFiniteAudio/NonFiniteAudio.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// Chunk n of the stream is its encoder's n-th call and the plan's frame n (one frame per chunk);
// the plan says which frames speak. With the bare decoder loaded, the forced prefix can seed.
struct Stream {
    explicit Stream(std::vector<Emission> plan, bool bareDecoder = false) : scripts(std::move(plan)) {
        encoder.numberFrames = true;
        Manager::Models models;
        models.encoder = encoder.model();
        if (bareDecoder) {
            models.decoder = scripts.decoder();
            models.joint = scripts.joint();
        } else {
            models.decoderJoint = scripts.merged();
        }
        manager.installModels(std::move(models), chunkConfig(), testTokenizer());
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }

    std::vector<float> audio(double chunks) {
        std::vector<float> samples(static_cast<std::size_t>(chunks * chunkSamples));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));
        return samples;
    }
    ScriptedEncoder encoder;
    ScriptedLayouts scripts;
    Manager manager;
    std::vector<std::string> partials;
};

TEST(MultilingualStreaming, TheLoopDecodesWholeChunksAndKeepsTheRest) {
    Stream s({});
    EXPECT_EQ(s.manager.process(s.audio(0.5)), "");
    EXPECT_TRUE(s.encoder.calls.empty());
    EXPECT_EQ(s.manager.bufferState(), (Manager::BufferState{static_cast<std::size_t>(chunkSamples / 2), 0}));
    EXPECT_EQ(s.manager.process(s.audio(2.0)), "");  // 2.5 chunks in all: two decoded
    EXPECT_EQ(s.manager.streamState().processedChunks, 2);
    EXPECT_EQ(s.manager.bufferState().offset, 2 * chunkSamples);

    // The first call's next chunk went to the prefetch: one encoder call per chunk, none twice.
    EXPECT_EQ(s.encoder.calls.size(), 2u);
}

TEST(MultilingualStreaming, ConsumedSamplesAreDroppedOnlyAfterSixteenChunks) {
    Stream s({});
    s.manager.process(s.audio(16));
    EXPECT_EQ(s.manager.bufferState(),
              (Manager::BufferState{static_cast<std::size_t>(16 * chunkSamples), 16 * chunkSamples}));
    s.manager.process(s.audio(1.25));
    EXPECT_EQ(s.manager.bufferState(), (Manager::BufferState{static_cast<std::size_t>(chunkSamples / 4), 0}));
    EXPECT_EQ(s.manager.streamState().processedChunks, 17);
}

TEST(MultilingualStreaming, FinishDecodesEverythingPendingAndEmptiesTheTranscript) {
    Stream s({{0, 3}, {2, 4}, {3, 5}});
    s.manager.process(s.audio(2.5));
    EXPECT_EQ(s.manager.finish(), "w3 w4");  // the half chunk padded and decoded as frame 2
    EXPECT_EQ(s.manager.bufferState(), (Manager::BufferState{0, 0}));
    EXPECT_EQ(s.manager.lastDecodeStats(), (Manager::DecodeStats{2, std::nullopt, 3}));
    EXPECT_TRUE(s.manager.getTokenTimings().empty());
    EXPECT_EQ(s.manager.finish(), "");  // nothing left
    s.manager.setAppendTerminalPunctuation(true);
    EXPECT_EQ(s.manager.finish(), "");  // empty text stays empty

    // Audio appended but never processed: every whole chunk is decoded before the padded tail.
    Stream appended({{0, 3}, {1, 4}, {2, 5}});
    const auto samples = appended.audio(2.5);
    auto buffer =
        platform::AudioPCMBuffer::make(AudioConverter::modelAudioFormat(), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    appended.manager.appendAudio(*buffer);
    EXPECT_EQ(appended.manager.streamState().processedChunks, 0);
    EXPECT_EQ(appended.manager.finish(), "w3 w4 w5");
    EXPECT_EQ(appended.encoder.calls.size(), 3u);
}

// Audio holding a NaN or an infinity, first, in the middle or last, is refused whole by both ways in
// (the samples and a buffer): nothing is buffered or decoded, and the stream then decodes as if it had
// never been sent.
TEST(MultilingualStreaming, NonFiniteAudioIsRefusedWholeAndTheStreamGoesOn) {
    Stream s({{0, 3}, {1, 4}, {2, 5}});
    const auto clean = s.audio(1.5);
    const float values[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const float value : values) {
        for (const std::size_t at : {std::size_t{0}, clean.size() / 2, clean.size() - 1}) {
            SCOPED_TRACE(at);
            auto bad = clean;
            bad[at] = value;
            auto buffer = platform::AudioPCMBuffer::make(AudioConverter::modelAudioFormat(),
                                                         static_cast<std::uint32_t>(bad.size()));
            std::copy(bad.begin(), bad.end(), buffer->floatChannelData()[0]);
            buffer->setFrameLength(static_cast<std::uint32_t>(bad.size()));
            const std::string expected = sonaric::testing::nonFiniteText(bad, true, "Audio buffer");
            for (const auto& append : std::vector<std::function<void()>>{[&] { s.manager.process(bad); },
                                                                         [&] { s.manager.process(*buffer); },
                                                                         [&] { s.manager.appendAudio(*buffer); }})
                EXPECT_EQ(sonaric::testing::invalidAudioMessage(append), expected);
        }
    }
    EXPECT_EQ(s.manager.bufferState(), (Manager::BufferState{0, 0}));
    EXPECT_TRUE(s.encoder.calls.empty());
    s.manager.process(s.audio(2.5));
    EXPECT_EQ(s.manager.finish(), "w3 w4 w5");
}

TEST(MultilingualStreaming, TimingsContinueAcrossFinishAndRestartAfterReset) {
    Stream s({{0, 3}, {1, 4}, {2, 5}});
    s.manager.process(s.audio(2));
    const auto [first, firstTimings] = s.manager.finishWithTokenTimings();
    EXPECT_EQ(first, "w3 w4");
    ASSERT_EQ(firstTimings.size(), 2u);
    s.manager.process(s.audio(1));
    const auto second = s.manager.getTokenTimings();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GE(second[0].startTime, firstTimings.back().endTime);
    EXPECT_EQ(s.manager.finish(), "w5");

    s.manager.reset();
    EXPECT_EQ(s.manager.streamState().absoluteFrameBase, 0);
    EXPECT_EQ(s.manager.streamState().processedChunks, 0);
    EXPECT_EQ(s.manager.lastDecodeStats().tokenCount, 1);  // the snapshot outlives a reset
    s.scripts.setPlan({{3, 6}});                           // the predictor state is fresh again
    s.manager.process(s.audio(1));  // the encoder's fourth call: frame 3 of the scripts, the stream's 0
    ASSERT_EQ(s.manager.getTokenTimings().size(), 1u);
    EXPECT_EQ(s.manager.getTokenTimings()[0].startTime, 0.0);
}

TEST(MultilingualStreaming, NotReadyBeforeALoadWithoutATokenizerAndAfterCleanup) {
    Manager fresh;
    const std::vector<float> samples(chunkSamples, 0.1f);
    for (const auto& attempt :
         std::vector<std::function<void()>>{[&] { fresh.process(samples); }, [&] { fresh.finish(); }}) {
        try {
            attempt();
            FAIL();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        }
    }
    EXPECT_EQ(fresh.bufferState().bufferedSamples, 0u);

    // Loaded without a tokenizer: process reaches the step, which refuses; finish refuses at once.
    ScriptedEncoder encoder;
    ScriptedLayouts scripts({});
    Manager noTokenizer;
    noTokenizer.installModels({.encoder = encoder.model(), .decoderJoint = scripts.merged()}, chunkConfig(), nullptr);
    EXPECT_THROW(noTokenizer.process(samples), ASRError);
    EXPECT_EQ(noTokenizer.bufferState().bufferedSamples, samples.size());  // the failing chunk stays pending
    EXPECT_THROW(noTokenizer.finish(), ASRError);

    Stream s({});
    s.manager.process(s.audio(1));
    s.manager.cleanup();
    EXPECT_THROW(s.manager.process(s.audio(1)), ASRError);
    EXPECT_FALSE(s.manager.streamState().hState);
}

TEST(MultilingualStreaming, TerminalPunctuation) {
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"hello world", std::nullopt, "Hello world."},
        {"is it?", "en", "Is it?"},
        {"\u4f60\u597d", "zh", "\u4f60\u597d\u3002"},
        {"\u4f60\u597d", "zh-Hans", "\u4f60\u597d\u3002"},
        {"konnichiwa", "ja", "Konnichiwa\u3002"},
        {"ni hao", "ZH", "Ni hao."},
        {"  padded text \n", "en", "Padded text."},
        {"\u00dfen", "de", "SSen."},
        {"e\u0301t\u00e9", "fr", "E\u0301t\u00e9."},
        {"done\u2026", std::nullopt, "Done\u2026"},
        {"wow\uff01", "zh", "Wow\uff01"},
        {"   ", "en", "   "},
        {"", "en", ""},
    };
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(Manager::applyTerminalPunctuation(text, language), expected) << text;
    }
}

TEST(MultilingualStreaming, LanguagePromptAndForcedPrefix) {
    Stream s({}, true);
    auto config = chunkConfig();
    config.promptDictionary = {{"en", 3}, {"de", 4}};
    config.defaultPromptId = 9;
    s.manager.installModels(s.manager.models(), config, testTokenizer());
    s.manager.setLanguage(std::string("de_DE"));
    EXPECT_EQ(s.manager.promptId(), 4);
    s.manager.setLanguage(std::nullopt);
    EXPECT_EQ(s.manager.promptId(), 9);
    s.manager.setPromptId(77);
    EXPECT_EQ(s.manager.promptId(), 77);

    // The forced prefix without a language does nothing; with one it seeds the tag's state.
    s.manager.setForcedPrefix(true);
    EXPECT_EQ(s.manager.streamState().lastToken, blank);
    s.manager.setLanguage(std::string("fr"));  // no "<fr>" tag: nothing seeded
    EXPECT_EQ(s.manager.streamState().lastToken, blank);
    s.manager.setLanguage(std::string("en"));
    auto state = s.manager.streamState();
    EXPECT_EQ(state.lastToken, tagEn);
    EXPECT_EQ(ct::values(*state.hState)[0], 1.0f);
    EXPECT_EQ(s.manager.detectedLanguage(), "en");
    EXPECT_TRUE(s.manager.forcedPrefixEnabled());

    // A reset seeds again from the blank state.
    s.manager.reset();
    state = s.manager.streamState();
    EXPECT_EQ(state.lastToken, tagEn);
    EXPECT_EQ(ct::values(*state.hState)[0], 1.0f);

    // Without the bare decoder there is nothing to seed with.
    Stream fused({});
    fused.manager.setLanguage(std::string("en"));
    fused.manager.setForcedPrefix(true);
    EXPECT_EQ(fused.manager.streamState().lastToken, blank);
    EXPECT_EQ(fused.manager.detectedLanguage(), std::nullopt);
}

}  // namespace
}  // namespace sonaric
