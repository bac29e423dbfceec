/*
 * Turns plain text, phoneme strings or token ids into one cloned-voice recording, with every front
 * end reducing its input to token ids and pause positions for synthesizeSpans. That method loads
 * the prompt clip and plans the text as one span or several balanced spans. For each span it keeps
 * the draw with the fewest pauses beyond the span's allowance, then crossfades the trimmed speech
 * into the output. Each pass's audio and tokens become the next span's prompt. adopt and cleanup
 * swap store_ and synthesizer_ as a pair under mutex_, and initialize or installStoreForTesting
 * must run before any synthesis, else notInitialized is thrown.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsManager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsContinuation.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"

namespace sonaric {

namespace {

namespace C = LuxTtsConstants;
namespace LC = LuxTtsContinuation;

// 30 ms at the 48 kHz every pass delivers.
const std::int64_t kCrossfadeSamples = std::lround(C::continuationCrossfadeSeconds * C::outputSampleRate);

// One pass of one span while its redraws are compared.
struct SpanPass {
    LuxTtsSynthesisResult result;
    LC::SpeechRuns speech;
    // redraws is the draw's index (0 for the first draw); residualPauses is the count of pauses
    // beyond the span's allowance, clamped at zero.
    std::int64_t redraws = 0;
    std::int64_t residualPauses = 0;
};

// Midpoints of count equal slices of [0, 1), e.g. count 2 gives 0.25 and 0.75; a count of zero or
// below gives no positions.
std::vector<double> evenlySpreadPositions(std::int64_t count) {
    std::vector<double> positions;
    for (std::int64_t k = 0; k < count; ++k)
        positions.push_back((static_cast<double>(k) + 0.5) / static_cast<double>(count));
    return positions;
}

std::string pausesText(const std::string& label, std::int64_t pauses, std::int64_t allowed) {
    return "LuxTTS " + label + ": " + std::to_string(pauses) + " spurious pause(s) beyond the " +
           std::to_string(allowed) + " the text allows; re-drawing";
}

}  // namespace

LuxTtsManager::LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                             std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, std::string variant,
    std::optional<coreml::MLComputeUnits> computeUnitsOverride) {
    // If initialize throws, the unique_ptr frees the half-made manager as the error leaves.
    auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before loading, so two concurrent calls may both build a store;
        // adopt installs whichever finishes last.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    // A throw here skips adopt, so the manager keeps the store and synthesizer it had.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { store->loadIfNeeded(progressHandler); });
    adopt(std::move(store));
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

void LuxTtsManager::installStoreForTesting(std::shared_ptr<LuxTtsModelStore> store) {
    adopt(std::move(store));
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::currentStore() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void LuxTtsManager::adopt(std::shared_ptr<LuxTtsModelStore> store) {
    // The synthesizer is built before taking the lock, and both fields are then replaced together
    // so readers always see a matching pair.
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(AppLogger("LuxTtsSynthesizer"), store);
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
}

void LuxTtsManager::installG2pForTesting(std::shared_ptr<const LuxTtsG2p> g2p) {
    std::lock_guard lock(mutex_);
    g2p_ = std::move(g2p);
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Built outside the lock (it reads and inflates the lexicon); the first one stored wins.
    auto built = std::make_shared<const LuxTtsG2p>(LuxTtsG2p::init());
    std::lock_guard lock(mutex_);
    if (!g2p_) g2p_ = std::move(built);
    return g2p_;
}

void LuxTtsManager::cleanup() {
    const auto store = currentStore();
    // Unloading happens outside the lock, so readers are not blocked while the models are
    // released.
    if (store) store->unload();
    std::lock_guard lock(mutex_);
    // Only forget the pair if no adopt replaced the store meanwhile; a newer store stays
    // installed.
    if (store_ == store) {
        store_.reset();
        synthesizer_.reset();
    }
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                                std::string_view promptText, float speed, std::uint64_t seed,
                                                std::int64_t maxRedraws) {
    const auto store = currentStore();
    // The store is checked before the G2P is built, so an uninitialised manager fails without
    // loading the lexicon.
    if (!store) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const auto tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw LuxTtsError::notInitialized();
    const auto textIds = tokenizer->tokenIds(g2p->phonemize(text));
    const auto promptIds = tokenizer->tokenIds(g2p->phonemize(promptText));
    // Pause positions come from the raw text, not the phonemes, so the text's own punctuation sets
    // the allowance.
    const auto positions = LC::pausePositions(text);
    return synthesizeSpans(textIds, promptAudio, promptIds, speed, seed, maxRedraws, positions);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes,
                                                        const std::filesystem::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed,
                                                        std::uint64_t seed, std::int64_t maxRedraws,
                                                        std::int64_t extraPauseAllowance) {
    const auto store = currentStore();
    // A missing store yields a null tokenizer and so the same notInitialized error.
    const auto tokenizer = store ? store->loadedTokenizer() : nullptr;
    if (!tokenizer) throw LuxTtsError::notInitialized();
    const auto textIds = tokenizer->tokenIds(phonemes);
    const auto promptIds = tokenizer->tokenIds(promptPhonemes);
    return synthesizeSpans(textIds, promptAudio, promptIds, speed, seed, maxRedraws,
                           evenlySpreadPositions(extraPauseAllowance));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                                        const std::filesystem::path& promptAudio,
                                                        std::span<const std::int64_t> promptTokenIds, float speed,
                                                        std::uint64_t seed, std::int64_t maxRedraws,
                                                        std::int64_t extraPauseAllowance) {
    // No store check here: synthesizeSpans throws notInitialized itself.
    return synthesizeSpans(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                           evenlySpreadPositions(extraPauseAllowance));
}

namespace {

// The marks a pass may pause at; a space also lets a long text break into spans.
constexpr std::array<const char*, 7> kPauseMarks{",", ".", ";", ":", "!", "?", "-"};
// Below this many prompt samples the prompt's pace is not estimated: one pass is planned from the token
// counts alone.
constexpr std::size_t kMinimumPromptSamplesForPace = 128;

// The token ids where a span may pause (punctuation) and where it may break (punctuation and space).
struct SeamIds {
    LC::IdSet punctuation;
    LC::IdSet breaks;
};

// Marks absent from the vocabulary are skipped; breaks is always a superset of punctuation, adding
// the space id when present.
SeamIds seamIdsOf(const LuxTtsTokenizer& tokenizer) {
    SeamIds ids;
    for (const char* symbol : kPauseMarks)
        if (const auto found = tokenizer.tokenToId().find(symbol); found != tokenizer.tokenToId().end())
            ids.punctuation.insert(found->second);
    ids.breaks = ids.punctuation;
    if (const auto space = tokenizer.tokenToId().find(" "); space != tokenizer.tokenToId().end())
        ids.breaks.insert(space->second);
    return ids;
}

// The prompt clip at the mel rate, as far as it conditions the model: nothing after maxPromptSeconds is
// read, however long the file. `converter` is the one later continuation prompts are resampled with.
AudioConverter::AudioFilePrefix loadPromptClip(const std::filesystem::path& promptAudio,
                                               std::optional<AudioConverter>& converter) {
    try {
        // The converter is emplaced into the caller's optional, so it outlives this call and
        // resamples later continuation prompts at the same mel rate.
        converter.emplace(static_cast<double>(C::melSampleRate), false);
        return converter->resampleAudioFilePrefix(promptAudio, C::maxPromptSeconds);
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation propagates unchanged; every other failure becomes invalidPromptAudio naming
        // the file.
        if (platform::isCancellation(error)) throw;
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                              platform::localizedDescription(error));
    }
}

void warnOfLongPrompt(const AppLogger& logger, std::int64_t promptSampleCount) {
    // The length shown is the file's full length in seconds, one decimal, not the prefix that was
    // read.
    logger.warning("LuxTTS prompt is " +
                   platform::NumberText::fixed(static_cast<double>(promptSampleCount) / C::melSampleRate, 1) +
                   " s; only the first " + platform::NumberText::description(C::maxPromptSeconds) +
                   " s condition the model while the whole transcript sets the duration ratio \u2014 trim the "
                   "clip and transcript to match");
}

// Whether the whole text fits one pass: within the span and token limits and, when the prompt's pace
// (`promptFrames` mel frames for `promptTokens` tokens) can be estimated, within the frame limit and the
// largest vocoder bucket.
bool fitsOnePass(std::int64_t promptFrames, std::int64_t promptTokens, std::int64_t textTokens,
                 std::size_t promptSampleCount, float speed) {
    const auto P = promptFrames;
    const auto S = promptTokens;
    const auto R = textTokens;
    // The token test alone decides when the prompt pace cannot be estimated: the text within one
    // span and prompt plus text plus one token within maxTokens.
    bool onePass = R <= C::continuationSpanTokens && S + R + 1 <= C::maxTokens;
    if (onePass && !(promptSampleCount < kMinimumPromptSamplesForPace || S == 0 || speed <= 0.0f)) {
        // Frames per prompt token times text tokens, divided by speed and rounded up, e.g. P=300,
        // S=50, R=100, speed 1 gives 600 frames; one pass if 900 fits maxFrames and 600 fits the
        // largest bucket.
        const double estimate =
            std::ceil(static_cast<double>(P) / static_cast<double>(S) * static_cast<double>(R) / speed);
        onePass = static_cast<double>(P) + estimate <= C::maxFrames &&
                  estimate <= static_cast<double>(C::vocoderBuckets().back());
    }
    return onePass;
}

// The text as one span when it fits one pass, else as balanced spans that each fit a continuation pass.
std::vector<std::vector<std::int64_t>> planSpans(std::span<const std::int64_t> tokenIds, std::int64_t promptFrames,
                                                 std::int64_t promptTokens, std::size_t promptSampleCount, float speed,
                                                 const LC::IdSet& breakIds, const AppLogger& logger) {
    const auto P = promptFrames;
    const auto S = promptTokens;
    const auto R = static_cast<std::int64_t>(tokenIds.size());
    std::vector<std::vector<std::int64_t>> spans;
    if (fitsOnePass(P, S, R, promptSampleCount, speed)) {
        spans.emplace_back(tokenIds.begin(), tokenIds.end());
        return spans;
    }
    const std::int64_t limit = LC::spanTokenLimit(P, S, speed);
    // S is clamped to 1 so an empty prompt transcript does not divide by zero.
    const double framesPerToken = static_cast<double>(P) / static_cast<double>(std::max<std::int64_t>(S, 1));
    // A prompt with too many frames per token, or a limit below minimumSpanTokens, cannot be split
    // usefully and is rejected before any pass runs.
    if (framesPerToken > C::maxPromptFramesPerToken || limit < C::minimumSpanTokens) {
        throw LuxTtsError::inputTooLong(
            "prompt yields " + platform::NumberText::fixed(framesPerToken, 1) +
            " mel frames per token (plausible \u2264 12) at speed " + platform::NumberText::description(speed) +
            ", leaving spans of " + std::to_string(limit) +
            " tokens (minimum 8); trim prompt silence or check that the transcript matches the clip");
    }
    // Spans are balanced within limit and may break only at breakIds.
    spans = LC::balancedSpans(tokenIds, limit, breakIds);
    logger.info("LuxTTS continuation synthesis: " + std::to_string(R) + " target tokens in " +
                std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(limit) + " tokens each)");
    return spans;
}

std::vector<std::int64_t> tokenCountsOf(const std::vector<std::vector<std::int64_t>>& spans) {
    std::vector<std::int64_t> counts;
    for (const auto& span : spans) counts.push_back(static_cast<std::int64_t>(span.size()));
    return counts;
}

// What the spans of one synthesis add up to.
struct ContinuationTotals {
    std::int64_t generatedFrames = 0;
    std::int64_t redraws = 0;
    std::int64_t residualPauses = 0;
    // Kept from the first span only: later spans' prompts are generated audio, not the caller's
    // clip.
    int firstPromptFrames = 0;
};

// The pass of one span with the fewest pauses beyond `allowed`: the first draw, re-drawn with the
// following seeds while such pauses remain, at most `maxRedraws` times. Adds its re-draws and the pauses
// left to `totals`.
template <class RunPass>
SpanPass cleanestPass(const RunPass& runPass, std::uint64_t spanSeed, std::int64_t allowed, std::int64_t maxRedraws,
                      const std::string& label, const AppLogger& logger, ContinuationTotals& totals) {
    SpanPass chosen = runPass(spanSeed, 0);
    // Raw pauses minus the allowance; zero or negative means the first draw already passes.
    const std::int64_t excess = LC::pauseCount(chosen.speech, chosen.result.sampleRate) - allowed;
    // Zero or negative maxRedraws keep the first draw and count its excess as residual.
    if (excess >= 1 && maxRedraws < 1) {
        totals.residualPauses += excess;
    } else if (excess >= 1) {
        std::int64_t best = excess;
        logger.info(pausesText(label, best, allowed) + " (attempt 1)");
        // Redraw k uses seed spanSeed + k; k ends as the number of redraws made.
        std::int64_t k = 1;
        for (;; ++k) {
            SpanPass pass = runPass(spanSeed + static_cast<std::uint64_t>(k), k);
            const std::int64_t x = pass.residualPauses;
            // Only a strictly smaller count replaces the choice, so ties keep the earlier draw.
            if (x < best) {
                chosen = std::move(pass);
                best = x;
            }
            // E.g. maxRedraws 3, first excess 2, redraw 1 leaves 1, redraw 2 leaves 0: the loop
            // stops at k=2, adds 2 redraws and 0 residual pauses.
            if (x == 0 || k == maxRedraws) break;
            logger.info(pausesText(label, best, allowed) + " (attempt " + std::to_string(k + 1) + ")");
        }
        if (best >= 1)
            logger.warning("LuxTTS " + label + ": " + std::to_string(best) + " spurious pause(s) remain after " +
                           std::to_string(k) + " re-draws; keeping the cleanest pass");
        totals.redraws += k;
        totals.residualPauses += best;
    }
    return chosen;
}

// The part of a span's pass that joins the output: its speech with a crossfade's margin, from the pass's
// start for the first span (`trimStart` false) and to its end unless `trimEnd`.
std::span<const float> joinedStretch(const LuxTtsSynthesisResult& pass, const LC::SpeechRuns& speech, bool trimStart,
                                     bool trimEnd) {
    const auto& runs = speech.runs;
    const std::int64_t window = speech.windowSize;
    // margin is sampleRate × continuationCrossfadeSeconds, truncated, so the crossfade overlaps
    // audio just outside the speech.
    const auto margin =
        static_cast<std::int64_t>(static_cast<double>(pass.sampleRate) * C::continuationCrossfadeSeconds);
    const auto count = static_cast<std::int64_t>(pass.samples.size());
    std::int64_t start = 0;
    // Run bounds are in windows: e.g. window 256, margin 1440, first run at 20 starts at 5120 −
    // 1440 = 3680, clamped to zero. With no speech runs the whole pass is kept.
    if (trimStart && !runs.empty()) start = std::max<std::int64_t>(0, runs.front().lower * window - margin);
    start = std::min(start, count);
    std::int64_t end = count;
    if (!runs.empty() && trimEnd) end = std::min(end, runs.back().upper * window + margin);
    // Keeps the span well formed when a late start exceeds the end.
    end = std::max(end, start);
    return std::span<const float>(pass.samples)
        .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The next span's prompt: this pass at the mel rate, fitted to the frames it generated.
std::vector<float> continuationPrompt(const AudioConverter& converter, const LuxTtsSynthesisResult& pass) {
    std::vector<float> next;
    try {
        // Resamples from the pass's output rate down to the mel rate with the prompt clip's
        // converter.
        next = converter.resample(pass.samples, static_cast<double>(pass.sampleRate));
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw LuxTtsError::inferenceFailed("continuation prompt resample", platform::localizedDescription(error));
    }
    // The prompt is sized to the frames the pass generated, so the next pass sees a prompt
    // matching its frame count.
    LC::fitToFrames(next, pass.generatedFrames);
    return next;
}

}  // namespace

LuxTtsSynthesisResult LuxTtsManager::synthesizeSpans(std::span<const std::int64_t> tokenIds,
                                                     const std::filesystem::path& promptAudio,
                                                     std::span<const std::int64_t> promptTokenIds, float speed,
                                                     std::uint64_t seed, std::int64_t maxRedraws,
                                                     std::span<const double> pausePositions) {
    // The objects read here serve the whole call.
    std::shared_ptr<LuxTtsModelStore> store;
    // Both pointers are copied once; the shared ownership keeps the objects alive for the whole
    // call even if cleanup forgets them.
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        store = store_;
        synthesizer = synthesizer_;
    }
    if (!store || !synthesizer) throw LuxTtsError::notInitialized();

    std::optional<AudioConverter> converter;
    AudioConverter::AudioFilePrefix prompt = loadPromptClip(promptAudio, converter);
    // Only the first seconds condition the model; the clip's whole length comes from its header.
    if (prompt.fileSampleCount > C::maxPromptSamples) warnOfLongPrompt(logger_, prompt.fileSampleCount);
    std::vector<float> promptSamples = std::move(prompt.samples);

    const auto tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw LuxTtsError::notInitialized();
    // Both id sequences are range-checked once, before the plan and before any pass.
    LuxTtsSynthesizer::checkTokenIdRange(tokenIds);
    LuxTtsSynthesizer::checkTokenIdRange(promptTokenIds);
    const SeamIds ids = seamIdsOf(*tokenizer);

    // Prompt frames are counted from at most maxPromptSamples, the part the model is conditioned
    // on.
    const auto promptFrames = LuxTtsMelExtractor::frameCount(
        static_cast<std::int64_t>(std::min<std::size_t>(promptSamples.size(), C::maxPromptSamples)));
    const auto spans = planSpans(tokenIds, promptFrames, static_cast<std::int64_t>(promptTokenIds.size()),
                                 promptSamples.size(), speed, ids.breaks, logger_);
    // Spreads the pause positions over the spans in proportion to their token counts, giving one
    // allowance per span.
    const auto allowances = LC::distributePauseAllowances(tokenCountsOf(spans), pausePositions);

    std::vector<std::int64_t> currentPromptIds(promptTokenIds.begin(), promptTokenIds.end());
    std::vector<float> currentPrompt = std::move(promptSamples);
    std::vector<float> output;
    ContinuationTotals totals;
    const std::size_t spanCount = spans.size();
    for (std::size_t i = 0; i < spanCount; ++i) {
        const auto& span = spans[i];
        // Each span may pause at its share of the positions plus its internal punctuation.
        const std::int64_t allowed = allowances[i] + LC::internalPunctuationCount(span, ids.punctuation, ids.breaks);
        const std::string label = "span " + std::to_string(i + 1) + "/" + std::to_string(spanCount);
        // Each span's seeds start continuationSeedStride apart from the previous span's.
        const std::uint64_t spanSeed = seed + C::continuationSeedStride * static_cast<std::uint64_t>(i);
        // Only the first span uses the caller's speed; continuation spans run at 1.0 with the
        // previous pass as their prompt.
        const float spanSpeed = i == 0 ? speed : 1.0f;
        const auto runPass = [&](std::uint64_t passSeed, std::int64_t redraws) {
            // Cancellation is checked before every pass, including each redraw.
            platform::Task<>::checkCancellation();
            SpanPass pass;
            // currentPrompt and currentPromptIds are captured by reference, so every draw of this
            // span uses the prompt set before the loop iteration.
            pass.result = synthesizer->synthesize(currentPromptIds, span, currentPrompt, passSeed, spanSpeed);
            pass.speech = LC::speechRuns(pass.result.samples, pass.result.sampleRate);
            pass.redraws = redraws;
            pass.residualPauses =
                std::max<std::int64_t>(0, LC::pauseCount(pass.speech, pass.result.sampleRate) - allowed);
            return pass;
        };
        SpanPass chosen = cleanestPass(runPass, spanSeed, allowed, maxRedraws, label, logger_, totals);

        LuxTtsSynthesisResult& pass = chosen.result;
        // A single span is returned as drawn: no trimming, no crossfade, its own frame counts.
        if (spanCount == 1) {
            pass.redraws = static_cast<int>(totals.redraws);
            pass.residualPauses = static_cast<int>(totals.residualPauses);
            return std::move(pass);
        }
        const bool last = i + 1 == spanCount;
        // The last span keeps its tail, and a span ending in punctuation keeps its trailing pause;
        // others are cut after their speech.
        const bool trimEnd = !last && !LC::endsWithPunctuation(span, ids.punctuation, ids.breaks);
        // Spans after the first lose their leading silence; the first keeps its start.
        LC::appendCrossfaded(joinedStretch(pass, chosen.speech, i > 0, trimEnd), output, kCrossfadeSamples);
        if (i == 0) totals.firstPromptFrames = pass.promptFrames;
        totals.generatedFrames += pass.generatedFrames;
        if (!last) {
            // The next span is prompted with this pass's audio at the mel rate and with this
            // span's token ids as its transcript.
            currentPrompt = continuationPrompt(*converter, pass);
            currentPromptIds = span;
        }
    }

    LuxTtsSynthesisResult result;
    result.samples = std::move(output);
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = totals.firstPromptFrames;
    result.generatedFrames = static_cast<int>(totals.generatedFrames);
    // Feature length counts the caller's prompt once plus the frames generated by every span.
    result.featuresLength = static_cast<int>(totals.firstPromptFrames + totals.generatedFrames);
    result.redraws = static_cast<int>(totals.redraws);
    result.residualPauses = static_cast<int>(totals.residualPauses);
    return result;
}

}  // namespace sonaric
