#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "Platform/Concurrency/CancellationHandler.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace sonaric {

using namespace chunk_detail;

ChunkProcessor ChunkProcessor::make(const AudioSampleSource& source) {
    ChunkProcessor processor;
    processor.sampleSource = &source;
    const AudioSampleSource::Availability now = source.awaitSamples(0);
    processor.totalSamples = now.complete ? now.readable : -1;
    return processor;
}

std::int64_t ChunkProcessor::lengthBeyond(std::int64_t horizon) const {
    if (sampleSource == nullptr) return totalSamples;
    return sampleSource->awaitSamples(horizon).readable;
}

ChunkProcessor ChunkProcessor::completed() const {
    ChunkProcessor whole = *this;
    if (sampleSource != nullptr) whole.totalSamples = sampleSource->sampleCount();
    return whole;
}

ChunkProcessor ChunkProcessor::forMerging() {
    return ChunkProcessor{};
}

void ChunkProcessor::read(float* destination, std::int64_t offset, std::int64_t count) const {
    if (count <= 0) return;
    // Zeros where the source has nothing to copy: what it can read now it copies in full (and that
    // only grows), so the rest of the destination need not be cleared first.
    std::int64_t copied = 0;
    if (sampleSource != nullptr) {
        const std::int64_t readable = sampleSource->awaitSamples(0).readable;
        copied = std::clamp<std::int64_t>(readable - std::max<std::int64_t>(offset, 0), 0, count);
    }
    std::fill(destination + copied, destination + count, 0.0f);
    if (sampleSource != nullptr) sampleSource->copySamples(destination, offset, count);
}

void ChunkProcessor::release(std::int64_t from, std::int64_t to) const {
    if (sampleSource != nullptr) sampleSource->releaseResident(from, to);
}

std::vector<float> ChunkProcessor::readWindow(std::int64_t from, std::int64_t to) const {
    std::vector<float> samples;
    readWindowInto(samples, from, to);
    // The window has its copy: the source's pages of it need not stay in memory (a later read brings
    // them back), so that memory stays flat however long the recording.
    release(from, to);
    return samples;
}

void ChunkProcessor::readWindowInto(std::vector<float>& samples, std::int64_t from, std::int64_t to) const {
    const std::int64_t count = std::max<std::int64_t>(to - from, 0);
    const std::size_t had = samples.capacity();
    samples.reserve(static_cast<std::size_t>(std::max(count, kWindow)));
    // A new buffer (a worker's first window) is a megabyte of fresh pages: mapped in one call, not
    // met one fault per page while it is cleared and filled, each fault costing more than the page's
    // writes.
    if (samples.capacity() != had) coreml::compute::faultInBeside(samples.data(), samples.capacity() * sizeof(float));
    samples.resize(static_cast<std::size_t>(count));
    read(samples.data(), from, count);
}

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language) const {
    const std::int64_t size = std::max<std::int64_t>(manager.config().parallelChunkConcurrency, 1);
    std::optional<WorkerPool> pool = makeWorkerPool(manager, size);
    if (!pool || pool->workers.empty()) pool = WorkerPool{{&manager}, {}};
    const std::int64_t layers = manager.decoderLayerCount();
    const bool melContext = manager.usesMelChunkContext();
    const auto models = manager.asrModels();
    const std::optional<AsrModelVersion> version = models ? std::optional(models->version()) : std::nullopt;

    if (manager.config().dualDecodeArbitration && !melContext && inV3Family(version))
        return completed().processWithDualDecodeArbitration(manager, pool->workers, layers, kWindow, startTime,
                                                            progressHandler, language);

    WindowRun run;
    run.geometry = chunkGeometry(melContext, version);
    const bool planned = (models && !melContext && inV3Family(version)) || run.geometry.warmupPrefixSamples >= 1;
    StartPlanner planner(*this, run.geometry.chunkSamples, run.geometry.strideSamples, planned,
                         run.geometry.warmupPrefixSamples >= 1);
    run.trimTail = inV3Family(version) || (version && *version == AsrModelVersion::tdtJa);
    // The seam-gap repair's speech level sums the squares of every frame of the recording: each chunk
    // sums the frames it has read anyway, and only those no chunk read are read again at the end (a
    // pass of its own over the whole recording doubled the reads, and the pages brought back).
    run.frameSums = manager.config().seamGapRepair;
    KnownFrameSums frameSums;
    // The merges' vocabulary tables, unless the manager kept them from an earlier transcription, are
    // worked out while the chunks decode.
    std::shared_ptr<const MergeTables> madeTables = manager.chunkMergeTables();
    platform::TaskGroup<std::shared_ptr<const MergeTables>> tables;
    if (!madeTables) tables.addTask([&manager] { return mergeTables(manager); });
    const auto mergeTablesMade = [&]() -> const MergeTables& {
        if (!madeTables) {
            auto made = tables.next();
            madeTables = made ? std::move(*made) : mergeTables(manager);
        }
        return *madeTables;
    };
    // The chunks are merged in order while the later ones still decode, so that only the last
    // merges are left once the workers are done.
    ChunkFold fold;
    schedule(pool->workers, layers, planner, run, progressHandler, language, [&](DecodedChunk decoded) {
        frameSums.add(decoded.firstFrame, decoded.frameSums);
        if (fold.chunks == 0) {
            fold.merged = std::move(decoded.tokens);
        } else {
            const MergeTables& made = mergeTablesMade();
            fold.merged = mergeChunkTokens(fold.merged, decoded.tokens, made.wordStarts, made.pieceGroups);
            // A merge changes the list only near its end, within the overlap of the chunks; the
            // words before that are worked out now rather than after the last chunk.
            const auto margin = static_cast<std::int64_t>(std::ceil(4 * overlapSeconds / kFrameSeconds));
            std::size_t settled = fold.merged.size();
            if (settled > 0) {
                const std::int64_t last = fold.merged.back().timestamp;
                const std::int64_t from =
                    last < std::numeric_limits<std::int64_t>::min() + margin ? last : last - margin;
                while (settled > 0 && fold.merged[settled - 1].timestamp >= from) --settled;
            }
            fold.notedTo = fold.words.note(fold.merged, std::min(fold.notedTo, settled), settled, *made.vocabulary);
        }
        ++fold.chunks;
    });
    const ChunkProcessor whole = completed();
    // The chunks have given the levels of nearly every frame by now: what is left of the speech
    // level is worked out when the repair asks for it, on this thread (a task of its own would cost
    // more to start and to wait for than the work).
    return whole.assemble(
        manager, pool->workers, layers, std::move(fold), startTime, language,
        [&] { return whole.seamGapSpeechThreshold(frameSums); }, mergeTablesMade);
}

namespace {

// The hand-off between the planner and the chunk workers: the planner queues windows (a few ahead of
// the workers, so that progress stays near the decoding), each worker takes the next one as soon as
// it is free and files its tokens under the chunk's index. No worker waits for the planner to notice
// that it is free, and the planner waits only for the conversion or a full queue; once every window
// is queued it takes the chunks' tokens back in order. Waits end when the waiting task is cancelled.
//
// Workers and the planner wait on conditions of their own and each change wakes only who can act on
// it: a queued window one idle worker, a taken window the planner (room), a filed chunk the planner
// only when it is the one it waits for. A wake-up that finds nothing to do is two context switches,
// and with one condition for everyone every window woke every idle worker and the planner twice.
class WindowQueue {
public:
    using Entry = std::pair<std::int64_t, ChunkProcessor::ChunkWindow>;

    explicit WindowQueue(std::size_t ahead) : ahead_(ahead) {}

    // Queues chunk `index` once there is room; false once stopped.
    bool put(std::int64_t index, const ChunkProcessor::ChunkWindow& window) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return stopped_ || queued_.size() < ahead_ || platform::Task<>::isCancelled(); });
            if (stopped_) return false;
            platform::Task<>::checkCancellation();
            chunks_.resize(std::max(chunks_.size(), static_cast<std::size_t>(index) + 1));
            queued_.emplace_back(index, window);
        }
        work_.notify_one();
        return true;
    }
    // The next window; none once the queue is closed and empty, or stopped.
    std::optional<Entry> take() {
        std::optional<Entry> next;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock,
                       [&] { return stopped_ || closed_ || !queued_.empty() || platform::Task<>::isCancelled(); });
            if (stopped_ || queued_.empty()) return std::nullopt;
            next = queued_.front();
            queued_.pop_front();
        }
        room_.notify_one();
        return next;
    }
    void file(std::int64_t index, ChunkProcessor::DecodedChunk decoded) {
        bool awaited = false;
        {
            const std::lock_guard lock(mutex_);
            chunks_[static_cast<std::size_t>(index)] = std::move(decoded);
            awaited = index == awaited_;
        }
        if (awaited) filed_.notify_one();
    }
    // The tokens of chunk `index` (queued before) once a worker has filed them, handed over; none once
    // stopped or cancelled.
    std::optional<ChunkProcessor::DecodedChunk> takeFiled(std::int64_t index) {
        const auto at = static_cast<std::size_t>(index);
        std::unique_lock lock(mutex_);
        awaited_ = index;
        filed_.wait(
            lock, [&] { return stopped_ || (at < chunks_.size() && chunks_[at]) || platform::Task<>::isCancelled(); });
        awaited_ = -1;
        if (stopped_ || at >= chunks_.size() || !chunks_[at]) return std::nullopt;
        std::optional<ChunkProcessor::DecodedChunk> decoded = std::move(chunks_[at]);
        chunks_[at].reset();
        return decoded;
    }
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        work_.notify_all();
    }
    // Ends the hand-off; the first failure given is the run's.
    void stop(std::exception_ptr failure) {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
            if (failure && !failure_) failure_ = std::move(failure);
        }
        wakeAll();
    }
    void wake() {
        { const std::lock_guard lock(mutex_); }
        wakeAll();
    }
    std::exception_ptr failure() const {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    void wakeAll() {
        work_.notify_all();
        room_.notify_all();
        filed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable work_;   // workers: a window queued, or the end
    std::condition_variable room_;   // the planner: room in the queue
    std::condition_variable filed_;  // the planner: the chunk it waits for filed
    std::deque<Entry> queued_;
    std::vector<std::optional<ChunkProcessor::DecodedChunk>> chunks_;
    std::size_t ahead_;
    std::int64_t awaited_ = -1;
    bool closed_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// About a minute of audio.
constexpr std::int64_t kReleaseBatch = std::int64_t{1} << 20;

// Hands the stretches the chunks have copied back to the source in long runs from the start of the
// recording: every hand-back of a file-backed source's pages interrupts every core the process runs
// on, so one per chunk costs more the more workers there are. What is held is at most `batch`
// samples beyond the chunks in flight (memory stays flat however long the recording); the
// overlap of neighbouring chunks is read once from memory rather than brought back for the second.
class ReleaseFrontier {
public:
    ReleaseFrontier(const AudioSampleSource* source, std::int64_t batch) : source_(source), batch_(batch) {}

    // The stretch [from, to) was copied.
    void passed(std::int64_t from, std::int64_t to) {
        std::int64_t releaseFrom = 0;
        std::int64_t releaseTo = 0;
        {
            const std::lock_guard lock(mutex_);
            from = std::max(from, covered_);
            if (to <= from) return;
            furthest_ = std::max(furthest_, to);
            const auto [at, inserted] = pending_.try_emplace(from, to);
            if (!inserted) at->second = std::max(at->second, to);
            while (!pending_.empty() && pending_.begin()->first <= covered_) {
                covered_ = std::max(covered_, pending_.begin()->second);
                pending_.erase(pending_.begin());
            }
            if (covered_ - released_ < batch_) return;
            releaseFrom = released_;
            releaseTo = released_ = covered_;
        }
        if (source_ != nullptr) source_->releaseResident(releaseFrom, releaseTo);
    }
    // Hands back everything up to the farthest stretch copied (holes left by chunks that never
    // decoded included).
    void flush() {
        std::int64_t releaseFrom = 0;
        std::int64_t releaseTo = 0;
        {
            const std::lock_guard lock(mutex_);
            releaseFrom = released_;
            releaseTo = released_ = covered_ = std::max(covered_, furthest_);
            pending_.clear();
        }
        if (source_ != nullptr && releaseTo > releaseFrom) source_->releaseResident(releaseFrom, releaseTo);
    }

private:
    const AudioSampleSource* source_;
    const std::int64_t batch_;
    std::mutex mutex_;
    std::map<std::int64_t, std::int64_t> pending_;  // copied stretches beyond `covered_`, by start
    std::int64_t released_ = 0;
    std::int64_t covered_ = 0;  // [0, covered_) copied throughout
    std::int64_t furthest_ = 0;
};

}  // namespace

void ChunkProcessor::schedule(const std::vector<AsrManager*>& workers, std::int64_t layers, StartPlanner& planner,
                              WindowRun run, const ProgressHandler& progressHandler, std::optional<Language> language,
                              const std::function<void(DecodedChunk)>& takeInOrder) const {
    std::optional<ChunkStartDecision> first = planner.next();
    if (!first || first->start >= lengthBeyond(first->start + 1)) return;
    // The window rule over the length known so far: a window that ends well before the length known
    // is decided without the recording's end (not the last chunk, no tail to trim); the rest waits
    // for the end and measures where speech ends once.
    ChunkProcessor view = *this;
    std::optional<std::int64_t> speechEnd;
    const auto windowAt = [&](std::int64_t index, const ChunkStartDecision& decision) {
        view.totalSamples = lengthBeyond(decision.start + run.geometry.chunkSamples + 1);
        const bool ended = view.totalSamples <= decision.start + run.geometry.chunkSamples;
        if (ended && !speechEnd) speechEnd = run.trimTail ? view.speechEndSample() : view.totalSamples;
        run.speechEnd = speechEnd.value_or(view.totalSamples);
        return view.chunkWindow(index, decision, run);
    };
    const auto progressOf = [&](const ChunkWindow& window) {
        const AudioSampleSource::Availability now = sampleSource != nullptr
                                                        ? sampleSource->awaitSamples(0)
                                                        : AudioSampleSource::Availability{totalSamples, true};
        const std::int64_t length = now.complete ? now.readable : sampleSource->expectedSampleCount();
        double fraction = static_cast<double>(window.end) / static_cast<double>(length);
        if (std::isnan(fraction) || fraction < 0) fraction = 0;
        return std::min(fraction, 1.0);
    };
    WindowQueue queue(workers.size());
    ReleaseFrontier frontier(sampleSource, kReleaseBatch);
    platform::TaskGroup<void> group;
    // A worker starts with the window that needs it, so that the first chunk starts decoding before
    // the other workers are woken (and a short recording wakes no more than it has chunks).
    std::size_t started = 0;
    const auto startWorker = [&](std::size_t k) {
        group.addTask([&, k, worker = workers[k]] {
            const platform::CancellationHandler onCancel([&queue] { queue.wake(); });
            const auto share = executorShare(k, workers.size());
            // One window's buffer per worker for the whole run, borrowed from the lead manager, which
            // keeps it for its next transcription: a fresh one per chunk, or per run, is fresh pages
            // to fault in, and given back, on every chunk (or run) of every worker.
            WindowBufferPool::Lease buffer = workers.front()->windowBuffers().take();
            std::vector<float>& samples = *buffer;
            try {
                while (const auto next = queue.take()) {
                    platform::Task<>::checkCancellation();
                    // A chunk reads its own samples on its worker, so that the copies run side by side.
                    const ChunkWindow& w = next->second;
                    readWindowInto(samples, w.readStart, w.readEnd);
                    frontier.passed(w.readStart, w.readEnd);
                    DecodedChunk decoded;
                    if (run.frameSums)
                        std::tie(decoded.firstFrame, decoded.frameSums) = frameSumsWithin(samples, w.readStart);
                    decoded.tokens = decodeWindow(samples, layers, w.leftContextSamples, w.chunkStartSample,
                                                  w.isLastChunk, *worker, kWindow, language, w.prefixEndFrame, true);
                    queue.file(next->first, std::move(decoded));
                }
            } catch (...) {
                queue.stop(std::current_exception());
                throw;
            }
        });
    };
    try {
        const platform::CancellationHandler onCancel([&queue] { queue.wake(); });
        ChunkStartDecision decision = *first;
        bool planEnded = false;
        std::int64_t queued = 0;
        for (std::int64_t i = 0;; ++i) {
            platform::Task<>::checkCancellation();
            const auto window = windowAt(i, decision);
            if (!window || !queue.put(i, *window)) break;
            queued = i + 1;
            if (started < workers.size()) startWorker(started++);
            if (progressHandler && !window->isLastChunk) progressHandler(progressOf(*window));
            if (window->isLastChunk) break;
            std::optional<ChunkStartDecision> next = planEnded ? std::nullopt : planner.next();
            planEnded = !next;
            decision = next ? *next : ChunkStartDecision{decision.start + run.geometry.strideSamples, false};
            if (decision.start >= lengthBeyond(decision.start + 1)) break;
        }
        queue.close();
        for (std::int64_t i = 0; i < queued; ++i) {
            auto decoded = queue.takeFiled(i);
            // Stopped by a failed chunk (the wait below throws its failure) or cancelled.
            platform::Task<>::checkCancellation();
            if (!decoded) break;
            takeInOrder(std::move(*decoded));
        }
        group.waitForAll();
        if (handBackAtEnd) frontier.flush();
    } catch (...) {
        // This thread's own failure (the source refusing its audio while the chunks are planned, say)
        // is the run's unless a chunk failed first: the workers' cancellation that follows must not
        // take its place.
        queue.stop(std::current_exception());
        group.cancelAll();
        try {
            group.waitForAll();
        } catch (...) {
        }
        if (handBackAtEnd) frontier.flush();
        if (const auto failure = queue.failure()) std::rethrow_exception(failure);
        throw;
    }
}

ASRResult ChunkProcessor::assemble(AsrManager& manager, const std::vector<AsrManager*>& workers, std::int64_t layers,
                                   ChunkFold fold, Clock::time_point startTime, std::optional<Language> language,
                                   const std::function<float()>& speechLevel,
                                   const std::function<const MergeTables&()>& tables) const {
    std::vector<ChunkToken> merged;
    if (fold.chunks == 1) {
        merged = enforceMonotonicTimestamps(std::move(fold.merged));
    } else if (fold.chunks > 1) {
        const MergeTables& made = tables();
        const TokenVocabulary& vocabulary = *made.vocabulary;
        const WordStartIds& wordStarts = made.wordStarts;
        merged = mergeChunkWords(enforceMonotonicTimestamps(std::move(fold.merged)), vocabulary, &fold.words);
        if (merged.size() > 1 && manager.config().seamGapRepair) {
            merged = repairSeamGaps(std::move(merged), workers, layers, manager.config().seamGapRepairMinGapSeconds,
                                    wordStarts, vocabulary, language, kWindow, speechLevel());
        }
    }
    return finish(manager, merged, startTime);
}

std::shared_ptr<const ChunkProcessor::MergeTables> ChunkProcessor::mergeTables(AsrManager& manager) {
    if (auto kept = manager.chunkMergeTables()) return kept;
    auto made = std::make_shared<MergeTables>();
    made->vocabulary = manager.sharedVocabulary();
    made->wordStarts = wordStartTokenIds(*made->vocabulary);
    made->pieceGroups = caseInsensitivePieceGroups(*made->vocabulary);
    manager.keepChunkMergeTables(made);
    return made;
}

ASRResult ChunkProcessor::finish(AsrManager& manager, const std::vector<ChunkToken>& merged,
                                 Clock::time_point startTime) const {
    std::vector<std::int64_t> ids, frames, durations;
    std::vector<float> confidences;
    ids.reserve(merged.size());
    frames.reserve(merged.size());
    durations.reserve(merged.size());
    confidences.reserve(merged.size());
    for (const ChunkToken& t : merged) {
        ids.push_back(t.token);
        frames.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    ASRResult result;
    result.processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, frames, confidences, durations);
    const bool empty = platform::trimming(result.text, platform::CharacterSet::whitespacesAndNewlines()).empty();
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()), empty, confidences);
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
    return result;
}

}  // namespace sonaric
