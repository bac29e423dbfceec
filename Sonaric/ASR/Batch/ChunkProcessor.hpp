#pragma once
// Recognition of recordings longer than one model window: the recording is read from a sample
// source piece by piece (following it while it is still being filled), cut into overlapping chunks
// of just under 240,000 samples, each chunk is decoded with a fresh decoder state (in parallel on a
// pool of managers sharing one model set, which take the planner's windows from a queue), and the
// chunks' tokens are merged into one ASRResult.
//
//   ChunkProcessor processor = ChunkProcessor::make(source);
//   ASRResult result = processor.process(manager, start, manager.progressHandler(), language);
//
// Streaming recognisers build one only for its merges (mergeChunkTokens, mergeChunkWords), which
// are pure functions of their arguments and `overlapSeconds`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "Sonaric/ASR/Batch/TokenLanguageFilter.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Language.hpp"

namespace sonaric {

class AsrManager;
class AudioSampleSource;
struct ChunkMergeTables;

// One decoded token of a chunk: vocabulary id, global encoder frame, confidence, duration in frames.
struct ChunkToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;
    friend bool operator==(const ChunkToken&, const ChunkToken&) = default;
};

struct ChunkProcessor {
    using Clock = std::chrono::steady_clock;
    using ProgressHandler = std::function<void(double)>;
    using WordStartIds = std::optional<std::set<std::int64_t>>;
    using PieceGroups = std::optional<std::map<std::int64_t, std::int64_t>>;

    struct ChunkStartDecision {
        std::int64_t start = 0;
        bool useWarmupPrefix = false;
        friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
    };
    struct Geometry {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t contextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
    };
    // Where one chunk is read from and how it is decoded.
    struct ChunkWindow {
        std::int64_t readStart = 0;
        std::int64_t readEnd = 0;
        std::int64_t leftContextSamples = 0;
        std::int64_t chunkStartSample = 0;
        std::optional<std::int64_t> prefixEndFrame;
        bool isLastChunk = false;
        std::int64_t end = 0;  // the progress position
        friend bool operator==(const ChunkWindow&, const ChunkWindow&) = default;
    };
    // The run values of the window rule.
    struct WindowRun {
        Geometry geometry;
        bool trimTail = false;
        std::int64_t speechEnd = 0;
        // Whether each chunk also works out the sums of squares of the frames it reads (for the
        // seam-gap repair's speech level).
        bool frameSums = false;
    };
    struct IndexedToken {
        std::int64_t index = 0;
        ChunkToken token;
        double start = 0;
        double end = 0;
    };

    const AudioSampleSource* sampleSource = nullptr;  // not owned; outlives every call
    std::int64_t totalSamples = 0;
    AppLogger logger{AppLogger::defaultSubsystem(), "ChunkProcessor"};
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;
    std::int64_t noMelWarmupPrefixFrames = 0;
    // Whether a run hands the pages of the stretches it copied back to the source at its end (the
    // chunks' last stretches, the speech level's last frames) as well as along the way. Dropping
    // mapped pages interrupts the cores the process runs on and waits for them, which on a busy
    // machine takes milliseconds: a source that goes right after the run, its pages with it, need
    // not make the caller wait for that.
    bool handBackAtEnd = true;

    // The builders' settings over `source`. A source still being filled may be given: the recording
    // is then read as far as each step needs while the rest is converted (`totalSamples` is set
    // only on the processor `completed()` returns).
    static ChunkProcessor make(const AudioSampleSource& source);
    // A processor without a recording, for the merges only.
    static ChunkProcessor forMerging();

    // Recognises the whole recording on `manager` (and the worker pool made from it). Cancellation
    // of the calling task, a read error or a chunk's error cancels and awaits the chunks in flight
    // and then fails the call with that error.
    ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progressHandler,
                      std::optional<Language> language) const;

    // The recording's length as far as positions before `horizon` are concerned: the true length
    // when it is below `horizon`, else a length between `horizon` and the true one, which answers
    // every question about such positions (is it the end, how far can a read go) the same way.
    // Waits for a source still being filled to reach `horizon` or its end.
    std::int64_t lengthBeyond(std::int64_t horizon) const;
    // This processor with the whole recording's length (waits for a source still being filled).
    ChunkProcessor completed() const;

    // ----- Geometry and planning -----
    Geometry chunkGeometry(bool melContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t chunkStride(std::int64_t chunkSamples) const;
    // The end of the last block of 1,280 samples (aligned to the end) that is not silent.
    std::int64_t speechEndSample() const;
    std::vector<ChunkStartDecision> uniformChunkStarts(std::int64_t strideSamples) const;
    // Starts that prefer quiet cut points near the stride grid.
    std::vector<ChunkStartDecision> planChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                    bool allowWarmupPrefix) const;
    // The starts of planChunkStarts (energy-guided) or uniformChunkStarts one at a time, each read
    // only as far into the recording as it needs, so that chunks start decoding while the rest of the
    // recording is still converted.
    class StartPlanner;
    // Whether sound (or the end of the recording) follows within 200 ms of `position`.
    bool soundFollows(std::int64_t position) const;
    float meanEnergy(std::int64_t centre, std::int64_t halfWidth) const;
    // The mean square of the stretch [max(c - halfWidth, 0), min(c + halfWidth, length)) of a recording
    // of `length` samples for each centre c (ascending), each summed in order from the stretch's first
    // sample (0 for an empty stretch), as one read of the stretch sums it. `samples` holds the recording
    // from sample `origin` on, covering every stretch.
    static std::vector<double> centredMeanSquares(std::span<const float> samples, std::int64_t origin,
                                                  std::int64_t length, std::span<const std::int64_t> centres,
                                                  std::int64_t halfWidth);
    // Chunk `index` starting at `decision`; none when nothing is left to read.
    std::optional<ChunkWindow> chunkWindow(std::int64_t index, const ChunkStartDecision& decision,
                                           const WindowRun& run) const;

    // ----- Decoding -----
    // A decoded chunk: its tokens, and (when the run asks for them) the sums of squares of the whole
    // frames it read, from frame `firstFrame` on.
    struct DecodedChunk {
        std::vector<ChunkToken> tokens;
        std::int64_t firstFrame = 0;
        std::vector<float> frameSums;
    };
    static std::vector<ChunkToken> zipChunkTokens(const std::vector<std::int64_t>& ids,
                                                  const std::vector<std::int64_t>& frames,
                                                  const std::vector<float>& confidences,
                                                  const std::vector<std::int64_t>& durations);
    // Decodes one chunk buffer (context or warm-up prefix first) with a fresh decoder state.
    static std::vector<ChunkToken> decodeChunk(std::vector<float> samples, std::int64_t decoderLayerCount,
                                               std::int64_t leftContextSamples, std::int64_t chunkStartSample,
                                               bool isLastChunk, AsrManager& manager, std::int64_t maxWindowSamples,
                                               std::optional<Language> language,
                                               std::optional<std::int64_t> prefixEndFrame);

    // The sequential road's chunk decode: reads the chunk at `start` itself (warm-up prefix `w`, 0 to
    // `start`; the tail pulled back to a whole chunk that ends at the end of speech) and decodes it.
    std::vector<ChunkToken> readAndDecodeChunk(std::int64_t start, std::int64_t chunkSamples,
                                               std::int64_t warmupPrefixSamples, std::int64_t speechEndSample,
                                               AsrManager& manager, std::int64_t decoderLayerCount,
                                               std::int64_t maxWindowSamples, std::optional<Language> language) const;

    // What the probe of the sequential road measured, and the plan it chooses ('A', 'B' or 'C').
    struct ProbeMeasures {
        std::int64_t nA = 0, nB = 0, nC = 0;
        float confA = 0, confB = 0, confC = 0;
        float ratioBA = 1, ratioCA = 1, agreeC = 1;
    };
    // The plans: A energy-guided, B energy-guided with warm-up prefixes, C uniform. Unscoped, with the
    // plans' letters as values, so that a plan compares and prints as its letter.
    enum ProbePlan : char { energyGuided = 'A', withWarmupPrefixes = 'B', uniform = 'C' };
    static ProbePlan arbitrate(const ProbeMeasures& measures);
    // "[dual-decode probe] A=(n=..., conf=...) ... -> X"
    static std::string probeLine(const ProbeMeasures& measures, char decision);
    // Decodes the chunks one after another, choosing the chunk plan (energy-guided, energy-guided
    // with warm-up prefixes, or uniform) on up to three probe chunks after the first.
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               std::int64_t decoderLayerCount, std::int64_t maxWindowSamples,
                                               Clock::time_point startTime, const ProgressHandler& progressHandler,
                                               std::optional<Language> language) const;

    // The managers that decode chunks: `workers[0]` is the calling manager, the others share its
    // model set (nothing is loaded again) and are owned by the pool.
    struct WorkerPool {
        std::vector<AsrManager*> workers;
        std::vector<std::unique_ptr<AsrManager>> owned;
    };
    // None when `size` is below 1 or, for more than one worker, the manager has no models.
    std::optional<WorkerPool> makeWorkerPool(AsrManager& manager, std::int64_t size) const;

    // ----- Seam-gap repair -----
    // The speech level of the recording: 0.3 x the 75th percentile of non-silent block RMS, within
    // [0.0005, 0.008]; 0.008 for a silent recording.
    float seamGapSpeechThreshold() const;
    // The sums of squares of whole frames (counted from the recording's start) already worked out,
    // by frame, so that the level need not read them again. The levels of the frames known from
    // the first on are taken as they come (the chunks arrive while later ones decode), so that only
    // the rest is left for the end.
    class KnownFrameSums {
    public:
        // The sums of `sums.size()` frames from `firstFrame` on.
        void add(std::int64_t firstFrame, const std::vector<float>& sums);
        // Whether frames [first, first + count) are all known; they are then copied to `into`.
        bool copy(std::int64_t first, std::int64_t count, float* into) const;
        // Frames [0, leadingFrames()) are all known; `leadingLevels()` holds their levels, in the
        // level's terms (no entry for a silent frame or one holding a NaN).
        std::int64_t leadingFrames() const noexcept { return leading_; }
        const std::vector<float>& leadingLevels() const noexcept { return levels_; }

    private:
        std::vector<float> sums_;
        std::vector<bool> known_;
        std::int64_t leading_ = 0;
        std::vector<float> levels_;
    };
    // The same level with the frames in `known` taken from there (the same arithmetic either way).
    float seamGapSpeechThreshold(const KnownFrameSums& known) const;
    // The sums of squares of the whole frames within the window [from, from + samples.size()).
    static std::pair<std::int64_t, std::vector<float>> frameSumsWithin(const std::vector<float>& samples,
                                                                       std::int64_t from);
    // Seconds of 80 ms blocks in [from, to) louder than `threshold`.
    double speechSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Decodes an extra window over each long pause of `tokens` that still carries speech and inserts
    // the words found there (at most 32 gaps over at most 3 passes).
    std::vector<ChunkToken> repairSeamGaps(std::vector<ChunkToken> tokens, AsrManager& manager,
                                           std::int64_t decoderLayerCount, double minGapSeconds,
                                           const WordStartIds& wordStartTokenIds, const TokenVocabulary& vocabulary,
                                           std::optional<Language> language, std::int64_t maxWindowSamples,
                                           std::optional<float> threshold = std::nullopt) const;
    // The same with the gaps of each pass decoded side by side on `workers` (each decodes one window
    // at a time); the result is the one of the calling manager alone.
    std::vector<ChunkToken> repairSeamGaps(std::vector<ChunkToken> tokens, const std::vector<AsrManager*>& workers,
                                           std::int64_t decoderLayerCount, double minGapSeconds,
                                           const WordStartIds& wordStartTokenIds, const TokenVocabulary& vocabulary,
                                           std::optional<Language> language, std::int64_t maxWindowSamples,
                                           std::optional<float> threshold = std::nullopt) const;

    // ----- Merging -----
    static bool containsWordCharacter(std::string_view text);
    static WordStartIds wordStartTokenIds(const TokenVocabulary& vocabulary);
    static PieceGroups caseInsensitivePieceGroups(const TokenVocabulary& vocabulary);
    std::vector<ChunkToken> mergeChunkTokens(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                             const WordStartIds& wordStartTokenIds,
                                             const PieceGroups& pieceGroups) const;
    // A word's text trimmed of punctuation and white space (its core) and that core lowercased,
    // worked out once per text: the long road notes the words of the chunks merged so far while
    // later chunks decode, so that the clean-up after the last chunk finds most of them done.
    class WordForms {
    public:
        struct Forms {
            std::string core;
            std::string lower;
        };
        // The forms of `text`, worked out now unless they were before.
        const Forms& of(const std::string& text);
        // Notes the forms of the whole words of `tokens` from the word that starts at `from` (or
        // the first word start after it) up to the last word start before `to`; returns where
        // the next note starts.
        std::size_t note(const std::vector<ChunkToken>& tokens, std::size_t from, std::size_t to,
                         const TokenVocabulary& vocabulary);

    private:
        std::unordered_map<std::string, Forms> forms_;
    };
    // `forms`, when given, keeps the words' forms (the result is the same either way).
    std::vector<ChunkToken> mergeChunkWords(const std::vector<ChunkToken>& tokens, const TokenVocabulary& vocabulary,
                                            WordForms* forms = nullptr) const;
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);

private:
    // Pads `samples` in place to the model window (a worker's buffer keeps its memory for the next).
    static std::vector<ChunkToken> decodeWindow(std::vector<float>& samples, std::int64_t decoderLayerCount,
                                                std::int64_t leftContextSamples, std::int64_t frameOriginSample,
                                                bool isLastChunk, AsrManager& manager, std::int64_t maxWindowSamples,
                                                std::optional<Language> language,
                                                std::optional<std::int64_t> prefixEndFrame, bool misalignedIsError);
    void read(float* destination, std::int64_t offset, std::int64_t count) const;
    // Tells the source that a stretch just read was copied (see AudioSampleSource::releaseResident).
    void release(std::int64_t from, std::int64_t to) const;
    // The samples [from, to) for a window decode, in a buffer with room for the whole model window
    // (so that padding it does not move it); the stretch is then handed back to the source.
    std::vector<float> readWindow(std::int64_t from, std::int64_t to) const;
    // The samples [from, to) into `buffer` (reusing its memory, with room for the model window); the
    // stretch is not handed back.
    void readWindowInto(std::vector<float>& buffer, std::int64_t from, std::int64_t to) const;
    double meanSquare(std::int64_t from, std::int64_t to) const;
    // Decodes the chunks the planner yields and hands each decoded chunk to `takeInOrder` in the
    // order of the chunks (on the calling thread, while later chunks still decode); `run.speechEnd` is
    // measured here once the end of the recording is reached. Progress is reported against the
    // source's expected length until the length is known.
    void schedule(const std::vector<AsrManager*>& workers, std::int64_t layers, StartPlanner& planner, WindowRun run,
                  const ProgressHandler& progressHandler, std::optional<Language> language,
                  const std::function<void(DecodedChunk)>& takeInOrder) const;
    // The energy-guided start near `nominal` after the start `prev`.
    ChunkStartDecision planStep(std::int64_t nominal, std::int64_t prev, std::int64_t chunkSamples,
                                std::int64_t strideSamples, bool allowWarmupPrefix) const;
    ASRResult finish(AsrManager& manager, const std::vector<ChunkToken>& merged, Clock::time_point startTime) const;
    using MergeTables = ChunkMergeTables;
    // The manager's tables for its vocabulary: made on the first long transcription after the
    // vocabulary changed, then kept by the manager.
    static std::shared_ptr<const MergeTables> mergeTables(AsrManager& manager);
    // The chunks' tokens merged so far, each chunk into the merge of those before it, and the forms
    // of the words of `merged` before `notedTo` (which the later merges leave as they are).
    struct ChunkFold {
        std::vector<ChunkToken> merged;
        std::int64_t chunks = 0;
        WordForms words;
        std::size_t notedTo = 0;
    };
    // The result of the merged chunks. `speechLevel` gives the seam-gap repair's speech threshold,
    // asked for only when it repairs; `tables` the merge tables, asked for only when there are
    // chunks to merge.
    ASRResult assemble(AsrManager& manager, const std::vector<AsrManager*>& workers, std::int64_t layers,
                       ChunkFold fold, Clock::time_point startTime, std::optional<Language> language,
                       const std::function<float()>& speechLevel,
                       const std::function<const MergeTables&()>& tables) const;
};

// What the merges of a long transcription's chunks read from the vocabulary (the vocabulary they
// were made from, its word-start ids and its case-insensitive piece groups): the same for every
// transcription with the same vocabulary, and costly to make from a large one.
struct ChunkMergeTables {
    std::shared_ptr<const TokenVocabulary> vocabulary;
    ChunkProcessor::WordStartIds wordStarts;
    ChunkProcessor::PieceGroups pieceGroups;
};

class ChunkProcessor::StartPlanner {
public:
    StartPlanner(const ChunkProcessor& processor, std::int64_t chunkSamples, std::int64_t strideSamples,
                 bool energyGuided, bool allowWarmupPrefix);
    // The next start; none after the last.
    std::optional<ChunkStartDecision> next();

private:
    ChunkProcessor view_;  // the processor, with the length known so far
    std::int64_t chunkSamples_;
    std::int64_t strideSamples_;
    bool energyGuided_;
    bool allowWarmupPrefix_;
    bool started_ = false;
    std::int64_t nominal_ = 0;
    std::int64_t prev_ = 0;
};

// Stable sort by timestamp.
void sortChunkTokensInPlace(std::vector<ChunkToken>& tokens);

}  // namespace sonaric
