/*
 * Checks how LuxTtsManager plans and runs synthesis, using a scripted model store. The shared
 * Script records every encoder, decoder and vocoder call and can supply audio and hooks, and each
 * test reads frame counts, span splits, seeds, redraws, cancellation and prompt handling from
 * those records. SetUp writes a 3-second tone prompt, builds a fresh manager and installs the
 * scripted store. run() sends cycling text ids and a prompt made of repeated id 8, and failure()
 * returns the LuxTtsError that a run throws. A last test sends text through real test bundles and
 * a lexicon-based G2P, then checks the audio, that repeated runs match, and that the G2P is kept
 * across cleanup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "tests/Sonaric/TTS/LuxTTS/LuxTtsTestBundles.hpp"
#include "tests/Sonaric/TTS/LuxTTS/LuxTtsTestModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tools/luxtts-g2p-resources/RawDeflate.hpp"

namespace sonaric {
namespace luxtts_manager_tests {

namespace tm = luxtts_test_models;

// A sine that steps 0.07 radians per sample, so the prompt is continuous, non-silent audio that
// peaks at amplitude.
std::vector<float> promptTone(std::size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
    return samples;
}

// Ids 4…8 in turn, so that spans can be told apart.
std::vector<std::int64_t> textIds(std::size_t count) {
    std::vector<std::int64_t> ids(count);
    // For example, count 7 gives 4, 5, 6, 7, 8, 4, 5.
    for (std::size_t i = 0; i < count; ++i) ids[i] = 4 + static_cast<std::int64_t>(i % 5);
    return ids;
}

// `pauses` silences of equal length inside the first `usable` samples, the rest at `level`.
std::vector<float> pausePattern(std::int64_t length, std::int64_t usable, int pauses, float level) {
    // Every sample starts at level, and pausedAudio then overwrites only the first usable samples,
    // so pauses can appear only in that head.
    std::vector<float> samples(static_cast<std::size_t>(length), level);
    const auto head = tm::pausedAudio(usable, pauses, level);
    std::copy(head.begin(), head.end(), samples.begin());
    return samples;
}

// Fixture for the scripted tests. sink captures log records, which messages() and logged() search,
// and script is shared with the store, so a test can inspect and steer every model call.
class LuxTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = std::make_shared<tm::Script>();
        prompt = directory / "prompt.wav";
        // 3 s at 24 kHz: P = 281.
        testing::writeWav(prompt, promptTone(72000, 0.5f), 1, 24000, testing::WavSampleType::float32);
        // There is no models directory, so every model call goes to the scripted store installed
        // on the next line rather than to loaded bundles.
        manager = std::make_unique<LuxTtsManager>(std::nullopt, "gpu");
        manager->installStoreForTesting(tm::scriptedStore(script));
    }
    // Text gets the cycling ids 4…8 and the prompt gets promptCount copies of id 8. maxRedraws and
    // extra pass through unchanged; the redraw test uses extra as additional pause allowances.
    LuxTtsSynthesisResult run(std::size_t textCount, std::size_t promptCount, float speed = 1.0f,
                              std::uint64_t seed = 42, std::int64_t maxRedraws = 3, std::int64_t extra = 0) {
        return manager->synthesizeTokenIds(textIds(textCount), prompt, std::vector<std::int64_t>(promptCount, 8), speed,
                                           seed, maxRedraws, extra);
    }
    // Returns the error a run throws. A run that succeeds records a test failure, and
    // notInitialized is returned only so the caller has something to compare.
    LuxTtsError failure(std::size_t textCount, std::size_t promptCount) {
        try {
            run(textCount, promptCount);
        } catch (const LuxTtsError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return LuxTtsError::notInitialized();
    }
    // Keeps the captured records of one category, in the order they were logged.
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> result;
        for (const auto& r : sink.records())
            if (r.category == category) result.push_back(r.message);
        return result;
    }
    bool logged(const std::string& message) const {
        const auto all = messages("LuxTtsManager");
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // Decoder calls are recorded four per pass, so pass k starts at index 4k. The first value of
    // that call is the pass's first Gaussian draw, which the tests compare with a seeded
    // StyleTTS2NoiseSource.
    float stepZeroNoise(std::size_t pass) const { return script->decoderCalls.at(pass * 4).firstValues[0]; }

    testing::TemporaryDirectory directory;
    platform::logging::CaptureSink sink;
    std::shared_ptr<tm::Script> script;
    std::filesystem::path prompt;
    std::unique_ptr<LuxTtsManager> manager;
};

TEST_F(LuxTtsManagerTest, ShortTextsTakeOnePassUntrimmed) {
    // 281 × 60 / 40 = 421.5 estimated frames, which still fits in a single pass.
    const auto result = run(60, 40);
    ASSERT_EQ(script->vocoderCalls.size(), 1u);
    EXPECT_EQ(result.promptFrames, 281);
    EXPECT_EQ(result.generatedFrames, 422);  // ceil(421.5)
    EXPECT_EQ(result.featuresLength, 703);
    EXPECT_EQ(result.sampleRate, 48000);
    // The output holds (generatedFrames − 1) × 512 samples: 421 × 512.
    EXPECT_EQ(result.samples.size(), 421u * 512u);
    EXPECT_EQ(result.redraws, 0);

    // No estimate without prompt tokens: up to 102 text tokens still go to one pass, and the
    // synthesizer decides.
    try {
        run(102, 0);
        ADD_FAILURE();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error, LuxTtsError::tokenizerFailed("prompt produced no tokens"));
    }
    // An empty text is a one-pass plan that the synthesizer rejects.
    EXPECT_EQ(failure(0, 40), LuxTtsError::tokenizerFailed("text produced no tokens"));
    // 13 frames per token only matter on the continuation path.
    EXPECT_NO_THROW(run(10, 21));
}

TEST_F(LuxTtsManagerTest, LongTextsContinueInBalancedSpans) {
    // The log reports a per-span limit of 66 tokens for this prompt, so the 80 tokens split evenly
    // into two spans of 40.
    const auto result = run(80, 40);
    EXPECT_TRUE(logged("LuxTTS continuation synthesis: 80 target tokens in 2 balanced spans (\u2264 66 tokens each)"));
    ASSERT_EQ(script->vocoderCalls.size(), 2u);
    ASSERT_EQ(script->encoderTokens.size(), 2u);
    // Span 1 is prompted with span 0's tokens and audio (fitted to its 281 frames).
    const auto ids = textIds(80);
    // Encoder input is the prompt ids followed by the text ids. Pass 0 sees the 40 prompt ids and
    // then ids[0..39]; pass 1 uses ids[0..39] as its prompt and then ids[40..79].
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(script->encoderTokens[0][40 + i], ids[i]);
        EXPECT_EQ(script->encoderTokens[1][i], ids[i]);
        EXPECT_EQ(script->encoderTokens[1][40 + i], ids[40 + i]);
    }
    EXPECT_EQ(result.promptFrames, 281);
    // Each 40-token span generates 281 frames, so the generated total is 562 on top of the 281
    // prompt frames.
    EXPECT_EQ(result.generatedFrames, 281 + 281);
    EXPECT_EQ(result.featuresLength, 281 + 562);
    EXPECT_EQ(result.sampleRate, 48000);
    // Constant speech is never trimmed; the join overlaps 1440 samples.
    EXPECT_EQ(result.samples.size(), 2u * 280u * 512u - 1440u);

    // 103 tokens always continue.
    script->vocoderCalls.clear();
    // With only 30 prompt tokens the limit drops to 49, so 103 tokens need three spans.
    run(103, 30);
    EXPECT_TRUE(logged("LuxTTS continuation synthesis: 103 target tokens in 3 balanced spans (\u2264 49 tokens each)"));
    EXPECT_EQ(script->vocoderCalls.size(), 3u);
}

TEST_F(LuxTtsManagerTest, LaterSpansRunAtSpeedOneWithStridedSeeds) {
    // Speed 1.3 and seed 1000 apply to span 0 only.
    const auto result = run(103, 40, 1.3f, 1000);
    ASSERT_EQ(script->vocoderCalls.size(), 2u);
    // limit min(102, floor(1.3 x 468 / 7.025)) = 86: spans of 52 and 51.
    const std::int64_t g0 = LuxTtsSolver::featuresLength(281, 40, 52, 1.3f) - 281;
    // Span 1 takes span 0's generated frames and 52 tokens as its prompt and runs at speed 1.0,
    // not 1.3.
    const std::int64_t g1 = LuxTtsSolver::featuresLength(g0, 52, 51, 1.0) - g0;
    EXPECT_EQ(result.generatedFrames, g0 + g1);
    EXPECT_EQ(stepZeroNoise(0), StyleTTS2NoiseSource(1000).nextGaussian());
    // Span seeds step by 64: 1000 for span 0 and 1064 for span 1.
    EXPECT_EQ(stepZeroNoise(1), StyleTTS2NoiseSource(1064).nextGaussian());

    // Seeds wrap around 2^64.
    script->decoderCalls.clear();
    run(103, 40, 1.0f, UINT64_MAX - 10);
    // (2^64 − 11) + 64 wraps to 53.
    EXPECT_EQ(stepZeroNoise(1), StyleTTS2NoiseSource(53).nextGaussian());
}

TEST_F(LuxTtsManagerTest, ImplausiblePromptsAreRefusedOnTheContinuationPath) {
    // Both cases take the continuation path. Their ratios are 281 frames over 300 prompt tokens
    // (0.9) and 281 over 21 (13.4), and the messages report the span size each ratio would leave.
    const struct {
        std::size_t text, prompt;
        const char* message;
    } cases[] = {
        {10, 300,
         "prompt yields 0.9 mel frames per token (plausible \u2264 12) at speed 1.0, leaving spans of 1 "
         "tokens (minimum 8); trim prompt silence or check that the transcript matches the clip"},
        {103, 21,
         "prompt yields 13.4 mel frames per token (plausible \u2264 12) at speed 1.0, leaving spans of 34 "
         "tokens (minimum 8); trim prompt silence or check that the transcript matches the clip"},
    };
    // The refusal comes before any audio is rendered, as the empty vocoder record below confirms.
    for (const auto& c : cases) EXPECT_EQ(failure(c.text, c.prompt), LuxTtsError::inputTooLong(c.message));
    EXPECT_TRUE(script->vocoderCalls.empty());
}

TEST_F(LuxTtsManagerTest, RedrawsKeepTheCleanestPass) {
    const std::int64_t usable = 421 * 512;
    // Vocoder call n returns audio with pauses[n mod size] pauses at level 0.5 + 0.01n. The first
    // output sample therefore identifies which pass was kept.
    const auto scriptPauses = [&](std::vector<int> pauses) {
        script->vocoderCalls.clear();
        script->decoderCalls.clear();
        script->audio = [usable, pauses](int call, std::int64_t length) {
            return pausePattern(length, usable, pauses[static_cast<std::size_t>(call) % pauses.size()],
                                0.5f + 0.01f * static_cast<float>(call));
        };
    };

    // The passes have 3, 2, 2 and 1 pauses, so all three redraws run and the fourth pass is the
    // cleanest.
    scriptPauses({3, 2, 2, 1});
    auto result = run(60, 40, 1.0f, 42, 3);
    ASSERT_EQ(script->vocoderCalls.size(), 4u);
    EXPECT_EQ(result.redraws, 3);
    EXPECT_EQ(result.residualPauses, 1);
    // 0.53 is the level of call 3, the one-pause pass.
    EXPECT_FLOAT_EQ(result.samples.front(), 0.53f);
    // Redraw k of the single span draws from seed 42 + k.
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(stepZeroNoise(k), StyleTTS2NoiseSource(42 + k).nextGaussian());
    EXPECT_TRUE(logged("LuxTTS span 1/1: 3 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 1)"));
    EXPECT_TRUE(logged("LuxTTS span 1/1: 2 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 3)"));
    EXPECT_TRUE(logged("LuxTTS span 1/1: 1 spurious pause(s) remain after 3 re-draws; keeping the cleanest pass"));

    // A tie keeps the earlier pass; a clean pass stops the redraws.
    scriptPauses({2, 1, 1});
    // Passes 1 and 2 both have one pause, and the earlier pass (level 0.51) is kept.
    result = run(60, 40, 1.0f, 42, 2);
    EXPECT_EQ(result.redraws, 2);
    EXPECT_EQ(result.residualPauses, 1);
    EXPECT_FLOAT_EQ(result.samples.front(), 0.51f);
    // The second pass is clean, so redrawing stops after one attempt even though three are
    // allowed.
    scriptPauses({2, 0});
    sink.clear();
    result = run(60, 40, 1.0f, 42, 3);
    EXPECT_EQ(script->vocoderCalls.size(), 2u);
    EXPECT_EQ(result.redraws, 1);
    EXPECT_EQ(result.residualPauses, 0);
    EXPECT_TRUE(messages("LuxTtsManager").size() == 1u);  // the first redraw notice only

    // maxRedraws 0: the excess is counted, nothing is logged.
    scriptPauses({2});
    sink.clear();
    result = run(60, 40, 1.0f, 42, 0);
    EXPECT_EQ(script->vocoderCalls.size(), 1u);
    EXPECT_EQ(result.redraws, 0);
    EXPECT_EQ(result.residualPauses, 2);
    EXPECT_TRUE(messages("LuxTtsManager").empty());

    // Two extra allowances (at 0.25 and 0.75) absorb two pauses.
    scriptPauses({2});
    // The final argument gives two extra pause allowances, which cover the two scripted pauses, so
    // no redraw is needed.
    result = run(60, 40, 1.0f, 42, 3, 2);
    EXPECT_EQ(script->vocoderCalls.size(), 1u);
    EXPECT_EQ(result.residualPauses, 0);
}

TEST_F(LuxTtsManagerTest, CancellationAndCleanupBetweenPasses) {
    const std::int64_t usable = 421 * 512;
    // Every pass has two pauses, so an uncancelled run would go on to redraw.
    script->audio = [usable](int, std::int64_t length) { return pausePattern(length, usable, 2, 0.5f); };

    // Cancelled during the first pass: the redraw never starts.
    auto holder = std::make_shared<std::optional<platform::Task<LuxTtsSynthesisResult>>>();
    auto ready = std::make_shared<std::mutex>();
    // ready stays locked until *holder is assigned. A hook that fires on vocoder call 0 first
    // therefore waits instead of reading an empty optional.
    ready->lock();
    script->onVocoder = [holder, ready](int call) {
        if (call != 0) return;
        std::lock_guard lock(*ready);
        (*holder)->cancel();
    };
    *holder = platform::Task<LuxTtsSynthesisResult>([&] { return run(60, 40); });
    ready->unlock();
    // Cancellation surfaces from value() as CancellationError, after only one vocoder call.
    EXPECT_THROW((*holder)->value(), platform::CancellationError);
    EXPECT_EQ(script->vocoderCalls.size(), 1u);

    // A cleanup while a pass runs makes the next pass fail.
    script->vocoderCalls.clear();
    // cleanup() runs inside pass 0's vocoder hook, so the redraw that follows finds the manager
    // uninitialised.
    script->onVocoder = [this](int call) {
        if (call == 0) manager->cleanup();
    };
    EXPECT_EQ(failure(60, 40), LuxTtsError::notInitialized());
    EXPECT_FALSE(manager->isAvailable());
    script->onVocoder = nullptr;
    // After cleanup, a fresh token-id run and the phoneme entry point both report notInitialized.
    EXPECT_EQ(failure(60, 40), LuxTtsError::notInitialized());
    try {
        manager->synthesizePhonemes("ab", prompt, "ab", 1.0f, 1, 0, 0);
        ADD_FAILURE();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error, LuxTtsError::notInitialized());
    }
}

TEST_F(LuxTtsManagerTest, PromptFilesAndFrontEnds) {
    // A ready manager initialises nothing and reports no progress.
    bool reported = false;
    manager->initialize([&](const DownloadProgress&) { reported = true; });
    EXPECT_FALSE(reported);
    EXPECT_TRUE(manager->isAvailable());

    const auto missing = directory / "missing.wav";
    try {
        manager->synthesizeTokenIds(textIds(10), missing, textIds(10), 1.0f, 1, 0, 0);
        ADD_FAILURE();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.errorCase(), LuxTtsError::Case::invalidPromptAudio);
        // rfind(…, 0) == 0 is a prefix test: the text starts with "cannot load <path>: " and then
        // the loader's reason.
        EXPECT_EQ(error.text().rfind("cannot load " + missing.string() + ": ", 0), 0u) << error.text();
    }

    // A 6-s prompt only warns.
    testing::writeWav(prompt, promptTone(144000, 0.5f), 1, 24000, testing::WavSampleType::float32);
    const auto result = run(60, 60);
    // 469 frames is the 5-second read window (120000 samples), the same count the signal tests
    // expect from frameCount(120000).
    EXPECT_EQ(result.promptFrames, 469);
    const auto warnings = messages("LuxTtsManager");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "LuxTTS prompt is 6.0 s; only the first 5.0 s condition the model while the whole transcript "
                        "sets the duration ratio \u2014 trim the clip and transcript to match"),
              warnings.end());

    // Phonemes are looked up by scalar; an unknown one is dropped.
    script->encoderTokens.clear();
    // Encoder input is the prompt's six e's as id 8, then a–e as 4–8. With '?' dropped, the
    // twelfth entry is 0.
    manager->synthesizePhonemes("abcde?", prompt, "eeeeee", 1.0f, 1, 0, 0);
    ASSERT_EQ(script->encoderTokens.size(), 1u);
    EXPECT_EQ(std::vector<std::int32_t>(script->encoderTokens[0].begin(), script->encoderTokens[0].begin() + 12),
              (std::vector<std::int32_t>{8, 8, 8, 8, 8, 8, 4, 5, 6, 7, 8, 0}));
}

// A prompt is read only as far as it conditions the model (five seconds): a longer clip speaks as its
// first five seconds do, whatever lies after them (a NaN included), and the warning still names the
// clip's whole length.
TEST_F(LuxTtsManagerTest, OnlyThePromptsFirstFiveSecondsAreRead) {
    auto tone = promptTone(24000 * 7, 0.5f);
    // 120000 samples are exactly 5 s at 24 kHz. This clip sets the expected output.
    const std::vector<float> head(tone.begin(), tone.begin() + 120000);
    testing::writeWav(prompt, head, 1, 24000, testing::WavSampleType::float32);
    const auto expected = run(60, 60);
    tone[24000 * 6] = std::nanf("");
    testing::writeWav(prompt, tone, 1, 24000, testing::WavSampleType::float32);
    const auto result = run(60, 60);
    // Audio and prompt frames match even though the whole 7-second clip, NaN included, was given.
    EXPECT_EQ(result.samples, expected.samples);
    EXPECT_EQ(result.promptFrames, expected.promptFrames);
    EXPECT_TRUE(
        logged("LuxTTS prompt is 7.0 s; only the first 5.0 s condition the model while the whole transcript "
               "sets the duration ratio \u2014 trim the clip and transcript to match"));
}

// ---- Real bundles through the executor, from text with the part-one G2P on a test lexicon.

const char* const realLexicon =
    "hello\th\u0259l\u02C8o\u028A\nworld\tw\u02C8\u025C\u02D0ld\ncat\tk\u02C8\u00E6t\ndog\td\u02C8\u0254\u0261\n";
const char* const realAux = R"({"phrases": {}, "homographs": {}, "flag_set": {}, "letters": {}})";

// Builds a token table from the G2P's own output so every phoneme has an id. It then writes a gpu
// repository, runs a short and a long text through the real manager path, and checks sanity,
// determinism and cleanup.
TEST(LuxTtsManagerBundleTests, ClonesShortAndLongTextsThroughRealBundles) {
    testing::TemporaryDirectory directory;
    platform::logging::CaptureSink sink;
    auto g2p =
        std::make_shared<const LuxTtsG2p>(LuxTtsG2p::fromData(luxtts_resources::deflateRaw(realLexicon), realAux));
    const std::string promptText = "hello world cat dog";
    const std::string shortText = "cat dog, hello.";
    std::string longText;
    for (int i = 0; i < 8; ++i) longText += "hello world, cat dog. ";

    // A symbol table of every scalar the G2P produces, plus pad, space and punctuation.
    std::set<std::string> symbols{" ", ",", "."};
    for (const auto& text : {promptText, shortText, longText})
        for (const char32_t scalar : platform::Unicode::scalars(g2p->phonemize(text)))
            symbols.insert(platform::Unicode::utf8(std::u32string_view(&scalar, 1)));
    // '_' is removed from the set because it is written first as the pad with id 0, and the store
    // test shows a table without '_' fails to load.
    symbols.erase("_");
    std::string tokens = "_\t0\n";
    int id = 1;
    // The other symbols get ids 11, 12, … in the set's sorted order.
    for (const auto& symbol : symbols) tokens += symbol + "\t" + std::to_string(10 + id++) + "\n";

    const auto models = directory / "Models";
    luxtts_test_bundles::writeRepository(models / "luxtts", "gpu", tokens);
    const auto prompt = directory / "prompt.wav";
    // 36000 samples (1.5 s) give the 141 prompt frames that checkAudio expects.
    testing::writeWav(prompt, promptTone(36000, 0.3f), 1, 24000, testing::WavSampleType::int16);

    LuxTtsManager manager(models, "gpu");
    // The G2P is installed before initialize(), so the manager uses this one and returns it from
    // englishG2p().
    manager.installG2pForTesting(g2p);
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.englishG2p(), g2p);

    const auto checkAudio = [](const LuxTtsSynthesisResult& result) {
        EXPECT_EQ(result.sampleRate, 48000);
        EXPECT_EQ(result.promptFrames, 141);
        EXPECT_EQ(result.featuresLength, result.promptFrames + result.generatedFrames);
        ASSERT_FALSE(result.samples.empty());
        float peak = 0.0f;
        for (const float s : result.samples) {
            ASSERT_TRUE(std::isfinite(s));
            ASSERT_LE(std::fabs(s), 1.0f);
            peak = std::max(peak, std::fabs(s));
        }
        EXPECT_GT(peak, 0.0f);
    };
    const auto single = manager.synthesize(shortText, prompt, promptText, 1.0f, 42, 1);
    checkAudio(single);
    // The test vocoder renders 100 samples per frame of its bucket, fewer than (G - 1) x 512.
    const std::size_t bucket = single.generatedFrames <= 282 ? 282u : 555u;
    // Bucket 282 covers up to 282 frames and anything longer uses 555, as in the store test where
    // bucket 300 loads Vocoder555.
    EXPECT_EQ(single.samples.size(),
              std::min<std::size_t>(100u * bucket, static_cast<std::size_t>(single.generatedFrames - 1) * 512u));

    const auto chained = manager.synthesize(longText, prompt, promptText, 1.0f, 42, 1);
    checkAudio(chained);
    bool continued = false;
    // The long text must have logged the continuation notice, confirming it was split into spans.
    for (const auto& r : sink.records())
        continued |= r.category == "LuxTtsManager" && r.message.rfind("LuxTTS continuation synthesis: ", 0) == 0;
    EXPECT_TRUE(continued);
    EXPECT_GT(chained.generatedFrames, single.generatedFrames);

    // The same request gives the same audio.
    EXPECT_EQ(manager.synthesize(shortText, prompt, promptText, 1.0f, 42, 1).samples, single.samples);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // After cleanup, synthesis throws until initialize() runs again.
    EXPECT_THROW(manager.synthesize(shortText, prompt, promptText, 1.0f, 42, 1), LuxTtsError);
    manager.initialize();
    EXPECT_EQ(manager.englishG2p(), g2p);  // kept across cleanup
}

}  // namespace luxtts_manager_tests
}  // namespace sonaric
