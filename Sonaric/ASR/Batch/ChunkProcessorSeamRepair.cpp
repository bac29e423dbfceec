// Seam-gap repair: speech between the tokens of two chunks decoded again on its own.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <type_traits>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"

namespace sonaric {

using namespace chunk_detail;

namespace {

// The sum of squares of each of `blocks` consecutive blocks of a frame, each summed in order from its
// first sample (the level's arithmetic).
void frameSumsOfSquares(const float* samples, std::int64_t blocks, float* sums) {
    std::fill(sums, sums + blocks, 0.0f);
    coreml::compute::rowSumsOfSquares(samples, blocks, kFrame, sums);
}

// The level of a frame with sum of squares `sum`, added to `levels`: a frame holding a NaN has no
// level (left in, it would break the order the percentile needs), nor has a silent one.
void addFrameLevel(std::vector<float>& levels, float sum) {
    if (sum != 0 && !std::isnan(sum)) levels.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
}

}  // namespace

void ChunkProcessor::KnownFrameSums::add(std::int64_t firstFrame, const std::vector<float>& sums) {
    if (firstFrame < 0 || sums.empty()) return;
    const auto end = static_cast<std::size_t>(firstFrame) + sums.size();
    if (sums_.size() < end) {
        sums_.resize(end);
        known_.resize(end);
    }
    std::copy(sums.begin(), sums.end(), sums_.begin() + firstFrame);
    std::fill(known_.begin() + firstFrame, known_.begin() + static_cast<std::ptrdiff_t>(end), true);
    // The percentile depends only on which levels there are, not on their order: the leading frames'
    // levels are taken now, each frame once.
    for (; static_cast<std::size_t>(leading_) < known_.size() && known_[static_cast<std::size_t>(leading_)]; ++leading_)
        addFrameLevel(levels_, sums_[static_cast<std::size_t>(leading_)]);
}

bool ChunkProcessor::KnownFrameSums::copy(std::int64_t first, std::int64_t count, float* into) const {
    const auto end = static_cast<std::size_t>(first + count);
    if (first < 0 || end > known_.size() ||
        !std::all_of(known_.begin() + first, known_.begin() + static_cast<std::ptrdiff_t>(end),
                     [](bool k) { return k; }))
        return false;
    std::copy(sums_.begin() + first, sums_.begin() + static_cast<std::ptrdiff_t>(end), into);
    return true;
}

std::pair<std::int64_t, std::vector<float>> ChunkProcessor::frameSumsWithin(const std::vector<float>& samples,
                                                                            std::int64_t from) {
    const std::int64_t first = (std::max<std::int64_t>(from, 0) + kFrame - 1) / kFrame;
    const std::int64_t end = (from + static_cast<std::int64_t>(samples.size())) / kFrame;
    const std::int64_t count = std::max<std::int64_t>(end - first, 0);
    std::vector<float> sums(static_cast<std::size_t>(count));
    if (count > 0) frameSumsOfSquares(samples.data() + (first * kFrame - from), count, sums.data());
    return {first, std::move(sums)};
}

float ChunkProcessor::seamGapSpeechThreshold() const {
    return seamGapSpeechThreshold(KnownFrameSums{});
}

float ChunkProcessor::seamGapSpeechThreshold(const KnownFrameSums& known) const {
    // Frames read and summed at once. The level is asked for between the last chunk and the result:
    // the buffer is made only when some frames were not summed by the chunks already, and small
    // enough for the allocator to serve it from memory it holds (a larger one comes as fresh pages,
    // each a fault to take on the way to the result).
    constexpr std::int64_t batch = 16;
    std::vector<float> levels;
    if (totalSamples > 0) levels.reserve(static_cast<std::size_t>(totalSamples / kFrame));
    // The leading frames' levels were taken as their sums came; the rest are taken here.
    std::int64_t start = 0;
    if (known.leadingFrames() * kFrame <= lengthBeyond(known.leadingFrames() * kFrame)) {
        levels.insert(levels.end(), known.leadingLevels().begin(), known.leadingLevels().end());
        start = known.leadingFrames() * kFrame;
    }
    std::vector<float> frames;
    float sums[batch];
    // Behind a recording still being converted; what has been read need not stay in memory.
    bool readSinceRelease = false;
    for (;;) {
        if (start % (kFrame * 1024) == 0) {
            platform::Task<>::checkCancellation();
            if (start > 0 && readSinceRelease) release(start - kFrame * 1024, start);
            readSinceRelease = false;
        }
        const std::int64_t blocks = std::min(batch, (lengthBeyond(start + batch * kFrame) - start) / kFrame);
        if (blocks <= 0) break;
        if (!known.copy(start / kFrame, blocks, sums)) {
            frames.resize(static_cast<std::size_t>(batch * kFrame));
            read(frames.data(), start, blocks * kFrame);
            frameSumsOfSquares(frames.data(), blocks, sums);
            readSinceRelease = true;
        }
        for (std::int64_t b = 0; b < blocks; ++b) addFrameLevel(levels, sums[b]);
        start += blocks * kFrame;
    }
    if (readSinceRelease && handBackAtEnd) release(start / (kFrame * 1024) * (kFrame * 1024), start);
    if (levels.empty()) return 0.008f;
    const std::size_t index =
        std::min(levels.size() - 1, static_cast<std::size_t>(static_cast<double>(levels.size()) * 0.75));
    // Only the value at the percentile is wanted, not the whole order (this runs after the last chunk).
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(index), levels.end());
    return std::min(std::max(levels[index] * 0.3f, 0.0005f), 0.008f);
}

double ChunkProcessor::speechSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::int64_t count = 0;
    std::vector<float> block(static_cast<std::size_t>(kFrame));
    for (std::int64_t start = std::max<std::int64_t>(from, 0); start + kFrame <= to; start += kFrame) {
        read(block.data(), start, kFrame);
        float sum = 0;
        for (const float v : block) sum += v * v;
        if (std::sqrt(sum / static_cast<float>(kFrame)) > threshold) ++count;
    }
    return static_cast<double>(count) * kFrameSeconds;
}

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(std::vector<ChunkToken> tokens, AsrManager& manager,
                                                       std::int64_t decoderLayerCount, double minGapSeconds,
                                                       const WordStartIds& wordStartTokenIds,
                                                       const TokenVocabulary& vocabulary,
                                                       std::optional<Language> language, std::int64_t maxWindowSamples,
                                                       std::optional<float> threshold) const {
    return repairSeamGaps(std::move(tokens), std::vector<AsrManager*>{&manager}, decoderLayerCount, minGapSeconds,
                          wordStartTokenIds, vocabulary, language, maxWindowSamples, threshold);
}

namespace {

// Runs job(j, worker) for every j in [0, count) on `workers`, each worker taking one job at a time,
// and returns the results in job order. One worker or one job runs on the calling thread.
template <typename Job>
auto runJobsOnWorkers(const std::vector<AsrManager*>& workers, std::size_t count, const Job& job) {
    using Result = std::invoke_result_t<const Job&, std::size_t, AsrManager&>;
    std::vector<Result> results(count);
    const std::size_t used = std::min(workers.size(), count);
    if (used <= 1) {
        for (std::size_t j = 0; j < count; ++j) results[j] = job(j, *workers.front());
        return results;
    }
    std::atomic<std::size_t> nextJob{0};
    platform::withTaskGroup<void>([&](platform::TaskGroup<void>& group) {
        for (std::size_t w = 0; w < used; ++w)
            group.addTask([&, w, worker = workers[w]] {
                const auto share = executorShare(w, used);
                for (std::size_t j = nextJob++; j < count; j = nextJob++) {
                    platform::Task<>::checkCancellation();
                    results[j] = job(j, *worker);
                }
            });
        group.waitForAll();
    });
    return results;
}

}  // namespace

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(
    std::vector<ChunkToken> tokens, const std::vector<AsrManager*>& workers, std::int64_t decoderLayerCount,
    double minGapSeconds, const WordStartIds& wordStartTokenIds, const TokenVocabulary& vocabulary,
    std::optional<Language> language, std::int64_t maxWindowSamples, std::optional<float> threshold) const {
    const float level = threshold ? *threshold : seamGapSpeechThreshold();
    const std::int64_t minGapFrames =
        std::max<std::int64_t>(static_cast<std::int64_t>(minGapSeconds / kFrameSeconds), 2);
    const std::int64_t windowSamples = std::max(floorToFrame(maxWindowSamples - ASRConstants::melHopSize), kFrame);
    const auto piece = [&](std::int64_t id) -> const std::string* {
        const auto found = vocabulary.find(id);
        return found == vocabulary.end() ? nullptr : &found->second;
    };
    // Punctuation-only pieces are stepped over; an unknown or empty piece stops the step.
    const auto steppable = [&](std::int64_t id) {
        const std::string* text = piece(id);
        return text != nullptr && !text->empty() && !containsWordCharacter(*text);
    };
    const auto sameWord = [&](std::int64_t a, std::int64_t b) {
        if (a == b) return true;
        const std::string* pa = piece(a);
        const std::string* pb = piece(b);
        return pa != nullptr && pb != nullptr &&
               platform::Unicode::lowercased(*pa) == platform::Unicode::lowercased(*pb);
    };
    const auto isWordStart = [&](const ChunkToken& t) { return wordStartTokenIds->contains(t.token); };

    // A pause to repair: where it lies, the anchors either side, and the windows tried over it in turn
    // (from the pause's start, then centred on it) until one recovers words.
    struct Gap {
        std::int64_t start = 0;
        std::int64_t nextTimestamp = 0;
        ChunkToken left;
        ChunkToken right;
        std::vector<std::int64_t> windowStarts;
        std::deque<ChunkToken> found;
        std::size_t tried = 0;
    };
    // The tokens of a window's decode that belong in the pause.
    const auto inGap = [&](const std::vector<ChunkToken>& decoded, const Gap& gap) {
        std::deque<ChunkToken> found;
        for (const ChunkToken& t : decoded)
            if (t.timestamp > gap.start && t.timestamp < gap.nextTimestamp - 1) found.push_back(t);
        if (wordStartTokenIds)
            while (!found.empty() && !isWordStart(found.front())) found.pop_front();
        while (!found.empty() && sameWord(found.front().token, gap.left.token) &&
               std::abs(found.front().timestamp - gap.left.timestamp) <= 6)
            found.pop_front();
        while (!found.empty() && sameWord(found.back().token, gap.right.token) &&
               std::abs(found.back().timestamp - gap.right.timestamp) <= 6)
            found.pop_back();
        if (wordStartTokenIds) {
            while (!found.empty()) {
                const ChunkToken& first = found.front();
                const std::string* text = piece(first.token);
                if (isWordStart(first) && (text == nullptr || text->empty() || containsWordCharacter(*text))) break;
                found.pop_front();
            }
        }
        return found;
    };
    const auto decodeAt = [&](std::int64_t windowStart, AsrManager& worker) {
        const std::int64_t windowEnd = std::min(windowStart + windowSamples, totalSamples);
        std::vector<float> samples = readWindow(windowStart, windowEnd);
        return decodeWindow(samples, decoderLayerCount, 0, windowStart, windowStart + windowSamples >= totalSamples,
                            worker, maxWindowSamples, language, std::nullopt, false);
    };

    std::set<std::int64_t> processed;
    std::int64_t attempts = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<Gap> gaps;
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            if (attempts > 31) break;
            platform::Task<>::checkCancellation();
            const ChunkToken& cur = tokens[i];
            const ChunkToken& next = tokens[i + 1];
            const std::int64_t gapStart = cur.timestamp + std::max<std::int64_t>(cur.duration, 1);
            if (next.timestamp - gapStart < minGapFrames || processed.contains(gapStart)) continue;
            const std::int64_t startSample = gapStart * kFrame;
            const std::int64_t endSample = std::min(next.timestamp * kFrame, totalSamples);
            if (startSample >= endSample || speechSeconds(startSample, endSample, level) < 0.5) continue;

            processed.insert(gapStart);
            std::size_t leftAnchor = i;
            while (leftAnchor > 0 && steppable(tokens[leftAnchor].token)) --leftAnchor;
            std::size_t rightAnchor = i + 1;
            while (rightAnchor + 1 < tokens.size() && steppable(tokens[rightAnchor].token)) ++rightAnchor;
            Gap gap{gapStart, next.timestamp, tokens[leftAnchor], tokens[rightAnchor], {}, {}, 0};
            const std::int64_t mid = (startSample + endSample) / 2;
            for (const std::int64_t x : {startSample, mid - windowSamples / 2}) {
                const std::int64_t windowStart =
                    floorToFrame(std::max<std::int64_t>(std::min(x, totalSamples - windowSamples), 0));
                if (std::min(windowStart + windowSamples, totalSamples) > windowStart)
                    gap.windowStarts.push_back(windowStart);
            }
            gaps.push_back(std::move(gap));
            ++attempts;
        }
        // Round by round, every pause still without words tries its next window; the pauses'
        // windows are independent decodes, so they share the workers.
        for (std::size_t round = 0; round < 2; ++round) {
            std::vector<Gap*> trying;
            for (Gap& gap : gaps)
                if (gap.found.empty() && round < gap.windowStarts.size()) trying.push_back(&gap);
            if (trying.empty()) break;
            const auto decoded = runJobsOnWorkers(workers, trying.size(), [&](std::size_t j, AsrManager& worker) {
                return decodeAt(trying[j]->windowStarts[round], worker);
            });
            for (std::size_t j = 0; j < trying.size(); ++j) trying[j]->found = inGap(decoded[j], *trying[j]);
        }
        std::vector<ChunkToken> pending;
        for (const Gap& gap : gaps) {
            if (gap.found.empty()) continue;
            char span[64];
            std::snprintf(span, sizeof span, "%.2fs\u2013%.2fs", static_cast<double>(gap.start) * kFrameSeconds,
                          static_cast<double>(gap.nextTimestamp) * kFrameSeconds);
            logger.info("Seam-gap repair: recovered " + std::to_string(gap.found.size()) + " tokens in " + span +
                        " gap");
            pending.insert(pending.end(), gap.found.begin(), gap.found.end());
        }
        if (pending.empty()) return tokens;
        tokens.insert(tokens.end(), pending.begin(), pending.end());
        sortChunkTokensInPlace(tokens);
    }
    return tokens;
}

}  // namespace sonaric
