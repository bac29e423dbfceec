/*
 * Runs one streaming synthesis session. Text given to enqueue flows through an async string stream
 * to a background run loop, which trims it, splits it into chunks and generates audio for each
 * chunk. The resulting frames go to a stream handed out once by frames(). The KV path deep-copies
 * a voice-prefilled cache for each chunk. The state path builds an engine and a voice snapshot
 * lazily on the first chunk and restores that snapshot before every chunk. The generation task
 * owns the session until its loop ends, and when frame consumption stops, cancel runs on a
 * detached task. The factories read models from the store into Fields and start the session.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"

namespace sonaric {

namespace {

using pockettts_detail::failure;
// Floats per audio-prompt row in the state path: a prompt of promptLength rows holds promptLength
// × 1024 values.
constexpr std::int64_t sessionRowSize = 1024;

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

bool sessionCancelled() {
    return platform::Task<>::isCancelled();
}

// Trims ASCII whitespace from both ends; an all-blank string becomes empty, which the run loop
// skips.
std::string trimmedText(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Eight secure random bytes are copied into the seed in host byte order.
std::uint64_t pocketTtsRandomSeed() {
    std::uint8_t bytes[8];
    platform::secureRandomBytes(bytes, sizeof bytes);
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}

// Creates fresh frame and text stream pairs and delegates to the full constructor.
PocketTtsSession::PocketTtsSession(Fields fields)
    : PocketTtsSession(std::move(fields), PocketTtsFrameStream::makeStream(),
                       platform::AsyncStream<std::string>::makeStream()) {}

// Members are initialised in declaration order, so framesReference_ needs unclaimedFrames_
// declared before it, and rng_ needs fields_ before it.
PocketTtsSession::PocketTtsSession(Fields fields, FramePair framePair, TextPair textPair)
    : fields_(std::move(fields)),
      unclaimedFrames_(std::move(framePair.first)),
      framesReference_(unclaimedFrames_->weakReference()),
      frameContinuation_(std::move(framePair.second)),
      textStream_(std::move(textPair.first)),
      textContinuation_(std::move(textPair.second)),
      rng_(fields_.seed) {}

PocketTtsSession::~PocketTtsSession() = default;

// The session must be owned by a shared_ptr before startGeneration runs, because that method calls
// shared_from_this. This is why the task is started here and not in the constructor.
std::shared_ptr<PocketTtsSession> PocketTtsSession::start(Fields fields) {
    if (!fields.mimiModel || !fields.constants) {
        throw failure("PocketTTS session misconfigured: IO models missing");
    }
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(fields)));
    session->startGeneration();
    return session;
}

// The first call hands over the stream itself. Later calls return whatever the weak reference
// still resolves to, under the same mutex.
PocketTtsFrameStream PocketTtsSession::frames() const {
    std::lock_guard lock(framesMutex_);
    if (unclaimedFrames_) {
        auto stream = std::move(*unclaimedFrames_);
        unclaimedFrames_.reset();
        return stream;
    }
    return framesReference_.lock();
}

void PocketTtsSession::enqueue(std::string text) const {
    textContinuation_.yield(std::move(text));
}

void PocketTtsSession::finish() const noexcept {
    textContinuation_.finish();
}

// Finishing the text stream wakes a loop blocked in next(), and waiting then joins it. Calling
// this on the run loop's own thread would wait on itself.
void PocketTtsSession::cancel() const {
    generationTask_.cancel();
    textContinuation_.finish();
    if (generationTask_) generationTask_.wait();
}

void PocketTtsSession::startGeneration() {
    // The task owns the session until its run loop ends; the holder is emptied at the end so the
    // finished task does not keep the session (and the session its task) alive.
    auto holder = std::make_shared<std::shared_ptr<PocketTtsSession>>(shared_from_this());
    generationTask_ = platform::Task<>::independent([holder] {
        auto self = std::exchange(*holder, nullptr);
        if (self) self->runLoop();
    });
    std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    // The callback holds only a weak pointer, so the frame stream never keeps the session alive;
    // cancel runs detached so its wait never happens on the terminating thread.
    frameContinuation_.onTermination([weak](platform::StreamTermination) {
        // May fire on the run loop's own thread: never join the run loop from here.
        if (auto session = weak.lock()) {
            platform::Task<>::detached([session] { session->cancel(); });
        }
    });
}

// `utterance` counts non-blank texts only. For "Hi", "  ", "Bye", the utterances are 0 and 1, and
// the blank one is skipped without incrementing. Each text's chunks are indexed from 0 to count-1.
void PocketTtsSession::runLoop() {
    std::int64_t utterance = 0;
    try {
        while (auto text = textStream_.next()) {
            // A cancelled loop leaves through the normal path and finishes the frame stream
            // without an error.
            if (sessionCancelled()) break;
            const auto trimmed = trimmedText(*text);
            if (trimmed.empty()) continue;
            const auto chunks =
                PocketTtsTextChunker::chunkText(trimmed, fields_.constants->tokenizer, fields_.maxTokensPerChunk,
                                                fields_.voiceCachePosition, fields_.language);
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const auto count = static_cast<std::int64_t>(chunks.size());
            for (std::int64_t i = 0; i < count; ++i) {
                if (sessionCancelled()) break;
                generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utterance);
            }
            // Incremented even when the chunk loop broke on cancellation; the outer check then
            // stops at the next text.
            ++utterance;
        }
        frameContinuation_.finish();
    } catch (...) {
        // A model call abandoned by cancellation ends the stream normally, as a check between steps does.
        if (sessionCancelled()) {
            frameContinuation_.finish();
        } else {
            frameContinuation_.finish(std::current_exception());
        }
    }
}

void PocketTtsSession::generateChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count,
                                     std::int64_t utterance) {
    // The state path is chosen whenever state models are present, and the OS check repeats for
    // every chunk.
    if (fields_.stateModels) {
        if (!platform::ProcessInfo::isOperatingSystemAtLeast(15)) {
            throw failure("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        }
        generateStateChunk(chunk, index, count, utterance);
    } else {
        generateKVChunk(chunk, index, count, utterance);
    }
}

namespace {

struct PreparedChunk {
    std::string text;
    std::int64_t framesAfterDetection = 0;
    std::vector<std::vector<float>> rows;
};

// An empty prepared text yields no tokens and so no rows. The post-detection frame count is the
// chunker's framesAfterEos plus the fixed extraFramesAfterDetection.
PreparedChunk prepareChunk(const PocketTtsTextChunk& chunk, const PocketTtsConstantsBundle& constants,
                           PocketTtsLanguage language) {
    const auto prepared = PocketTtsTextChunker::prepareText(chunk.text, chunk.isMidSentence, language);
    std::vector<std::int64_t> tokens;
    if (!prepared.text.empty()) tokens = constants.tokenizer.encode(prepared.text);
    return {prepared.text, prepared.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection,
            PocketTtsTextChunker::embedTokens(tokens, constants.textEmbedTable)};
}

}  // namespace

// Each chunk conditions a deep copy of the voice snapshot, so every chunk starts from the voice
// prefill state rather than from the previous chunk's text. Without a prefill model, condModel
// also serves as the prefill model.
void PocketTtsSession::generateKVChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count,
                                       std::int64_t utterance) {
    auto& f = fields_;
    if (!f.condModel || !f.stepModel || !f.flowModel || !f.condLayerKeys || !f.flowlmLayerKeys || !f.voiceKVSnapshot) {
        throw failure("PocketTTS session misconfigured: IO models missing");
    }
    const auto prepared = prepareChunk(chunk, *f.constants, f.language);
    sessionLogger().info("Session chunk " + std::to_string(index) + ": '" + prepared.text + "'");

    auto cache = f.voiceKVSnapshot->deepCopy();
    const auto* prefillModel = f.condPrefillModel ? f.condPrefillModel.get() : f.condModel.get();
    PocketTtsConditioning::conditionTextRows(prepared.rows, cache, *f.condModel, *f.condLayerKeys, prefillModel,
                                             f.condPrefillLayerKeys, f.useCondPrefill);

    const PocketTtsGeneration::FrameModels models{*f.stepModel, *f.flowlmLayerKeys,        *f.flowModel, *f.mimiModel,
                                                  f.mimiKeys,   f.constants->bosEmbedding, f.temperature};
    PocketTtsGeneration::ChunkHooks hooks;
    hooks.isCancelled = sessionCancelled;
    hooks.onEndOfSpeech = [index](std::int64_t step) {
        sessionLogger().info("Session chunk " + std::to_string(index) + " EOS at step " + std::to_string(step));
    };
    // The lambda captures by reference, which holds only because generateChunk calls it before
    // this method returns.
    hooks.onFrame = [&](std::vector<float> samples, std::int64_t step) {
        frameContinuation_.yield(PocketTtsAudioFrameFactory::make(std::move(samples), step, index, count, utterance));
    };
    PocketTtsGeneration::generateChunk(models, cache, f.mimiState, rng_,
                                       PocketTtsTextChunker::maxGenerationFrames(chunk.text),
                                       prepared.framesAfterDetection, hooks);
}

void PocketTtsSession::generateStateChunk(const PocketTtsTextChunk& chunk, std::int64_t index, std::int64_t count,
                                          std::int64_t utterance) {
    auto& f = fields_;
    // The engine and the voice snapshot are built once, on the first state chunk, and reused by
    // later chunks.
    if (!stateEngine_) {
        if (!f.stateModels) throw failure("PocketTTS state session missing multifunction models");
        stateEngine_ = std::make_unique<PocketTtsStateEngine>(*f.stateModels, transformerLayers(f.language));
    }
    auto& engine = *stateEngine_;
    if (!stateVoiceSnapshot_) {
        if (!f.stateVoiceData) throw failure("PocketTTS state session missing voice data");
        const auto& voice = *f.stateVoiceData;
        PocketTtsStateEngine::Fp16Snapshot snapshot;
        // There are three sources for the snapshot: a precomputed cache snapshot, an empty engine
        // when the prompt has no rows, or a prefill of bos followed by the prompt.
        if (voice.cacheSnapshot) {
            snapshot = PocketTtsStateEngine::Fp16Snapshot(*voice.cacheSnapshot, engine.layers());
        } else if (voice.promptLength < 1) {
            engine.reset();
            snapshot = engine.snapshot();
        } else {
            const auto& bos = f.constants->bosBeforeVoice;
            if (!bos) {
                throw failure(
                    "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language "
                    "pack.");
            }
            const auto promptValues = static_cast<std::int64_t>(voice.audioPrompt.size());
            // Dividing, rather than multiplying promptLength by 1024, keeps the check free of
            // overflow. For example, 5000 floats give 4 full rows, so promptLength 5 throws and 4
            // passes.
            if (voice.promptLength > promptValues / sessionRowSize) {
                throw failure("voice audioPrompt has " + std::to_string(promptValues) + " floats, expected at least " +
                              std::to_string(voice.promptLength) + " x " + std::to_string(sessionRowSize));
            }
            // The row count passed to prefill is promptLength + 1, with bos counted as one row
            // before the prompt rows.
            std::vector<float> sequence(bos->begin(), bos->end());
            sequence.insert(sequence.end(), voice.audioPrompt.begin(),
                            voice.audioPrompt.begin() + voice.promptLength * sessionRowSize);
            engine.reset();
            engine.prefill(sequence, voice.promptLength + 1);
            snapshot = engine.snapshot();
        }
        sessionLogger().info("Session state voice snapshot ready at position " +
                             std::to_string(static_cast<std::int64_t>(snapshot.position)));
        stateVoiceSnapshot_ = std::move(snapshot);
    }

    const auto prepared = prepareChunk(chunk, *f.constants, f.language);
    sessionLogger().info("Session chunk " + std::to_string(index) + " (state): '" + prepared.text + "'");
    std::vector<float> flat;
    for (const auto& row : prepared.rows) flat.insert(flat.end(), row.begin(), row.end());

    // Restoring before each chunk keeps a chunk from being conditioned on the text of earlier
    // chunks.
    engine.restore(*stateVoiceSnapshot_);
    engine.prefill(flat, static_cast<std::int64_t>(prepared.rows.size()));
    const auto position = static_cast<std::int64_t>(engine.position());
    sessionLogger().info("State KV prefilled to position " + std::to_string(position));

    const std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
    const std::int64_t room = capacity - position;
    // For example, with capacity 1000 and position 900, room is 100; a text budget of 250 frames
    // then gives limit 100. A position past capacity makes room negative and the limit 0.
    const std::int64_t limit =
        std::min(std::max<std::int64_t>(0, room), PocketTtsTextChunker::maxGenerationFrames(chunk.text));
    const std::int64_t after = prepared.framesAfterDetection;

    std::vector<float> latent = f.constants->bosEmbedding;
    std::optional<std::int64_t> eosStep;
    bool complete = false;
    // A frame is emitted for the EOS step and for `after` − 1 more steps. With EOS at step 10 and
    // after 3, steps 0–12 are emitted and the loop breaks at 13 without emitting.
    for (std::int64_t s = 0; s < limit; ++s) {
        if (sessionCancelled()) return;
        // The noise is drawn before the end test, so a completing step still advances the generator.
        const auto noise = PocketTtsGeneration::flowNoise(rng_, f.temperature);
        auto result = engine.generate(latent, noise);
        if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = s;
            sessionLogger().info("Session chunk " + std::to_string(index) + " (state) EOS at step " +
                                 std::to_string(s));
        }
        if (eosStep && s >= *eosStep + after) {
            complete = true;
            break;
        }
        auto samples = PocketTtsGeneration::decodeMimiFrame(result.latent, f.mimiState, *f.mimiModel, f.mimiKeys);
        frameContinuation_.yield(PocketTtsAudioFrameFactory::make(std::move(samples), s, index, count, utterance));
        // The next step's input is this step's output latent.
        latent = std::move(result.latent);
    }
    if (complete || sessionCancelled()) return;
    // Running out is an error only when the cache, not the text budget, set the limit and the stop
    // step would lie past room. With room 100 and after 3, EOS at 98 throws, and so does no EOS at
    // all.
    const bool boundByCache = room < 0 || limit == room;
    if (boundByCache && (!eosStep || room < *eosStep + after)) {
        throw failure(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
            "position " +
            std::to_string(position) + ", capacity " + std::to_string(capacity));
    }
}

namespace {

template <typename T>
T required(const std::optional<T>& value, const char* message, bool modelNotFound) {
    if (!value) {
        if (modelNotFound) throw PocketTTSError::modelNotFound(message);
        throw failure(message);
    }
    return *value;
}

// The store's item, or the given failure when the store reports it missing.
template <typename F>
auto readItem(F&& read, const char* message, bool modelNotFound) {
    try {
        auto item = read();
        if (!item) throw PocketTTSError::modelNotFound(message);
        return item;
    } catch (const PocketTTSError&) {
        if (modelNotFound) throw PocketTTSError::modelNotFound(message);
        throw failure(message);
    }
}

}  // namespace

namespace pockettts_detail {

// Reads everything the KV path needs and reports each missing piece as modelNotFound. mimiState is
// loaded last because it needs both the repository root and the decoder keys' state shapes.
KVPipeline readKVPipeline(const PocketTtsModelStore& store) {
    KVPipeline p;
    p.constants = readItem([&] { return store.constants(); }, "PocketTTS constants not loaded", true);
    p.condModel = readItem([&] { return store.condStep(); }, "PocketTTS cond_step model not loaded", true);
    // The prefill model is optional: a PocketTTSError while reading it is swallowed and the
    // conditioning step model is used instead.
    std::shared_ptr<coreml::MLModel> condPrefill;
    try {
        condPrefill = store.condPrefill();
    } catch (const PocketTTSError&) {
    }
    p.stepModel = readItem([&] { return store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded", true);
    p.flowModel = readItem([&] { return store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded", true);
    p.mimiModel = readItem([&] { return store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded", true);
    p.condLayerKeys = required(store.condLayerKeys(), "PocketTTS cond_step layer keys not discovered", true);
    p.condPrefillLayerKeys = store.condPrefillLayerKeys();
    // Prefill is used only when both the model and its layer keys exist; it is then read again
    // through readItem, otherwise condModel stands in.
    p.useCondPrefill = condPrefill && p.condPrefillLayerKeys;
    p.prefillModel = p.useCondPrefill ? readItem([&] { return store.condPrefill(); },
                                                 "PocketTTS cond_prefill model not loaded", true)
                                      : p.condModel;
    p.flowlmLayerKeys = required(store.flowlmLayerKeys(), "PocketTTS flowlm_step layer keys not discovered", true);
    p.mimiKeys = required(store.mimiDecoderKeys(), "PocketTTS mimi_decoder keys not discovered", true);
    p.root = *readItem([&] { return std::optional(store.repoDir()); }, "PocketTTS repository not loaded", true);
    p.mimiState = PocketTtsMimiState::loadInitial(p.root, p.mimiKeys.stateShapes);
    PocketTtsGeneration::bosEmbeddingArray(p.constants->bosEmbedding);
    return p;
}

}  // namespace pockettts_detail

namespace PocketTtsSessionFactory {

// Unlike readKVPipeline, missing store items here become generic failures rather than
// modelNotFound. The voice is not prefilled here; the session builds its snapshot on the first
// chunk.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voice, std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, std::int64_t maxTokensPerChunk,
                                                   float temperature) {
    const auto store = PocketTtsSynthesizer::requireModelStore();
    if (!platform::ProcessInfo::isOperatingSystemAtLeast(15)) {
        throw failure(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    }
    PocketTtsSession::Fields fields;
    fields.constants = readItem([&] { return store->constants(); }, "PocketTTS constants not loaded", false);
    fields.stateModels = required(store->stateModels(), "PocketTTS state models not loaded", false);
    fields.mimiModel = readItem([&] { return store->mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded", false);
    fields.mimiKeys = required(store->mimiDecoderKeys(), "PocketTTS mimi_decoder keys not discovered", false);
    const auto root =
        readItem([&] { return std::optional(store->repoDir()); }, "PocketTTS repository not loaded", false);
    fields.mimiState = PocketTtsMimiState::loadInitial(*root, fields.mimiKeys.stateShapes);
    PocketTtsGeneration::bosEmbeddingArray(fields.constants->bosEmbedding);
    // Without a caller seed, a secure random seed is drawn, so output differs between runs.
    fields.seed = seed ? *seed : pocketTtsRandomSeed();
    fields.temperature = temperature;
    fields.language = language;
    fields.voiceCachePosition = PocketTtsTextChunker::voiceCachePosition(voice);
    fields.maxTokensPerChunk = PocketTtsTextChunker::tokenBudget(maxTokensPerChunk, fields.voiceCachePosition);
    fields.stateVoiceData = voice;
    return PocketTtsSession::start(std::move(fields));
}

// The aneState placement goes to makeStateSession with the default token limit. Otherwise the
// voice is prefilled once here, and the cache position that results sets both voiceCachePosition
// and the per-chunk token budget.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language, float temperature) {
    const auto store = PocketTtsSynthesizer::requireModelStore();
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        return makeStateSession(voice, seed, language, PocketTtsConstants::maxTokensPerChunk, temperature);
    }
    auto pipeline = pockettts_detail::readKVPipeline(*store);
    PocketTtsSession::Fields fields;
    fields.constants = pipeline.constants;
    fields.condModel = pipeline.condModel;
    fields.condPrefillModel = pipeline.prefillModel;
    fields.useCondPrefill = pipeline.useCondPrefill;
    fields.stepModel = pipeline.stepModel;
    fields.flowModel = pipeline.flowModel;
    fields.mimiModel = pipeline.mimiModel;
    fields.condLayerKeys = pipeline.condLayerKeys;
    fields.condPrefillLayerKeys = pipeline.condPrefillLayerKeys;
    fields.flowlmLayerKeys = pipeline.flowlmLayerKeys;
    fields.mimiKeys = pipeline.mimiKeys;
    fields.mimiState = std::move(pipeline.mimiState);
    fields.seed = seed ? *seed : pocketTtsRandomSeed();

    auto cache = PocketTtsConditioning::prefillVoice(voice, fields.constants->bosBeforeVoice, *fields.condModel,
                                                     *fields.condLayerKeys, fields.condPrefillModel.get(),
                                                     fields.condPrefillLayerKeys, fields.useCondPrefill);
    const auto position = cache.currentPosition();
    pockettts_detail::synthesizerLogger().info("Session voice prefill at position " + std::to_string(position));
    fields.voiceCachePosition = position;
    fields.maxTokensPerChunk = PocketTtsTextChunker::tokenBudget(PocketTtsConstants::maxTokensPerChunk, position);
    fields.voiceKVSnapshot = std::move(cache);
    fields.temperature = temperature;
    fields.language = language;
    return PocketTtsSession::start(std::move(fields));
}

}  // namespace PocketTtsSessionFactory

}  // namespace sonaric
