#include "Sonaric/TTS/LuxTTS/LuxTtsManager.hpp"

#include <algorithm>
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
    std::int64_t redraws = 0;
    std::int64_t residualPauses = 0;
};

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
        if (synthesizer_) return;
    }
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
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
    if (store) store->unload();
    std::lock_guard lock(mutex_);
    if (store_ == store) {
        store_.reset();
        synthesizer_.reset();
    }
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                                std::string_view promptText, float speed, std::uint64_t seed,
                                                std::int64_t maxRedraws) {
    const auto store = currentStore();
    if (!store) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const auto tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw LuxTtsError::notInitialized();
    const auto textIds = tokenizer->tokenIds(g2p->phonemize(text));
    const auto promptIds = tokenizer->tokenIds(g2p->phonemize(promptText));
    const auto positions = LC::pausePositions(text);
    return synthesizeSpans(textIds, promptAudio, promptIds, speed, seed, maxRedraws, positions);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes,
                                                        const std::filesystem::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed,
                                                        std::uint64_t seed, std::int64_t maxRedraws,
                                                        std::int64_t extraPauseAllowance) {
    const auto store = currentStore();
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
    return synthesizeSpans(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                           evenlySpreadPositions(extraPauseAllowance));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeSpans(std::span<const std::int64_t> tokenIds,
                                                     const std::filesystem::path& promptAudio,
                                                     std::span<const std::int64_t> promptTokenIds, float speed,
                                                     std::uint64_t seed, std::int64_t maxRedraws,
                                                     std::span<const double> pausePositions) {
    // 1. Readiness: the objects read here serve the whole call.
    std::shared_ptr<LuxTtsModelStore> store;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        store = store_;
        synthesizer = synthesizer_;
    }
    if (!store || !synthesizer) throw LuxTtsError::notInitialized();

    // 2. Prompt clip at 24 kHz.
    std::vector<float> promptSamples;
    std::optional<AudioConverter> converter;
    try {
        converter.emplace(static_cast<double>(C::melSampleRate), false);
        promptSamples = converter->resampleAudioFile(promptAudio);
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                              platform::localizedDescription(error));
    }
    // 3. Only the first 5 s condition the model.
    if (promptSamples.size() > static_cast<std::size_t>(C::maxPromptSamples)) {
        logger_.warning("LuxTTS prompt is " +
                        platform::NumberText::fixed(static_cast<double>(promptSamples.size()) / C::melSampleRate, 1) +
                        " s; only the first " + platform::NumberText::description(C::maxPromptSeconds) +
                        " s condition the model while the whole transcript sets the duration ratio \u2014 trim the "
                        "clip and transcript to match");
    }

    // 4. Tokenizer and id sets.
    const auto tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw LuxTtsError::notInitialized();
    LuxTtsSynthesizer::checkTokenIdRange(tokenIds);
    LuxTtsSynthesizer::checkTokenIdRange(promptTokenIds);
    LC::IdSet punctuationIds;
    for (const char* symbol : {",", ".", ";", ":", "!", "?", "-"})
        if (const auto found = tokenizer->tokenToId().find(symbol); found != tokenizer->tokenToId().end())
            punctuationIds.insert(found->second);
    LC::IdSet breakIds = punctuationIds;
    if (const auto space = tokenizer->tokenToId().find(" "); space != tokenizer->tokenToId().end())
        breakIds.insert(space->second);

    // 5. Sizes and plan.
    const auto P = LuxTtsMelExtractor::frameCount(
        static_cast<std::int64_t>(std::min<std::size_t>(promptSamples.size(), C::maxPromptSamples)));
    const auto R = static_cast<std::int64_t>(tokenIds.size());
    const auto S = static_cast<std::int64_t>(promptTokenIds.size());
    bool onePass = R <= C::continuationSpanTokens && S + R + 1 <= C::maxTokens;
    if (onePass && !(promptSamples.size() < 128 || S == 0 || speed <= 0.0f)) {
        const double estimate =
            std::ceil(static_cast<double>(P) / static_cast<double>(S) * static_cast<double>(R) / speed);
        onePass = static_cast<double>(P) + estimate <= C::maxFrames &&
                  estimate <= static_cast<double>(C::vocoderBuckets().back());
    }
    std::vector<std::vector<std::int64_t>> spans;
    if (onePass) {
        spans.emplace_back(tokenIds.begin(), tokenIds.end());
    } else {
        const std::int64_t limit = LC::spanTokenLimit(P, S, speed);
        const double framesPerToken = static_cast<double>(P) / static_cast<double>(std::max<std::int64_t>(S, 1));
        if (framesPerToken > C::maxPromptFramesPerToken || limit < C::minimumSpanTokens) {
            throw LuxTtsError::inputTooLong(
                "prompt yields " + platform::NumberText::fixed(framesPerToken, 1) +
                " mel frames per token (plausible \u2264 12) at speed " + platform::NumberText::description(speed) +
                ", leaving spans of " + std::to_string(limit) +
                " tokens (minimum 8); trim prompt silence or check that the transcript matches the clip");
        }
        spans = LC::balancedSpans(tokenIds, limit, breakIds);
        logger_.info("LuxTTS continuation synthesis: " + std::to_string(R) + " target tokens in " +
                     std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(limit) +
                     " tokens each)");
    }

    // 6. Pause allowances.
    std::vector<std::int64_t> spanCounts;
    for (const auto& span : spans) spanCounts.push_back(static_cast<std::int64_t>(span.size()));
    const auto allowances = LC::distributePauseAllowances(spanCounts, pausePositions);

    // 7. Passes.
    std::vector<std::int64_t> currentPromptIds(promptTokenIds.begin(), promptTokenIds.end());
    std::vector<float> currentPrompt = std::move(promptSamples);
    std::vector<float> output;
    std::int64_t totalGenerated = 0;
    std::int64_t totalRedraws = 0;
    std::int64_t totalResidual = 0;
    int firstPromptFrames = 0;
    const std::size_t spanCount = spans.size();
    for (std::size_t i = 0; i < spanCount; ++i) {
        const auto& span = spans[i];
        const std::int64_t allowed = allowances[i] + LC::internalPunctuationCount(span, punctuationIds, breakIds);
        const std::string label = "span " + std::to_string(i + 1) + "/" + std::to_string(spanCount);
        const std::uint64_t spanSeed = seed + C::continuationSeedStride * static_cast<std::uint64_t>(i);
        const float spanSpeed = i == 0 ? speed : 1.0f;
        const auto runPass = [&](std::uint64_t passSeed, std::int64_t redraws) {
            platform::Task<>::checkCancellation();
            SpanPass pass;
            pass.result = synthesizer->synthesize(currentPromptIds, span, currentPrompt, passSeed, spanSpeed);
            pass.speech = LC::speechRuns(pass.result.samples, pass.result.sampleRate);
            pass.redraws = redraws;
            pass.residualPauses =
                std::max<std::int64_t>(0, LC::pauseCount(pass.speech, pass.result.sampleRate) - allowed);
            return pass;
        };

        SpanPass chosen = runPass(spanSeed, 0);
        const std::int64_t excess = LC::pauseCount(chosen.speech, chosen.result.sampleRate) - allowed;
        if (excess >= 1 && maxRedraws < 1) {
            totalResidual += excess;
        } else if (excess >= 1) {
            std::int64_t best = excess;
            logger_.info(pausesText(label, best, allowed) + " (attempt 1)");
            std::int64_t k = 1;
            for (;; ++k) {
                SpanPass pass = runPass(spanSeed + static_cast<std::uint64_t>(k), k);
                const std::int64_t x = pass.residualPauses;
                if (x < best) {
                    chosen = std::move(pass);
                    best = x;
                }
                if (x == 0 || k == maxRedraws) break;
                logger_.info(pausesText(label, best, allowed) + " (attempt " + std::to_string(k + 1) + ")");
            }
            if (best >= 1)
                logger_.warning("LuxTTS " + label + ": " + std::to_string(best) + " spurious pause(s) remain after " +
                                std::to_string(k) + " re-draws; keeping the cleanest pass");
            totalRedraws += k;
            totalResidual += best;
        }

        LuxTtsSynthesisResult& pass = chosen.result;
        if (spanCount == 1) {
            pass.redraws = static_cast<int>(totalRedraws);
            pass.residualPauses = static_cast<int>(totalResidual);
            return std::move(pass);
        }

        // Trim the pass to its speech (keeping a margin) and join it.
        const auto& runs = chosen.speech.runs;
        const std::int64_t window = chosen.speech.windowSize;
        const auto margin =
            static_cast<std::int64_t>(static_cast<double>(pass.sampleRate) * C::continuationCrossfadeSeconds);
        const auto count = static_cast<std::int64_t>(pass.samples.size());
        std::int64_t start = 0;
        if (i > 0 && !runs.empty()) start = std::max<std::int64_t>(0, runs.front().lower * window - margin);
        start = std::min(start, count);
        std::int64_t end = count;
        if (!runs.empty() && i + 1 < spanCount && !LC::endsWithPunctuation(span, punctuationIds, breakIds))
            end = std::min(end, runs.back().upper * window + margin);
        end = std::max(end, start);
        LC::appendCrossfaded(std::span<const float>(pass.samples)
                                 .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                             output, kCrossfadeSamples);
        if (i == 0) firstPromptFrames = pass.promptFrames;
        totalGenerated += pass.generatedFrames;

        if (i + 1 < spanCount) {
            std::vector<float> next;
            try {
                next = converter->resample(pass.samples, static_cast<double>(pass.sampleRate));
            } catch (...) {
                const auto error = std::current_exception();
                if (platform::isCancellation(error)) throw;
                throw LuxTtsError::inferenceFailed("continuation prompt resample",
                                                   platform::localizedDescription(error));
            }
            LC::fitToFrames(next, pass.generatedFrames);
            currentPrompt = std::move(next);
            currentPromptIds = span;
        }
    }

    LuxTtsSynthesisResult result;
    result.samples = std::move(output);
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = firstPromptFrames;
    result.generatedFrames = static_cast<int>(totalGenerated);
    result.featuresLength = static_cast<int>(firstPromptFrames + totalGenerated);
    result.redraws = static_cast<int>(totalRedraws);
    result.residualPauses = static_cast<int>(totalResidual);
    return result;
}

}  // namespace sonaric
