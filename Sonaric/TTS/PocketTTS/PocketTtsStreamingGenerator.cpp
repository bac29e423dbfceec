/*
 * Turns a list of text chunks into a stream of audio frames. start creates the stream, runs run in
 * an independent task, and cancels that task when the stream terminates. run allows one call per
 * generator and reports each outcome as exactly one finish. runChunks handles each chunk in turn:
 * it prepares and tokenizes the text, embeds the tokens, prefills a fresh conditioning cache, and
 * lets generateChunk push frames out through its hooks. Every chunk is given the same configured
 * Mimi state and the generator's single RNG.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"

#include <stdexcept>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    return pockettts_detail::synthesizerLogger();
}

bool taskCancelled() {
    return platform::Task<>::isCancelled();
}

}  // namespace

// chunkCount_ reads config_ after the move, which works because config_ is declared, and so
// initialised, before it. The seed fixes the noise for the whole run.
PocketTtsStreamingGenerator::PocketTtsStreamingGenerator(Configuration configuration)
    : config_(std::move(configuration)),
      chunkCount_(static_cast<std::int64_t>(config_.chunks.size())),
      rng_(config_.seed) {
    // Only the pointers are checked. An empty chunk list passes, and its stream simply finishes
    // with no frames.
    if (!config_.constants || !config_.condModel || !config_.condPrefillModel || !config_.stepModel ||
        !config_.flowModel || !config_.mimiModel) {
        throw std::invalid_argument("PocketTTS streaming generator needs its constants and all five models");
    }
}

void PocketTtsStreamingGenerator::run(const PocketTtsFrameStream::Continuation& continuation) {
    // exchange tests and sets the flag in one atomic step, so only one call ever proceeds. A later
    // call reports its error through its own continuation instead of throwing.
    if (started_.exchange(true)) {
        continuation.finish(
            std::make_exception_ptr(PocketTTSError::processingFailed("PocketTTS streaming generator has already run")));
        return;
    }
    try {
        // Any exception reaches the catch, including one thrown from a hook or from yield. The
        // task's cancellation flag then decides whether it is reported.
        runChunks(continuation);
        continuation.finish();
    } catch (...) {
        // A prediction abandoned because the consumer stopped reading is the normal end, as between steps.
        if (taskCancelled()) {
            continuation.finish();
        } else {
            continuation.finish(std::current_exception());
        }
    }
}

void PocketTtsStreamingGenerator::runChunks(const PocketTtsFrameStream::Continuation& continuation) {
    const PocketTtsGeneration::FrameModels models{
        *config_.stepModel, config_.flowlmLayerKeys,         *config_.flowModel, *config_.mimiModel,
        config_.mimiKeys,   config_.constants->bosEmbedding, config_.temperature};
    // Built once for the progress lines, e.g. "Stream chunk 2/5".
    const auto count = std::to_string(chunkCount_);
    for (std::size_t i = 0; i < config_.chunks.size(); ++i) {
        const auto& chunk = config_.chunks[i];
        const auto chunkIndex = static_cast<std::int64_t>(i);
        // The prepared text is what the model reads: it is normalised, possibly padded, and comes
        // with its own frames-after-EOS allowance.
        const auto prepared = PocketTtsTextChunker::prepareText(chunk.text, chunk.isMidSentence, config_.language);
        logger().info("Stream chunk " + std::to_string(i + 1) + "/" + count + ": '" + prepared.text + "'");

        std::vector<std::int64_t> tokens;
        // An empty prepared text skips the tokenizer and leaves an empty token list.
        if (!prepared.text.empty()) tokens = config_.constants->tokenizer.encode(prepared.text);
        const auto rows = PocketTtsTextChunker::embedTokens(tokens, config_.constants->textEmbedTable);

        // Each chunk gets a new cache, so one chunk's text conditioning does not carry into the
        // next.
        auto cache = PocketTtsConditioning::prefillKVCache(
            config_.voiceData, rows, config_.constants->bosBeforeVoice, *config_.condModel, config_.condLayerKeys,
            config_.condPrefillModel.get(), config_.condPrefillLayerKeys, config_.useCondPrefill);

        PocketTtsGeneration::ChunkHooks hooks;
        hooks.isCancelled = taskCancelled;
        hooks.onEndOfSpeech = [i](std::int64_t step) {
            logger().info("Stream chunk " + std::to_string(i + 1) + " EOS at step " + std::to_string(step));
        };
        // Each decoded frame is yielded as it arrives, tagged with its step, the chunk index and
        // the chunk count. No utterance index is set in this path.
        hooks.onFrame = [&](std::vector<float> samples, std::int64_t step) {
            continuation.yield(
                PocketTtsAudioFrameFactory::make(std::move(samples), step, chunkIndex, chunkCount_, std::nullopt));
        };
        // The frame ceiling comes from the raw chunk's word count. The tail after end-of-speech is
        // the prepared text's allowance plus a fixed detection margin.
        PocketTtsGeneration::generateChunk(
            models, cache, config_.mimiState, rng_, PocketTtsTextChunker::maxGenerationFrames(chunk.text),
            prepared.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection, hooks);
        // Checked between chunks, so a consumer that stopped reading is not charged another
        // prefill. run then finishes the stream normally.
        if (taskCancelled()) return;
    }
}

PocketTtsFrameStream PocketTtsStreamingGenerator::start(std::shared_ptr<PocketTtsStreamingGenerator> generator) {
    auto [stream, continuation] = PocketTtsFrameStream::makeStream();
    // Independent: the caller's priority and task-local values (the bound model store), not its
    // cancellation; a consumer that stops reading cancels it through the termination handler.
    auto task = platform::Task<>::independent(
        [generator = std::move(generator), continuation = continuation] { generator->run(continuation); });
    // The handler holds its own copy of the task, so the stream can cancel it after start has
    // returned.
    continuation.onTermination([task](platform::StreamTermination) { task.cancel(); });
    return std::move(stream);
}

}  // namespace sonaric
