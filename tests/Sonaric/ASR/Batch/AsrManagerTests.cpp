// The recognition manager on scripted models: availability, the window's lengths and padding, the
// length policies, the empty-decode recovery, the encoder input, cancellation, and the token
// timings, confidence and text built from a hypothesis.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MLArrayCache.hpp"
#include "tests/Sonaric/ASR/Batch/ScriptedTransducer.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"

using namespace sonaric;
using asrtest::JointAnswer;
using namespace coreml::testing;

namespace {

// The joint answers with this id for a frame that emits nothing. SetUp gives it to every frame, so
// a default decode yields no tokens.
constexpr std::int64_t kManagerBlank = 8192;

// A preprocessor and encoder that record what they get. The encoder's frame t of pass p (counted
// from 0 over the manager's window passes) holds t + 1000 p, so the joint knows both.
struct ScriptedFrontEnd {
    // The test and every closure made from this front end share the log through a shared_ptr, so
    // records from models built earlier still land here. The mutex serialises the closures'
    // pushes.
    struct Log {
        std::mutex mutex;
        std::vector<std::int64_t> audioLengths;
        std::vector<std::int64_t> melLengths;
        std::vector<std::vector<float>> signals;
        // Counts the encoder arrays produced so far; each count becomes the pass number p of the
        // next array.
        int passes = 0;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // These shapes are copied into each closure when its model is made, so changing them later
    // alters only models made afterwards.
    std::int64_t hidden = 1024;
    std::int64_t frames = 188;

    std::shared_ptr<coreml::MLModel> preprocessor(bool fused = false) const {
        const auto f32 = coreml::MLMultiArrayDataType::Float32, i32 = coreml::MLMultiArrayDataType::Int32;
        auto shared = log;
        const std::int64_t h = hidden, n = frames;
        std::vector<coreml::MLFeatureDescription> outputs{arrayFeature("mel", f32, {1, 2, 12}),
                                                          arrayFeature("mel_length", i32, {1})};
        if (fused) outputs = {arrayFeature("encoder", f32, {1, h, n}), arrayFeature("encoder_length", i32, {1})};
        return makeScriptedModel(
            describe({arrayFeature("audio_signal", f32, {1, 240000}), arrayFeature("audio_length", i32, {1})}, outputs),
            [shared, fused, h, n](const ScriptInputs& inputs, coreml::MLState*) {
                const auto length = inputs.multiArray("audio_length")->get(0).int64Value();
                std::lock_guard lock(shared->mutex);
                shared->audioLengths.push_back(length);
                shared->signals.push_back(values(*inputs.multiArray("audio_signal")));
                // Ceiling division into 1280-sample frames: 5120 samples give 4 frames and 35840
                // give 28.
                const auto frames = static_cast<std::int32_t>((length + 1279) / 1280);
                // In fused mode the preprocessor yields the encoder array itself and advances the
                // pass count, taking the separate encoder's place.
                if (fused)
                    return ScriptOutputs{{"encoder", encoderArray(h, n, shared->passes++)},
                                         {"encoder_length", int32Array({1}, {frames})}};
                return ScriptOutputs{{"mel", floatArray({1, 2, 12}, std::vector<float>(24, 0.0f))},
                                     {"mel_length", int32Array({1}, {frames})}};
            });
    }

    std::shared_ptr<coreml::MLModel> encoder(bool needsAudioLength = false) const {
        const auto f32 = coreml::MLMultiArrayDataType::Float32, i32 = coreml::MLMultiArrayDataType::Int32;
        std::vector<coreml::MLFeatureDescription> inputs{arrayFeature("mel", f32, {1, 2, 12}),
                                                         arrayFeature("mel_length", i32, {1})};
        // Added only when asked, to test an encoder that needs the audio length beside the mel.
        if (needsAudioLength) inputs.push_back(arrayFeature("audio_length", i32, {1}));
        auto shared = log;
        const std::int64_t h = hidden, n = frames;
        return makeScriptedModel(
            describe(inputs, {arrayFeature("encoder", f32, {1, h, n}), arrayFeature("encoder_length", i32, {1})}),
            [shared, h, n](const ScriptInputs& inputs, coreml::MLState*) {
                int pass = 0;
                {
                    std::lock_guard lock(shared->mutex);
                    shared->melLengths.push_back(inputs.multiArray("mel_length")->get(0).int64Value());
                    // The pass number is taken under the same lock as the log push, so calls on
                    // different threads each get their own number.
                    pass = shared->passes++;
                }
                // encoder_length copies mel_length, so the encoder reports as many frames as it
                // was told.
                return ScriptOutputs{
                    {"encoder", encoderArray(h, n, pass)},
                    {"encoder_length", int32Array({1}, {static_cast<std::int32_t>(
                                                           inputs.multiArray("mel_length")->get(0).int64Value())})}};
            });
    }

    // Every hidden row holds the same values, t + 1000 p at frame t. For example, pass 3 frame 2
    // holds 3002, which a joint rule splits back into pass and frame with value / 1000 and value %
    // 1000.
    static std::shared_ptr<coreml::MLMultiArray> encoderArray(std::int64_t hidden, std::int64_t frames, int pass) {
        std::vector<float> data;
        data.reserve(static_cast<std::size_t>(hidden * frames));
        for (std::int64_t h = 0; h < hidden; ++h)
            for (std::int64_t t = 0; t < frames; ++t) data.push_back(static_cast<float>(t + 1000 * pass));
        return floatArray({1, hidden, frames}, data);
    }
};

// Id 4, a lone ".", is the only punctuation piece, and id 5 is empty. Pieces 1, 3 and 6 begin with
// the word marker, which text conversion turns into a space.
AsrModels::Vocabulary smallVocabulary() {
    return {{1, "\xE2\x96\x81Hello"},   {2, ","}, {3, "\xE2\x96\x81world"}, {4, "."}, {5, ""},
            {6, "\xE2\x96\x81\xD0\x9F"}};
}

class AsrManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the tests' log output off the console.
        AppLogger::setMirrorsToConsole(false);
        transducer.hidden = 1024;
        // By default every frame answers blank with confidence 0.9 and duration index 1, so
        // decoding emits nothing.
        transducer.rule = [](std::int64_t, std::int64_t) { return JointAnswer{kManagerBlank, 0.9f, 1}; };
    }

    AsrModels models(AsrModelVersion version = AsrModelVersion::zarin, bool needsAudioLength = false) {
        // The hidden size follows the release, so the front end's encoder array and the scripted
        // joint agree in shape.
        transducer.hidden = encoderHiddenSize(version);
        frontEnd.hidden = transducer.hidden;
        const bool fused = hasFusedEncoder(version);
        // A fused release passes no encoder and has the preprocessor yield encoder outputs
        // instead. Each call builds fresh models around the current frontEnd and transducer.
        return AsrModels(fused ? nullptr : frontEnd.encoder(needsAudioLength), frontEnd.preprocessor(fused),
                         transducer.decoder(), transducer.joint(), nullptr, AsrModels::defaultConfiguration(),
                         smallVocabulary(), version);
    }

    // A 3-second window of speech-level noise for the recovery tests.
    static std::vector<float> speech(std::size_t n = 48000) {
        std::vector<float> audio(n);
        // A sine of amplitude 0.1. At 16 kHz the default 48000 samples last 3 s, the duration the
        // recovery log reports.
        for (std::size_t i = 0; i < n; ++i) audio[i] = 0.1f * std::sin(0.3f * static_cast<float>(i));
        return audio;
    }

    asrtest::ScriptedTransducer transducer;
    ScriptedFrontEnd frontEnd;
};

TEST_F(AsrManagerTest, WithoutModelsNothingIsAvailable) {
    // Even with no models the manager answers its defaults: two decoder layers, mel chunk context
    // on, and a fixed punctuation set.
    AsrManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_TRUE(manager.usesMelChunkContext());
    EXPECT_EQ(manager.punctuationTokenIds(), (std::set<std::int64_t>{7883, 7956, 8020}));
    auto state = TdtDecoderState::make(2);
    try {
        manager.transcribe(std::vector<float>(16000), state);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
    }
    ASRConfig config;
    // The override alone turns mel chunk context off, with no models loaded.
    config.melChunkContextOverride = false;
    EXPECT_FALSE(AsrManager(config).usesMelChunkContext());
}

TEST_F(AsrManagerTest, InstallingReplacesTheVocabularyAndPunctuationAndCleanupReleases) {
    AsrManager manager;
    manager.loadModels(models());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.usesMelChunkContext());
    // Punctuation ids now come from the loaded vocabulary, where only id 4 is punctuation.
    EXPECT_EQ(manager.punctuationTokenIds(), std::set<std::int64_t>{4});
    EXPECT_EQ(manager.vocabulary().size(), 6u);
    // cleanup drops the models but keeps the vocabulary, so transcribe fails until loadModels runs
    // again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.vocabulary().size(), 6u);  // kept
    auto state = TdtDecoderState::make(2);
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000), state), ASRError);
    manager.loadModels(models());
    EXPECT_NO_THROW(manager.transcribe(std::vector<float>(16000), state));

    // The fused release brings a single decoder layer and uses mel chunk context, unlike zarin
    // above.
    AsrManager fused(ASRConfig(), models(AsrModelVersion::tdtCtc110m));
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_EQ(fused.decoderLayerCount(), 1);
    EXPECT_TRUE(fused.usesMelChunkContext());
}

TEST_F(AsrManagerTest, TheWindowIsPaddedAndItsLengthRoundedToWholeFrames) {
    struct Case {
        std::size_t samples;
        std::int64_t audioLength;
    };
    for (const Case c :
         {Case{4800, 5120}, Case{10000, 10240}, Case{239360, 239360}, Case{239500, 239500}, Case{240000, 240000}}) {
        // A fresh front end resets the log and the pass counter. models() reads frontEnd, so the
        // manager must be built after this line.
        frontEnd = ScriptedFrontEnd();
        AsrManager manager(ASRConfig(), models());
        auto state = TdtDecoderState::make(2);
        std::vector<float> audio(c.samples, 0.0f);
        // The nonzero last sample marks where the caller's audio ends, so the checks below can
        // find where the zero padding starts.
        audio.back() = 0.25f;  // quiet: no recovery passes
        const ASRResult result = manager.transcribe(audio, state);
        ASSERT_EQ(frontEnd.log->audioLengths.size(), 1u);
        EXPECT_EQ(frontEnd.log->audioLengths[0], c.audioLength) << c.samples;
        // The preprocessor always receives the full 240000-sample window, whatever the input's
        // length.
        EXPECT_EQ(frontEnd.log->signals[0].size(), 240000u);
        EXPECT_EQ(frontEnd.log->signals[0][c.samples - 1], 0.25f);
        if (c.samples < 240000) {
            EXPECT_EQ(frontEnd.log->signals[0][c.samples], 0.0f);
        }
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
        // The joint only saw frames of real audio.
        const auto frames = transducer.jointFrames();
        ASSERT_FALSE(frames.empty());
        // Only pass 0 runs, so frame % 1000 is the frame itself and must stay below
        // ceil(audioLength / 1280). With 5120 samples, for example, the frame must be below 4.
        EXPECT_LT(*std::max_element(frames.begin(), frames.end()) % 1000, (c.audioLength + 1279) / 1280);
        // The transducer outlives the loop, so its record is cleared for each case.
        transducer.log->jointFrames.clear();
    }
    AsrManager manager(ASRConfig(), models());
    auto state = TdtDecoderState::make(2);
    try {
        // 4799 samples is one fewer than the shortest case above, and it is refused as invalid
        // audio.
        manager.transcribe(std::vector<float>(4799), state);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
    }
}

// The same whether the preprocessor is given a pooled copy of the window or reads the caller's
// samples where they lie (a chunk worker's buffer), the trimmed copy included.
TEST_F(AsrManagerTest, LengthPoliciesChangeWhatEachModelIsTold) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "samples in place" : "pooled copy");
        AsrManager manager(ASRConfig(), models());
        std::vector<float> window(240000, 0.5f);
        AsrManager::WindowOptions options;
        options.originalLength = 40000;
        options.actualFrames = 10;
        options.isLastChunk = false;  // the final flush may read one frame past the valid ones
        options.samplesInPlace = inPlace;

        auto state = TdtDecoderState::make(2);
        transducer.log->jointFrames.clear();
        // trimmedTail tells the preprocessor 35840 samples, which is 28 whole frames. It zeroes
        // the copy only from there up to originalLength (40000), so the sample at 40000 keeps its
        // 0.5.
        manager.runWindowInference(window, InferenceLengthPolicy::trimmedTail(), state, options);
        EXPECT_EQ(frontEnd.log->audioLengths.back(), 35840);
        const auto& seen = frontEnd.log->signals.back();
        EXPECT_EQ(seen.size(), 240000u);
        EXPECT_EQ(seen[35839], 0.5f);
        EXPECT_EQ(seen[35840], 0.0f);
        EXPECT_EQ(seen[39999], 0.0f);
        EXPECT_EQ(seen[40000], 0.5f);
        EXPECT_EQ(window[35840], 0.5f);  // the caller's buffer is untouched
        // V = 28 from the trimmed length, not the caller's 10 frames.
        const auto frames = transducer.jointFrames();
        EXPECT_EQ(*std::max_element(frames.begin(), frames.end()) % 1000, 27);

        state = TdtDecoderState::make(2);
        options.originalLength = 100000;
        options.actualFrames = std::nullopt;
        transducer.log->jointFrames.clear();
        // preprocessorFull tells the preprocessor the whole 240000 and hands it the window as it
        // is. The joint still stops at the original length: ceil(100000 / 1280) = 79 frames, the
        // last one being 78.
        manager.runWindowInference(window, InferenceLengthPolicy::preprocessorFull(), state, options);
        EXPECT_EQ(frontEnd.log->audioLengths.back(), 240000);
        EXPECT_EQ(frontEnd.log->signals.back(), window);
        const auto fullFrames = transducer.jointFrames();
        EXPECT_EQ(*std::max_element(fullFrames.begin(), fullFrames.end()) % 1000, 78);  // V = 79

        state = TdtDecoderState::make(2);
        // encoderFull gives the encoder the mel's time dimension instead of the length the
        // preprocessor reported.
        manager.runWindowInference(window, InferenceLengthPolicy::encoderFull(), state, options);
        EXPECT_EQ(frontEnd.log->melLengths.back(), 12);  // the mel's time dimension
    }

    // The integer is a set of flags: 5 names two policies, 2 names one, and no flags reads
    // "actual".
    EXPECT_EQ(InferenceLengthPolicy(5).description(), "encoderFull+trimmedTail");
    EXPECT_EQ(InferenceLengthPolicy(2).description(), "preprocessorFull");
    EXPECT_EQ(InferenceLengthPolicy().description(), "actual");
    // Braced policies combine, and the combination counts as a superset of each of its parts.
    EXPECT_TRUE((InferenceLengthPolicy{InferenceLengthPolicy::encoderFull(), InferenceLengthPolicy::trimmedTail()})
                    .isSuperset(InferenceLengthPolicy::trimmedTail()));
}

TEST_F(AsrManagerTest, AnEmptyDecodeOfSpeechIsRetriedUntilAConfidentPolicy) {
    // Passes 0-2 decode nothing; pass 3 (the third retry, trimmedTail) gives two confident tokens.
    transducer.rule = [](std::int64_t value, std::int64_t last) {
        // Splits the value back into the pass and frame that encoderArray wrote.
        const std::int64_t pass = value / 1000, frame = value % 1000;
        // Token 1 comes only after a blank and token 3 only after token 1, so the pair comes out
        // in order and their pieces read "Hello world".
        if (pass == 3 && frame == 2 && last == kManagerBlank) return JointAnswer{1, 0.75f, 1};
        if (pass == 3 && frame == 3 && last == 1) return JointAnswer{3, 0.70f, 1};
        return JointAnswer{kManagerBlank, 0.9f, 1};
    };
    platform::logging::CaptureSink log;
    AsrManager manager(ASRConfig(), models());
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(speech(), state);
    EXPECT_EQ(result.text, "Hello world");
    // Four preprocessor runs: the first pass and three retries. The third retry is accepted, which
    // ends the search.
    EXPECT_EQ(frontEnd.log->audioLengths.size(), 4u);
    EXPECT_EQ(state.lastToken, 3);  // the accepted retry's state
    bool found = false;
    // Scans the captured records for the recovery message, which names the duration, the policy
    // and the token count.
    for (const auto& record : log.records())
        found |=
            record.message == "Empty decode of 3.0 s of speech recovered with the trimmedTail length policy: 2 tokens";
    EXPECT_TRUE(found);
}

TEST_F(AsrManagerTest, RecoveryRunsOnlyForTheV3FamilyOnSpeechAndKeepsTheFirstPassOtherwise) {
    // Every retry gives one token only: all rejected, six passes, the first pass's state.
    transducer.rule = [](std::int64_t value, std::int64_t last) {
        // Frame 1 of any retry, following a blank, emits token 1 with confidence 0.99, while pass
        // 0 stays empty.
        if (value / 1000 > 0 && value % 1000 == 1 && last == kManagerBlank) return JointAnswer{1, 0.99f, 1};
        return JointAnswer{kManagerBlank, 0.9f, 1};
    };
    {
        AsrManager manager(ASRConfig(), models());
        auto state = TdtDecoderState::make(2);
        EXPECT_EQ(manager.transcribe(speech(), state).text, "");
        // Six preprocessor runs: the first pass and five retries, each rejected for giving only
        // one token.
        EXPECT_EQ(frontEnd.log->audioLengths.size(), 6u);
        // Pass 0 kept no token, so lastToken stays empty, which shows the state came from the
        // first pass.
        EXPECT_FALSE(state.lastToken.has_value());
    }
    struct Case {
        AsrModelVersion version;
        std::vector<float> audio;
    };
    // Each case differs from the recovered one in a single respect: the release (v2 or tdtJa), a
    // shorter 1.9 s of speech, or a constant 0.002 level. Each case runs the preprocessor only
    // once.
    const std::vector<Case> noRetry{{AsrModelVersion::v2, speech()},
                                    {AsrModelVersion::tdtJa, speech()},
                                    {AsrModelVersion::zarin, speech(30400)},
                                    {AsrModelVersion::zarin, std::vector<float>(48000, 0.002f)}};
    for (const auto& c : noRetry) {
        frontEnd = ScriptedFrontEnd();
        AsrManager manager(ASRConfig(), models(c.version));
        auto state = TdtDecoderState::make(2);
        manager.transcribe(c.audio, state);
        EXPECT_EQ(frontEnd.log->audioLengths.size(), 1u) << caseName(c.version) << " " << c.audio.size();
    }
}

TEST_F(AsrManagerTest, ARetryThatFailsEndsTheRecovery) {
    transducer.rule = [](std::int64_t value, std::int64_t) {
        if (value / 1000 == 1) return JointAnswer{kManagerBlank, 0.9f, 9};  // the first retry: bad duration index
        return JointAnswer{kManagerBlank, 0.9f, 1};
    };
    AsrManager manager(ASRConfig(), models());
    auto state = TdtDecoderState::make(2);
    // The failing retry's error reaches the caller, and two runs show that no further retry
    // follows it.
    EXPECT_THROW(manager.transcribe(speech(), state), ASRError);
    EXPECT_EQ(frontEnd.log->audioLengths.size(), 2u);
}

TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOrItsInputAndMalformedOutputsFail) {
    AsrManager manager(ASRConfig(), models(AsrModelVersion::zarin, true));
    auto state = TdtDecoderState::make(2);
    // The scripted preprocessor yields only mel and mel_length, so audio_length has to come from
    // the preprocessor's own input.
    EXPECT_NO_THROW(manager.transcribe(std::vector<float>(16000), state));  // audio_length from the input

    auto preprocessorOutput = std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"mel", floatArray({1, 2, 12}, std::vector<float>(24))}});
    const coreml::MLDictionaryFeatureProvider fallback(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio_signal", floatArray({1, 1}, {0})}});
    // Neither the preprocessor output nor the fallback holds audio_length, so preparation throws,
    // and its message lists both providers' feature names.
    try {
        AsrManager::prepareEncoderInput(*frontEnd.encoder(true), preprocessorOutput, fallback);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(),
                  "Missing required encoder input: audio_length. Available inputs: mel, "
                  "fallback inputs: audio_signal");
    }
    // A two-dimensional mel keeps its length.
    auto flat = std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"mel", floatArray({2, 12}, std::vector<float>(24))}, {"mel_length", int32Array({1}, {3})}});
    // withFullMelLength hands back the very provider object it was given.
    EXPECT_EQ(AsrManager::withFullMelLength(flat), flat);

    // The fused release reads the encoder from the preprocessor; without it the window fails.
    frontEnd.hidden = 512;
    transducer.hidden = 512;
    const auto f32 = coreml::MLMultiArrayDataType::Float32;
    // This preprocessor yields only a one-element "mel" and no encoder array, which the fused
    // release cannot use.
    auto noEncoder =
        makeScriptedModel(describe({arrayFeature("audio_signal", f32, {1, 240000}),
                                    arrayFeature("audio_length", coreml::MLMultiArrayDataType::Int32, {1})},
                                   {arrayFeature("mel", f32, {1})}),
                          [](const ScriptInputs&, coreml::MLState*) {
                              return ScriptOutputs{{"mel", floatArray({1}, {0})}};
                          });
    AsrManager fused(ASRConfig(), AsrModels(nullptr, noEncoder, transducer.decoder(), transducer.joint(), nullptr, {},
                                            smallVocabulary(), AsrModelVersion::tdtCtc110m));
    // One decoder layer, matching the fused release's count.
    auto fusedState = TdtDecoderState::make(1);
    try {
        fused.transcribe(std::vector<float>(16000), fusedState);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Invalid encoder output");
    }
}

TEST_F(AsrManagerTest, AHintTheReleaseCannotUseIsLoggedOnceAndIgnored) {
    platform::logging::CaptureSink log;
    // The debug level lets the "Ignoring" lines reach the capture sink.
    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    for (const auto version : {AsrModelVersion::v2, AsrModelVersion::tdtJa}) {
        AsrManager manager(ASRConfig(), models(version));
        auto state = TdtDecoderState::make(2);
        // Each manager gets the hint only on its first call; the second call, made without it,
        // adds no line.
        manager.transcribe(std::vector<float>(16000), state, Language::english);
        manager.transcribe(std::vector<float>(16000), state);
    }
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        if (record.category == "ASR" && record.message.starts_with("Ignoring")) lines.push_back(record.message);
    // One line per release, each saying why the hint cannot be applied.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2.",
                  "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                  "only; Japanese output is always kept."}));
}

TEST_F(AsrManagerTest, CancellationBetweenTheStagesReturnsTheBorrowedArray) {
    AsrManager manager(ASRConfig(), models());
    std::vector<float> window(240000, 0.0f);
    auto state = TdtDecoderState::make(2);
    // This first run leaves an array of the window's shape in the shared cache, and its count
    // becomes the baseline.
    manager.runWindowInference(window, {}, state, {});  // one array of the window's shape is pooled now
    const auto pooled = sharedMLArrayCache().count({1, 240000}, coreml::MLMultiArrayDataType::Float32);
    // The task spins until it is cancelled, so its run starts only after cancellation and must
    // give up with CancellationError.
    platform::Task<void> task([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        manager.runWindowInference(window, {}, state, {});
    });
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    // The cache holds as many window arrays as before, so the array the cancelled run borrowed was
    // returned.
    EXPECT_EQ(sharedMLArrayCache().count({1, 240000}, coreml::MLMultiArrayDataType::Float32), pooled);
}

TEST_F(AsrManagerTest, TokenTimingsFollowFramesDurationsAndTheEmissionDelay) {
    AsrManager manager(ASRConfig(), models());
    // With the variable unset, the default emission delay applies.
    ScopedEnvironment cleared("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    // With the default delay of one frame, tokens at frames 10 and 13 start at 9 × 0.08 s and 12 ×
    // 0.08 s. The first ends where the second starts, and the last one lasts a single 0.08 s
    // frame.
    auto timings = manager.createTokenTimings({1, 3}, {10, 13}, {0.9f, 0.8f}, {});
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 9 * 0.08);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 12 * 0.08);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 12 * 0.08 + 0.08);
    EXPECT_EQ(timings[0].token, " Hello");

    struct Case {
        std::optional<std::string> variable;
        double start;
    };
    // The start is (frame − delay) × 0.08, so "0" gives frame 10, "+3" gives 7 and "-2" gives 12.
    // The values "letters" and " 2" are not accepted and leave the default of one frame.
    for (const auto& c : {Case{"0", 10 * 0.08}, Case{"letters", 9 * 0.08}, Case{" 2", 9 * 0.08}, Case{"-2", 12 * 0.08},
                          Case{"+3", 7 * 0.08}}) {
        ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", c.variable);
        EXPECT_DOUBLE_EQ(manager.createTokenTimings({1}, {10}, {0.9f}, {})[0].startTime, c.start) << *c.variable;
    }
    // Frame 0 clamps at 0; a zero duration takes the next start; a duration of 1 is one frame.
    timings = manager.createTokenTimings({1, 2, 3}, {0, 5, 9}, {1, 1, 1}, {0, 1, 0});
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 4 * 0.08);
    EXPECT_DOUBLE_EQ(timings[1].endTime, timings[1].startTime + 0.08);
    EXPECT_DOUBLE_EQ(timings[2].endTime, timings[2].startTime + 0.08);
    // Equal frames keep their order; unknown ids get a name; mismatched lists give nothing.
    timings = manager.createTokenTimings({4711, 1}, {7, 7}, {0.5f, 0.6f}, {});
    EXPECT_EQ(timings[0].token, "token_4711");
    EXPECT_EQ(timings[1].tokenId, 1);
    // The next token starts at the same time, so the first one falls back to a single frame.
    EXPECT_DOUBLE_EQ(timings[0].endTime, timings[0].startTime + 0.08);
    // A frame list shorter than the token list gives no timings, while a one-entry duration list
    // yields one timing for two tokens.
    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {1}, {0.5f, 0.5f}, {}).empty());
    EXPECT_EQ(manager.createTokenTimings({1, 2}, {1, 2}, {0.5f, 0.5f}, {3}).size(), 1u);
}

TEST_F(AsrManagerTest, ConfidenceAndTextFollowTheirRules) {
    AsrManager manager(ASRConfig(), models());
    // By these cases the result is the mean confidence kept within 0.1 and 1.0: {0.5, 0.7} gives
    // 0.6 and {1.2, 1.0} gives 1.0. The flag forces 0.1, and a count of three for two confidences
    // gives 0.5.
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, {0.9f, 0.8f}), 0.5f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.05f, 0.05f}), 0.1f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {1.2f, 1.0f}), 1.0f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.5f, 0.7f}), 0.6f);

    // Word markers become spaces, with the leading one dropped, and "," joins the word before it.
    // The unknown id 4711 and the empty piece 5 add nothing.
    EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "Hello, world");
    EXPECT_EQ(manager.convertTokensToText({4711, 1, 5, 4}), "Hello.");
    EXPECT_EQ(manager.convertTokensToText({}), "");

    EXPECT_FALSE(containsNonPunctuation(""));
    EXPECT_FALSE(containsNonPunctuation("..."));
    EXPECT_FALSE(containsNonPunctuation("?!"));
    EXPECT_TRUE(containsNonPunctuation("a."));
    EXPECT_TRUE(containsNonPunctuation("\xE2\x82\xAC"));  // the euro sign is a symbol
}

}  // namespace
