/*
 * Tests the PocketTTS model store, which loads a language pack's CoreML models, constants and
 * voices from the fake hub into a temporary cache. The fixture inherits a fake hub, a captured log
 * and cache-path helpers from the hub test base, and each test follows one pattern: register a
 * repository, build a store, call loadIfNeeded, then check accessors, log lines and recorded hub
 * requests. Covered are each placement and precision, partial failures that a later call
 * completes, errors from accessors used before loading, per-name voice caching, and the choice
 * between the pack-local and shared Mimi encoder for cloning. The last test checks a context
 * binding that hands a store to tasks started inside it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Hub/Transport/AssetDownloader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsHubTest.hpp"

namespace sonaric {
namespace model_store_tests {

namespace fs = std::filesystem;
namespace tinypack = pockettts_testing::tinypack;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Store = PocketTtsModelStore;

// Log category the store writes under; loggedIn and messages filter on it, so it must match the
// store's own category string exactly.
constexpr const char* category = "PocketTtsModelStore";

// Runs body and returns the PocketTTSError it throws, so callers can compare the error with
// EXPECT_EQ. Any other std::exception, or no throw at all, records a non-fatal failure and returns
// a processingFailed error with an empty message, which then also fails the caller's comparison.
// Exceptions not derived from std::exception are not caught.
template <typename F>
PocketTTSError pocketError(F&& body) {
    try {
        body();
    } catch (const PocketTTSError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what();
    }
    ADD_FAILURE() << "no PocketTTSError thrown";
    return PocketTTSError::processingFailed("");
}

class PocketTtsModelStoreTest : public pockettts_testing::PocketTtsHubTest {
protected:
    // Clears the platform-version override that the aneState test sets, so it does not carry into
    // later tests, before the base teardown runs.
    void TearDown() override {
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        PocketTtsHubTest::TearDown();
    }

    // Builds a fresh store rooted at the fixture's cache base. The store constructor takes
    // precision before placement, the reverse of this helper's parameter order.
    std::shared_ptr<Store> store(Language language, Placement placement, Precision precision = Precision::fp16) {
        return std::make_shared<Store>(language, base(), precision, placement);
    }
};

// Each case resets the hub, re-adds the repository and wipes the cache base, so every placement
// downloads from scratch. stepFile is empty for aneState because that placement loads
// pocket_state.mlmodelc instead of a flow-LM step bundle.
TEST_F(PocketTtsModelStoreTest, LoadsEveryPlacementFromTheHubOnce) {
    struct Case {
        Placement placement;
        Precision precision;
        std::string stepFile;
    };
    const std::vector<Case> cases = {
        {Placement::gpu, Precision::fp16, "flowlm_step.mlmodelc"},
        {Placement::gpu, Precision::int8, "flowlm_stepv2.mlmodelc"},
        {Placement::ane, Precision::int8, "flowlm_step_ane.mlmodelc"},
        {Placement::aneState, Precision::fp16, ""},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the placement and step file.
        SCOPED_TRACE(std::string(rawValue(c.placement)) + " " + c.stepFile);
        hub->reset();
        hub->addRepository(repository());
        fs::remove_all(base());
        log->clear();
        auto s = store(Language::english, c.placement, c.precision);
        s->loadIfNeeded();
        EXPECT_EQ(s->repoDir(), languageRoot(Language::english));
        EXPECT_TRUE(s->constants()->bosBeforeVoice.has_value());
        EXPECT_TRUE(s->mimiDecoderKeys().has_value());
        EXPECT_NE(s->mimiDecoder(), nullptr);
        EXPECT_TRUE(loggedIn(category, "Loading PocketTTS CoreML models (language=english, precision=" +
                                           std::string(c.precision == Precision::int8 ? "int8" : "fp16") + ")..."));
        EXPECT_TRUE(loggedIn(category, "PocketTTS constants loaded"));
        // Every record logged under the store's category must carry the same subsystem.
        for (const auto& record : log->records())
            if (record.category == category) {
                EXPECT_EQ(record.subsystem, "com.sonaric.tts");
            }
        // The state placement has no cond models: cond_step and flow_decoder stay unloaded and
        // throw modelNotFound, while stateModels is set.
        if (c.placement == Placement::aneState) {
            EXPECT_FALSE(s->hasCondPrefill());
            EXPECT_TRUE(s->stateModels().has_value());
            EXPECT_FALSE(s->condLayerKeys().has_value());
            EXPECT_EQ(pocketError([&] { s->condStep(); }),
                      PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded"));
            EXPECT_EQ(pocketError([&] { s->flowDecoder(); }),
                      PocketTTSError::modelNotFound("PocketTTS flow_decoder model not loaded"));
            EXPECT_TRUE(loggedIn(
                category,
                "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
            EXPECT_TRUE(loggedIn(category, "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
            // The two functions share one state through the engine.
            PocketTtsStateEngine engine(*s->stateModels(), 1);
            engine.prefill(std::vector<float>(1024, 1.0f), 1);
            EXPECT_EQ(engine.generate(std::vector<float>(32), std::vector<float>(32)).latent[0], 2048.0f);
        } else {
            // The GPU and ANE placements use one model for both cond step and cond prefill, so the
            // two accessors return the same pointer, and the same holds for their layer keys.
            EXPECT_TRUE(s->hasCondPrefill());
            EXPECT_EQ(s->condStep(), s->condPrefill());
            EXPECT_EQ(s->flowlmStep()->url()->filename(), c.stepFile);
            ASSERT_TRUE(s->condLayerKeys().has_value());
            // Six cache keys, one per layer of the six-layer english pack.
            EXPECT_EQ(s->condLayerKeys()->cacheKeys.size(), 6u);
            EXPECT_EQ(s->condPrefillLayerKeys(), s->condLayerKeys());
            // Only the ANE step bundle exposes separate V-cache keys.
            EXPECT_EQ(s->flowlmLayerKeys()->vCacheKeys.has_value(), c.placement == Placement::ane);
            EXPECT_FALSE(s->stateModels().has_value());
            const std::string cond = c.placement == Placement::ane ? "cond_prefill_ane" : "cond_prefill";
            EXPECT_TRUE(loggedIn(category, "Loaded " + cond + ".mlmodelc (computeUnits=all)"));
            // ANE placement loads the step model with cpuAndNeuralEngine compute units; GPU loads
            // it with all.
            EXPECT_TRUE(loggedIn(category, "Loaded " + c.stepFile + " (computeUnits=" +
                                               (c.placement == Placement::ane ? "cpuAndNeuralEngine" : "all") + ")"));
            EXPECT_TRUE(loggedContainingIn(category, "All PocketTTS models loaded in "));
        }
        // Loaded: the next call touches neither the hub nor the downloader.
        hub->reset();
        log->clear();
        s->loadIfNeeded();
        // A second loadIfNeeded sends no hub request and logs nothing under the downloader's
        // category, which shows the loaded flag short-circuits before the downloader is called.
        EXPECT_TRUE(hub->requests().empty());
        EXPECT_TRUE(messages("PocketTtsResourceDownloader").empty());
    }
}

// With the version override at 14.6.0 the OS check fails only after the download:
// pocket_state.mlmodelc is on disk but stateModels stays empty. Raising the override to 15.0 lets
// the same store finish loading, so a failed check leaves the store retryable.
TEST_F(PocketTtsModelStoreTest, AneStateOnAnOlderSystemFailsAfterTheDownload) {
    hub->addRepository(repository());
    ::setenv("SONARIC_PLATFORM_VERSION", "14.6.0", 1);
    auto s = store(Language::english, Placement::aneState);
    EXPECT_EQ(pocketError([&] { s->loadIfNeeded(); }),
              PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState "
                                               "and multifunction CoreML models)."));
    EXPECT_TRUE(loggedIn(category, "Loading PocketTTS CoreML models (language=english, precision=fp16)..."));
    EXPECT_TRUE(fs::exists(languageRoot(Language::english) / "pocket_state.mlmodelc"));
    EXPECT_FALSE(s->stateModels().has_value());
    ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
    s->loadIfNeeded();
    EXPECT_TRUE(s->stateModels().has_value());
}

// The pack is pre-cached and the text embedding table is truncated to zero bytes, so constants
// loading throws LoadError after the models and layer keys are already set.
TEST_F(PocketTtsModelStoreTest, AFailedConstantsLoadIsCompletedByTheNextCall) {
    cachePack(Language::english, {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                                  "mimi_decoder.mlmodelc"});
    const auto table = languageRoot(Language::english) / "constants_bin" / "text_embed_table.bin";
    fs::resize_file(table, 0);
    auto s = store(Language::english, Placement::gpu);
    EXPECT_THROW(s->loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
    // The models and keys stayed; the constants did not.
    EXPECT_NE(s->condStep(), nullptr);
    EXPECT_TRUE(s->flowlmLayerKeys().has_value());
    EXPECT_EQ(pocketError([&] { s->constants(); }), PocketTTSError::modelNotFound("PocketTTS constants not loaded"));
    // Not counted as loaded: the retry loads the constants instead of returning at once.
    tinypack::putFile(table, tinypack::floatBytes(300 * 1024, 0.0f));
    s->loadIfNeeded();
    EXPECT_EQ(s->constants()->textEmbedTable.size(), 300u * 1024u);
}

// Each accessor is called before loadIfNeeded, and each must throw modelNotFound with its own
// message. repoDir and voiceData share the repository message, and all three cloneVoice and
// mimiEncoder calls share the encoder message.
TEST_F(PocketTtsModelStoreTest, AccessorsBeforeLoadingNameWhatIsMissing) {
    auto s = store(Language::english, Placement::gpu);
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { s->condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { s->condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
        {[&] { s->flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { s->flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { s->mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { s->constants(); }, "PocketTTS constants not loaded"},
        {[&] { s->repoDir(); }, "PocketTTS repository not loaded"},
        {[&] { s->voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { s->mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { s->cloneVoice(std::vector<float>(24000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { s->cloneVoice(directory / "a.wav"); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(pocketError(call), PocketTTSError::modelNotFound(text));
    EXPECT_FALSE(s->hasCondPrefill());
    // Nothing counts before the pack is loaded, whatever is on disk.
    cachePack(Language::english, {});
    fs::create_directories(repoRoot() / "mimi_encoderv2.mlmodelc");
    EXPECT_FALSE(s->isMimiEncoderAvailable());
    EXPECT_TRUE(hub->requests().empty());
}

// Voices are cached under the exact name requested, so "alba" and "ALBA" are separate entries with
// cacheSeqLen 1 and 2. Only ALBA needs a fetch, which is the single file request. Deleting alba's
// file afterwards changes nothing because it is served from memory.
TEST_F(PocketTtsModelStoreTest, VoicesAreCachedUnderTheNameAsRequested) {
    hub->addRepository(repository());
    auto s = store(Language::english, Placement::aneState);
    s->loadIfNeeded();
    hub->reset();
    auto repo = repository();
    repo.addFile("v2.1/english/constants_bin/ALBA.safetensors", tinypack::voiceSafetensors(6, 2));
    hub->addRepository(repo);
    EXPECT_EQ(s->voiceData("alba").cacheSnapshot->cacheSeqLen, 1);
    EXPECT_EQ(s->voiceData("ALBA").cacheSnapshot->cacheSeqLen, 2);
    EXPECT_EQ(fileRequests().size(), 1u);
    fs::remove(languageRoot(Language::english) / "constants_bin" / "alba.safetensors");
    EXPECT_EQ(s->voiceData("alba").cacheSnapshot->cacheSeqLen, 1);
    EXPECT_EQ(s->voiceData("ALBA").cacheSnapshot->cacheSeqLen, 2);
    EXPECT_EQ(fileRequests().size(), 1u);
    // A failed fetch caches nothing.
    EXPECT_THROW(s->voiceData("nobody"), AssetDownloader::Error);
    EXPECT_THROW(s->voiceData("nobody"), AssetDownloader::Error);
    EXPECT_EQ(fileRequests().size(), 3u);
}

// The english pack has no encoder of its own, so loadMimiEncoderIfNeeded uses the shared encoder
// and never requests mimi_encoderv3.
TEST_F(PocketTtsModelStoreTest, EnglishClonesWithTheSharedEncoder) {
    hub->addRepository(repository());
    auto s = store(Language::english, Placement::aneState);
    s->loadIfNeeded();
    EXPECT_FALSE(s->isMimiEncoderAvailable());
    s->loadMimiEncoderIfNeeded();
    EXPECT_FALSE(s->mimiEncoderIsPackLocal());
    EXPECT_TRUE(s->isMimiEncoderAvailable());
    EXPECT_FALSE(requested("mimi_encoderv3"));
    EXPECT_TRUE(loggedIn(category, "Loading Mimi encoder for voice cloning..."));
    EXPECT_TRUE(loggedContainingIn(category, "Mimi encoder loaded in "));

    // 1.5 s of 0.5: frames 0..17 are 0.5, frame 18 half covered.
    const auto voice = s->cloneVoice(std::vector<float>(36000, 0.5f));
    ASSERT_EQ(voice.promptLength, 19);
    EXPECT_FLOAT_EQ(voice.audioPrompt[0], 0.5f);
    // The prompt is laid out frame by frame with 1024 values per frame, so index 18 * 1024 + 3 is
    // in the last frame.
    EXPECT_FLOAT_EQ(voice.audioPrompt[18 * 1024 + 3], 0.375f);
    // No projection warnings for english.
    for (const auto& message : messages(category)) EXPECT_EQ(message.find("projection"), std::string::npos) << message;
    hub->reset();
    s->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(hub->requests().empty());
}

// German has a pack-local mimi_encoderv3 upstream and uses it; italian does not, so it falls back
// to the shared encoder and logs a warning when cloning.
TEST_F(PocketTtsModelStoreTest, NonEnglishPacksPreferTheirOwnEncoder) {
    auto repo = repository({Language::german, Language::italian});
    repo.addTree("v2.1/german/mimi_encoderv3.mlmodelc", bundle("mimi_encoderv3.mlmodelc"));
    hub->addRepository(repo);

    auto german = store(Language::german, Placement::aneState);
    german->loadIfNeeded();
    german->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(german->mimiEncoderIsPackLocal());
    EXPECT_TRUE(loggedIn(category, "Loading pack-local Mimi encoder (german)..."));
    EXPECT_EQ(german->cloneVoice(std::vector<float>(24000, 0.25f)).promptLength, 13);

    // italian has no encoder of its own upstream: the shared one, and the 6-layer warning on cloning.
    auto italian = store(Language::italian, Placement::aneState);
    italian->loadIfNeeded();
    italian->loadMimiEncoderIfNeeded();
    EXPECT_FALSE(italian->mimiEncoderIsPackLocal());
    EXPECT_EQ(italian->cloneVoice(std::vector<float>(24000, 0.25f)).promptLength, 13);
    EXPECT_TRUE(loggedContainingIn(category,
                                   "PocketTTS live voice cloning for the italian (6-layer) pack requires the "
                                   "pack-local mimi_encoderv3.mlmodelc, which is unavailable \u2014 the "
                                   "shared-encoder fallback produces garbled/truncated output for this pack."));
}

// french_24l is given a speaker projection file one byte short of 131072 (32768 floats × 4 bytes)
// and an all-zero reprojection matrix. The hub repository is empty, so nothing can be fetched and
// the shared encoder is copied into the repository root by hand.
TEST_F(PocketTtsModelStoreTest, SpeakerProjectionFilesOfTheWrongSizeAreIgnored) {
    cachePack(Language::french24L, {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"});
    fs::copy(bundle("mimi_encoderv2.mlmodelc"), repoRoot() / "mimi_encoderv2.mlmodelc", fs::copy_options::recursive);
    const auto weights = languageRoot(Language::french24L) / "constants_bin" / "speaker_proj_weight.bin";
    tinypack::putFile(weights, std::string(131071, '\0'));
    // pinv all zero: a projected voice is all zero.
    tinypack::putFile(repoRoot() / "encoder_recover_pinv.bin", tinypack::floatBytes(32768, 0.0f));
    hub->addRepository(fakehub::HubRepository(repoID));
    auto s = store(Language::french24L, Placement::aneState);
    s->loadIfNeeded();
    s->loadMimiEncoderIfNeeded();
    EXPECT_FALSE(s->mimiEncoderIsPackLocal());

    const std::vector<float> samples(24000, 0.5f);
    // With the wrong-sized file ignored, the clone is returned unprojected, so the tiny encoder's
    // 0.5 passes through.
    EXPECT_FLOAT_EQ(s->cloneVoice(samples).audioPrompt[5], 0.5f);
    EXPECT_TRUE(loggedIn(
        category, "PocketTTS projection file speaker_proj_weight.bin has 131071 bytes, expected 131072; ignoring."));
    EXPECT_TRUE(loggedContainingIn(category, "PocketTTS speaker projection assets missing for french_24l"));

    // Mended files count from the next clone on.
    tinypack::putFile(weights, tinypack::floatBytes(32768, 1.0f));
    const auto projected = s->cloneVoice(samples);
    EXPECT_EQ(projected.promptLength, 13);
    EXPECT_EQ(projected.audioPrompt[5], 0.0f);
}

// requireModelStore throws outside a binding. Inside withValue it returns the bound store, and a
// task started there waits on a shared future until after withValue has returned yet still sees
// the store. After the binding ends, get() outside it is null again.
TEST(PocketTtsModelStoreContext, BoundForTheCallAndEveryTaskStartedInside) {
    EXPECT_EQ(pocketError([] { PocketTtsSynthesizer::requireModelStore(); }),
              PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context."));
    auto s = std::make_shared<Store>(Language::english, std::nullopt, Precision::fp16, Placement::gpu);
    platform::Task<std::shared_ptr<Store>> later;
    std::promise<void> bindingEnded;
    auto ended = bindingEnded.get_future().share();
    PocketTtsSynthesizer::modelStoreContext().withValue(s, [&] {
        EXPECT_EQ(PocketTtsSynthesizer::requireModelStore(), s);
        // The shared future is captured by value so the task does not refer to the local once the
        // lambda has returned.
        later = platform::Task<std::shared_ptr<Store>>([ended] {
            ended.wait();
            return PocketTtsSynthesizer::requireModelStore();
        });
    });
    bindingEnded.set_value();
    EXPECT_EQ(later.value(), s);
    EXPECT_EQ(PocketTtsSynthesizer::modelStoreContext().get(), nullptr);
}

}  // namespace model_store_tests
}  // namespace sonaric
