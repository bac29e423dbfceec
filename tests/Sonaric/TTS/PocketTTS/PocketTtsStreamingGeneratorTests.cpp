/*
 * Tests PocketTtsStreamingGenerator built from ScriptedPack models and scripted constants, with
 * each text becoming one chunk. Frames are pulled through a PocketTtsFrameStream, either from
 * start() or from a stream whose continuation is passed to run(). The cases cover frame indexing
 * across chunks, the frames kept after end of speech, a KV-cache exhaustion error raised after the
 * frames that fit, stopping when the consumer drops the stream, seed-determined noise, and a
 * generator that runs only once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace {

using pockettts_testing::ScriptedPack;

PocketTtsConstantsBundle constantsBundle() {
    return pockettts_testing::scriptedConstants();
}

// The same conditioning step model serves as both condModel and condPrefillModel, and every text
// becomes a chunk with the flag false.
std::shared_ptr<PocketTtsStreamingGenerator> generator(const ScriptedPack& pack, std::vector<std::string> texts,
                                                       std::uint64_t seed = 5, PocketTtsVoiceData voice = {}) {
    PocketTtsStreamingGenerator::Configuration config{
        std::make_shared<const PocketTtsConstantsBundle>(constantsBundle()), std::move(voice)};
    for (auto& text : texts) config.chunks.push_back({std::move(text), false});
    config.condModel = pack.condStep;
    config.condPrefillModel = pack.condStep;
    config.stepModel = pack.flowLM;
    config.flowModel = pack.flowDecoder;
    config.mimiModel = pack.mimi;
    config.condLayerKeys = pack.condKeys;
    config.flowlmLayerKeys = pack.flowKeys;
    config.mimiKeys = pack.mimiKeys;
    config.mimiState = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    config.seed = seed;
    return std::make_shared<PocketTtsStreamingGenerator>(std::move(config));
}

// Pulls frames until next() returns empty; an error thrown by next() passes on to the caller.
std::vector<PocketTtsAudioFrame> drain(PocketTtsFrameStream stream) {
    std::vector<PocketTtsAudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

TEST(PocketTtsStreamingGenerator, IndexesFramesAcrossThreeChunks) {
    ScriptedPack pack(1, false);
    pack.endEveryChunkAt(2);
    auto gen = generator(pack, {"Hello world.", "one two.", "Hello."});
    std::vector<std::int64_t> chunkIndices, frameIndices;
    PocketTtsFrameStream stream = PocketTtsStreamingGenerator::start(gen);
    // Within a chunk, frameIndex must rise by one; a new chunk restarts it at 0, and chunkIndex
    // never goes back.
    while (auto frame = stream.next()) {
        EXPECT_EQ(frame->chunkCount(), 3);
        EXPECT_FALSE(frame->utteranceIndex().has_value());
        EXPECT_EQ(frame->samples().size(), 1920u);
        chunkIndices.push_back(frame->chunkIndex());
        frameIndices.push_back(frame->frameIndex());
    }
    ASSERT_FALSE(chunkIndices.empty());
    EXPECT_EQ(chunkIndices.front(), 0);
    EXPECT_EQ(chunkIndices.back(), 2);
    for (std::size_t i = 1; i < chunkIndices.size(); ++i) {
        EXPECT_GE(chunkIndices[i], chunkIndices[i - 1]);
        if (chunkIndices[i] == chunkIndices[i - 1]) {
            EXPECT_EQ(frameIndices[i], frameIndices[i - 1] + 1);
        } else {
            EXPECT_EQ(frameIndices[i], 0);
        }
    }
}

TEST(PocketTtsStreamingGenerator, EndOfSpeechKeepsThreeFramesForALongChunk) {
    ScriptedPack pack(1, true);
    // The logit stays at -10 until step 7 and then rises to 0. Steps 0 to 6 give seven frames and
    // three more are kept after the rise, so ten frames end at index 9.
    pack.logits = [](std::int64_t step) { return step >= 7 ? 0.0f : -10.0f; };
    const auto frames = drain(PocketTtsStreamingGenerator::start(generator(pack, {"one two one two one two."})));
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames.back().frameIndex(), 9);
    EXPECT_EQ(pack.flowSteps.load(), 11);  // the ending step ran its flow-LM step
}

TEST(PocketTtsStreamingGenerator, ExhaustionFinishesWithTheErrorAfterItsFrames) {
    ScriptedPack pack(1, false);
    const auto constants = constantsBundle();
    const auto text = std::string("Hello world one two.");
    const auto prepared = PocketTtsTextChunker::prepareText(text, false, PocketTtsLanguage::english);
    const auto tokens = static_cast<std::int64_t>(constants.tokenizer.encode(prepared.text).size());
    PocketTtsVoiceData voice;
    // The voice cache starts at 472 minus the token count, so conditioning on the text ends at
    // exactly 472.
    voice.cacheSnapshot = pockettts_testing::snapshotAt(1, 472 - tokens);
    auto stream = PocketTtsStreamingGenerator::start(generator(pack, {text}, 5, voice));
    int frames = 0;
    try {
        while (stream.next()) ++frames;
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.message(),
                  "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
                  "position 472, capacity 512");
    }
    // 512 - 472 = 40 positions remain, so forty frames arrive before next() throws the exhaustion
    // error.
    EXPECT_EQ(frames, 40);
}

TEST(PocketTtsStreamingGenerator, ConsumerStoppingEndsGenerationBeforeTheNextStep) {
    ScriptedPack pack(1, false);
    std::promise<void> released;
    auto gate = released.get_future().share();
    // The gate holds flow step 2 until the consumer has dropped the stream.
    pack.onFlowStep = [gate](std::int64_t step) {
        if (step == 2) gate.wait();
    };
    auto [stream, continuation] = PocketTtsFrameStream::makeStream();
    auto gen = generator(pack, {"one two one two one two one two."});
    platform::Task<void> task([gen, continuation = continuation] { gen->run(continuation); });
    // Dropping the stream terminates the continuation, which cancels the task running the
    // generator.
    continuation.onTermination([task](platform::StreamTermination) { task.cancel(); });
    {
        auto consumer = std::move(stream);
        ASSERT_TRUE(consumer.next().has_value());
        ASSERT_TRUE(consumer.next().has_value());
    }  // the consumer drops the stream while step 2 is running
    released.set_value();
    // Cancellation ends the run without an error reaching task.value().
    EXPECT_NO_THROW(task.value());
    // Step 2 ends (its frame discarded, or its prediction abandoned as cancelled); step 3 never starts.
    EXPECT_LE(pack.flowSteps.load(), 3);
    EXPECT_GE(pack.flowSteps.load(), 2);
}

TEST(PocketTtsStreamingGenerator, SameSeedSameNoise) {
    const auto noise = [](std::uint64_t seed) {
        ScriptedPack pack(1, false);
        drain(PocketTtsStreamingGenerator::start(generator(pack, {"Hello.", "Hello world."}, seed)));
        // Each run uses a fresh pack, so only the seed differs between the compared noise vectors.
        return *pack.noiseFirst;
    };
    const auto first = noise(11);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, noise(11));
    EXPECT_NE(first, noise(12));
}

TEST(PocketTtsStreamingGenerator, EmptyTextFinishesAtOnceAndARunHappensOnce) {
    ScriptedPack pack(1, false);
    auto gen = generator(pack, {});
    EXPECT_TRUE(drain(PocketTtsStreamingGenerator::start(gen)).empty());
    auto [stream, continuation] = PocketTtsFrameStream::makeStream();
    gen->run(continuation);
    // The generator already ran once through start(), so the second run makes the stream's next()
    // throw PocketTTSError rather than produce frames.
    EXPECT_THROW(stream.next(), PocketTTSError);
}

}  // namespace
}  // namespace sonaric
