/*
 * Entry points that turn text into audio. synthesizeStreaming resolves the bound model store and
 * computes the voice's cache position and the per-chunk token budget. It then gives the text
 * either to a state session, for the stateful placement, or to the chunker and a streaming
 * generator. synthesize drains that same stream into one sample buffer, checks for cancellation,
 * optionally de-esses, and encodes WAV. The name-based overloads only look the voice up in the
 * store and forward.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AudioWAV.hpp"
#include "Sonaric/TTS/FrontEnd/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"

namespace sonaric::PocketTtsSynthesizer {

namespace {

using Clock = std::chrono::steady_clock;

// Shelf gain passed to the post-processor when de-essing.
constexpr float deEssAmountDb = -3.0f;

const AppLogger& logger() {
    return pockettts_detail::synthesizerLogger();
}

PocketTtsFrameStream startGenerator(const PocketTtsModelStore& store, std::string_view text,
                                    const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, std::int64_t budget, std::int64_t position,
                                    PocketTtsLanguage language) {
    // Chunking runs here, synchronously, so a tokenizer or chunking error is thrown from the call
    // itself rather than sent through the stream.
    const auto constants = store.constants();
    auto chunks = PocketTtsTextChunker::chunkText(text, constants->tokenizer, budget, position, language);
    // The pipeline supplies the models, layer keys and initial Mimi state for the KV-cache path.
    // Keys and state are moved out because the pipeline is not used again.
    auto pipeline = pockettts_detail::readKVPipeline(store);

    PocketTtsStreamingGenerator::Configuration config;
    config.constants = constants;
    config.voiceData = voiceData;
    config.chunks = std::move(chunks);
    config.condModel = pipeline.condModel;
    config.condPrefillModel = pipeline.prefillModel;
    config.useCondPrefill = pipeline.useCondPrefill;
    config.stepModel = pipeline.stepModel;
    config.flowModel = pipeline.flowModel;
    config.mimiModel = pipeline.mimiModel;
    config.condLayerKeys = std::move(pipeline.condLayerKeys);
    config.condPrefillLayerKeys = std::move(pipeline.condPrefillLayerKeys);
    config.flowlmLayerKeys = std::move(pipeline.flowlmLayerKeys);
    config.mimiKeys = std::move(pipeline.mimiKeys);
    config.mimiState = std::move(pipeline.mimiState);
    // Without a seed, each call draws a fresh one, so two unseeded calls sound different. The same
    // seed, with the same text, voice and settings, gives the generator the same noise sequence.
    config.seed = seed ? *seed : pocketTtsRandomSeed();
    config.temperature = temperature;
    config.language = language;
    // The generator is handed over as a shared pointer, and start moves it into the task that runs
    // it, so it outlives this function.
    return PocketTtsStreamingGenerator::start(std::make_shared<PocketTtsStreamingGenerator>(std::move(config)));
}

}  // namespace

void applyDeEssing(std::span<float> samples) {
    // Works in place, so synthesize filters the joined samples before they are encoded.
    AudioPostProcessor::applyTtsPostProcessing(samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                               deEssAmountDb, false);
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    // Resolving the store first means a missing binding throws here, before any stream exists.
    const auto store = requireModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    const auto position = PocketTtsTextChunker::voiceCachePosition(voiceData);
    // Example: a voice at position 100 with maxTokensPerChunk 50 gives min(capacity − 101, 50).
    // tokenBudget throws when the voice leaves fewer than two cache positions.
    const auto budget = PocketTtsTextChunker::tokenBudget(maxTokensPerChunk, position);

    if (store->placement() == PocketTtsModelPlacement::aneState) {
        // The session receives the whole text in one enqueue and is finished at once, so its
        // stream ends after this single utterance.
        const auto session = PocketTtsSessionFactory::makeStateSession(voiceData, seed, language, budget, temperature);
        session->enqueue(std::string(text));
        session->finish();
        return session->frames();
    }
    return startGenerator(*store, text, voiceData, temperature, seed, budget, position, language);
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                         std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    const auto voiceData = requireModelStore()->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language) {
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = Clock::now();
    // The batch path consumes exactly the stream a streaming caller would get, so both paths share
    // one generation route.
    const auto stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);

    SynthesisResult result;
    // Frames arrive in generation order, chunk after chunk, so appending them end to end rebuilds
    // the utterance. frameCount counts frames, not samples.
    while (auto frame = stream.next()) {
        const auto& samples = frame->samples();
        result.samples.insert(result.samples.end(), samples.begin(), samples.end());
        ++result.frameCount;
    }
    // A cancelled read ends like a finished one: the audio so far is not the result.
    platform::Task<>::checkCancellation();
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  platform::NumberText::fixed(std::chrono::duration<double>(Clock::now() - start).count(), 2) + "s");

    // De-essing runs before encoding, so both samples and audio carry the filtered signal.
    if (deEss) applyDeEssing(result.samples);
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
    // Duration is samples divided by 24000. For example, 12 frames of 1920 samples make 23040
    // samples, or 0.96 s.
    logger().info("Audio duration: " +
                  platform::NumberText::fixed(static_cast<double>(result.samples.size()) / 24000.0, 2) + "s");
    return result;
}

SynthesisResult synthesize(std::string_view text, std::string_view voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language) {
    const auto voiceData = requireModelStore()->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

}  // namespace sonaric::PocketTtsSynthesizer
