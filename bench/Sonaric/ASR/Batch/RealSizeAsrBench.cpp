// Ten minutes of generated speech-like audio through AsrManager's file road with a recogniser of the
// published size (RealSizeRelease: the 0.6-billion-parameter fp16 encoder, the real predictor and
// joint), on all cores: the real-time factor of the whole transcription (wall, processor time of every
// thread of the process, peak resident memory, the load average), and where the work goes: one more
// run of the road with every model's calls counted and timed (the workers' time inside each model and
// outside them all), then the preprocessor (mel), the encoder, the decode loop and the merges each
// timed alone over the windows of the same recording. Goal: at least 80x real time on an 8-core
// machine (stretch 120x).
//
//   RealSizeAsrBench [--minutes 10] [--runs 2] [--workers N] [--release DIR] [--fp32-encoder]
//                    [--fp32-decoder] [--no-seam-gap-repair] [--dense-tokens] [--runs-only]
//
// The joint says blank on about half its steps, as a trained recogniser does on speech: a token every
// 4 encoder frames or so, of varied durations (JointTokens::speechLike in RealSizeRelease.hpp). That is the
// default because it is the load the road meets in use: the predictor runs once a token, not once a
// step, and the seam-gap repair decodes extra windows only where a pause really lacks words.
// The seam-gap repair then decodes a window over each stretch of 1.5 s of sound without a token: a
// run of eight or so blanks (one step in a few hundred starts one), some ten windows in ten minutes.
// --dense-tokens writes the joint as generated: a token at every step, several on a frame, so that
// each window stops at the decoder's cap of 150 tokens long before its end; the predictor runs at
// every step, and the rest of each window, sound without tokens, is a pause the seam-gap repair
// decodes again (up to its cap of 32 windows). The worst case for the decode loop. Each run prints a digest of
// the transcript (tokens, frames, durations), equal whatever the split of the cores.
// --workers defaults to the configuration's chunk concurrency. --runs-only leaves out the timed run
// and the split (for comparing settings run after run).
//
// Before the timed runs a warm-up pass of one minute through the same road lets every worker plan its
// first window and the weights take their layout; it is reported, not counted. The release (about
// 1.3 GB) is written once per run into a private temporary folder and removed at the end, unless
// --release names a folder to write it into once and reuse (written with the encoder asked for then).
// The predictor and the joint are written again on every start, so a reused release follows
// --dense-tokens and --fp32-decoder. --fp32-encoder writes the encoder computing in single precision
// (fp16 weights only); --fp32-decoder the predictor and the joint with fp32 weights, computing in single
// precision (they read twice the memory a step, and their transcript differs: another digest);
// --no-seam-gap-repair leaves out the extra windows decoded over long pauses between chunks. Build with
// the release preset; the machine's load average is printed with every run.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/ExecutorThreads.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelBackend.hpp"
#include "RealSizeRelease.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"
#include "Sonaric/ASR/Batch/TdtDecoder.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "bench/Platform/CoreML/FmaProbe.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace sonaric;

using benchsupport::loadAverage;
using benchsupport::secondsSince;

struct Measured {
    double wall = 0;
    double processor = 0;
};

template <class F>
Measured measure(const F& work) {
    const double cpu = benchsupport::processorSeconds();
    const auto started = Clock::now();
    work();
    return {secondsSince(started), benchsupport::processorSeconds() - cpu};
}

// A model whose predictions go to another and are counted and timed (wall time of the calling
// thread, summed over the workers): where a run of the whole road spends its workers' time.
class TimedBackend final : public coreml::MLModelBackend {
public:
    explicit TimedBackend(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}

    std::vector<std::shared_ptr<coreml::MLMultiArray>> predict(const Request& request) override {
        const auto started = Clock::now();
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs;
        const auto& described = request.description.inputDescriptions();
        for (std::size_t i = 0; i < described.size(); ++i)
            if (request.inputs[i]) inputs.emplace(described[i].name, request.inputs[i]);
        coreml::MLPredictionOptions options;
        coreml::MLPredictionOptions::OutputBackings backings;
        const auto& outputs = request.description.outputDescriptions();
        for (std::size_t o = 0; o < outputs.size(); ++o)
            if (request.outputBackings[o]) backings.emplace(outputs[o].name, request.outputBackings[o]);
        options.setOutputBackings(std::move(backings));
        const auto produced = inner_->prediction(coreml::MLDictionaryFeatureProvider(inputs), options);
        std::vector<std::shared_ptr<coreml::MLMultiArray>> result;
        for (const auto& output : outputs) result.push_back(produced->multiArray(output.name));
        calls_.fetch_add(1, std::memory_order_relaxed);
        nanoseconds_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count(),
                               std::memory_order_relaxed);
        return result;
    }

    long long calls() const { return calls_.load(); }
    double seconds() const { return static_cast<double>(nanoseconds_.load()) / 1e9; }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    std::atomic<long long> calls_{0};
    std::atomic<long long> nanoseconds_{0};
};

std::shared_ptr<coreml::MLModel> timed(const std::shared_ptr<coreml::MLModel>& model,
                                       std::shared_ptr<TimedBackend>& backend) {
    backend = std::make_shared<TimedBackend>(model);
    return coreml::MLModel::make(model->modelDescription(), model->configuration(), backend);
}

// FNV-1a over every token's id, frame and duration as the result reports them (start and end times).
std::uint64_t transcriptDigest(const ASRResult& result) {
    std::uint64_t hash = 14695981039346656037ULL;
    const auto mix = [&](std::int64_t value) {
        for (int b = 0; b < 8; ++b) {
            hash ^= static_cast<std::uint64_t>(value >> (8 * b)) & 0xffU;
            hash *= 1099511628211ULL;
        }
    };
    if (result.tokenTimings)
        for (const auto& timing : *result.tokenTimings) {
            mix(timing.tokenId);
            mix(std::llround(timing.startTime * 1000));
            mix(std::llround(timing.endTime * 1000));
            mix(std::bit_cast<std::int32_t>(timing.confidence));
        }
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe
    double minutes = 10;
    int runs = 2;
    std::int64_t workers = ASRConfig{}.parallelChunkConcurrency;
    fs::path release;
    bool halfEncoder = true, halfDecoder = true, seamGapRepair = true, runsOnly = false;
    auto jointTokens = asrbench::JointTokens::speechLike;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fp32-encoder") == 0) halfEncoder = false;
        if (std::strcmp(argv[i], "--fp32-decoder") == 0) halfDecoder = false;
        if (std::strcmp(argv[i], "--no-seam-gap-repair") == 0) seamGapRepair = false;
        if (std::strcmp(argv[i], "--dense-tokens") == 0) jointTokens = asrbench::JointTokens::dense;
        if (std::strcmp(argv[i], "--runs-only") == 0) runsOnly = true;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--workers") == 0) workers = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--release") == 0) release = argv[i + 1];
    }
    AppLogger::setMirrorsToConsole(false);
    std::printf("load average at start: %s; %ld processors\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    const fs::path scratch = fs::temp_directory_path() / ("sonaric-real-size-asr-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::replace);
    const bool ownRelease = release.empty();
    if (ownRelease) release = scratch / "parakeet-v3";
    // A release whose writing was cut short is written again.
    if (!asrbench::realSizeReleaseWritten(release)) {
        const auto started = Clock::now();
        asrbench::writeRealSizeReleaseApart(release, AsrModelVersion::v3, halfEncoder, jointTokens, halfDecoder);
        std::printf("release written in %.1f s (encoder computing in %s)\n", secondsSince(started),
                    halfEncoder ? "fp16" : "fp32");
    } else {
        asrbench::writeRealSizeDecoderApart(release, AsrModelVersion::v3, jointTokens, halfDecoder);
    }
    std::printf("predictor and joint: %s weights\n", halfDecoder ? "fp16" : "fp32 (--fp32-decoder)");
    std::printf("joint: %s\n", jointTokens == asrbench::JointTokens::dense
                                   ? "a token at every step (--dense-tokens)"
                                   : "blank on about half the steps (speech-like)");
    const fs::path audio = scratch / "speech.wav";
    const double seconds = minutes * 60;
    const std::vector<float> samples = asrbench::speechLikeAudio(seconds, 7);
    sonaric::testing::writeWav(audio, samples, 1, 16000, sonaric::testing::WavSampleType::float32);

    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    auto started = Clock::now();
    const AsrModels models = AsrModels::loadLocal(release, AsrModelVersion::v3, configuration);
    std::printf("models loaded in %.1f s\n", secondsSince(started));
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    config.seamGapRepair = seamGapRepair;
    AsrManager manager(config, models);
    {
        // The first prediction of each model on each worker plans its memory and lays out its weights.
        const fs::path warmUp = scratch / "warm-up.wav";
        sonaric::testing::writeWav(warmUp, asrbench::speechLikeAudio(60.0, 3), 1, 16000,
                                   sonaric::testing::WavSampleType::float32);
        auto state = TdtDecoderState::make(2);
        const Measured first = measure([&] { manager.transcribe(warmUp, state); });
        std::printf("warm-up, one minute through the same road (not counted): %.1f s wall, processor %.1f s\n",
                    first.wall, first.processor);
    }

    Measured best{1e300, 0};
    for (int run = 1; run <= runs; ++run) {
        benchsupport::resetPeakResidentMemory();
        auto state = TdtDecoderState::make(2);
        std::size_t tokens = 0;
        std::uint64_t digest = 0;
        const long faults = benchsupport::minorPageFaults();
        const Measured whole = measure([&] {
            const ASRResult result = manager.transcribe(audio, state);
            tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
            digest = transcriptDigest(result);
        });
        if (whole.wall < best.wall) best = whole;
        std::printf(
            "run %d: %.0f s of audio in %.2f s wall (%.1fx real time), processor %.2f s (%.1f cores busy), "
            "peak %.0f MiB, %ld page faults, %zu tokens (one every %.1f encoder frames), digest %016llx, %lld workers "
            "x %d executor threads; load %s\n",
            run, seconds, whole.wall, seconds / whole.wall, whole.processor, whole.processor / whole.wall,
            benchsupport::peakResidentMiB(), benchsupport::minorPageFaults() - faults, tokens,
            seconds / ASRConstants::secondsPerEncoderFrame / static_cast<double>(std::max<std::size_t>(tokens, 1)),
            static_cast<unsigned long long>(digest), static_cast<long long>(workers),
            coreml::ExecutorThreadShare::threads(static_cast<int>(workers), 0), loadAverage().c_str());
    }

    std::error_code ignored;
    if (runsOnly) {
        fs::remove_all(scratch, ignored);
        return 0;
    }
    long long roadWindows = 0;
    {
        // The same road once more with every model counted and timed (a dictionary and a map more a
        // call): the calls each stage made and the workers' wall time inside them.
        std::shared_ptr<TimedBackend> mel, encoder, predictor, joint;
        const AsrModels timedModels(timed(models.encoder(), encoder), timed(models.preprocessor(), mel),
                                    timed(models.decoder(), predictor), timed(models.joint(), joint), nullptr,
                                    models.configuration(), models.vocabulary(), AsrModelVersion::v3);
        AsrManager timedManager(config, timedModels);
        auto state = TdtDecoderState::make(2);
        const Measured whole = measure([&] { timedManager.transcribe(audio, state); });
        std::printf("timed run: %.2f s wall, processor %.2f s; the workers' wall time inside the models:\n", whole.wall,
                    whole.processor);
        for (const auto& [stage, backend] :
             {std::pair{"mel", mel}, {"encoder", encoder}, {"predictor", predictor}, {"joint", joint}})
            std::printf("  %-10s %7lld calls %8.2f s (%8.3f ms a call)\n", stage, backend->calls(), backend->seconds(),
                        backend->seconds() * 1000 / static_cast<double>(std::max(1LL, backend->calls())));
        const double inside = mel->seconds() + encoder->seconds() + predictor->seconds() + joint->seconds();
        roadWindows = encoder->calls();
        std::printf("  outside the models (bookkeeping, merges, reads, waits): %.2f s of %.2f worker-seconds\n",
                    std::max(0.0, static_cast<double>(workers) * whole.wall - inside),
                    static_cast<double>(workers) * whole.wall);
        // Each window's decode runs the predictor once at its start and once a token; the other joint
        // calls said blank.
        const long long said = joint->calls(), emitted = std::max(0LL, predictor->calls() - encoder->calls());
        std::printf("  the joint said blank on %.0f%% of its %lld calls\n",
                    100.0 * static_cast<double>(said - emitted) / static_cast<double>(std::max(1LL, said)), said);
        if (seamGapRepair) {
            // The chunks alone: the rest of the windows are the seam-gap repair's.
            ASRConfig chunksOnly = config;
            chunksOnly.seamGapRepair = false;
            std::shared_ptr<TimedBackend> alone;
            const AsrModels counted(timed(models.encoder(), alone), models.preprocessor(), models.decoder(),
                                    models.joint(), nullptr, models.configuration(), models.vocabulary(),
                                    AsrModelVersion::v3);
            AsrManager chunkManager(chunksOnly, counted);
            auto chunkState = TdtDecoderState::make(2);
            chunkManager.transcribe(audio, chunkState);
            std::printf("  windows: %lld chunks and %lld seam-gap repair windows\n", alone->calls(),
                        roadWindows - alone->calls());
        }
    }

    // The split: each stage alone over the windows the file road decodes (one every 14.96 s of the
    // same recording), one window at a time as a worker runs it. The preprocessor and the encoder use
    // all cores; the decode loop (the predictor and joint calls with their bookkeeping) runs on the
    // calling thread as each worker's does; the merges join the windows' tokens as the file road does.
    const std::int64_t stride = 239360;  // 14.96 s
    const auto windows = static_cast<std::int64_t>(std::ceil(static_cast<double>(samples.size()) / stride));
    auto signal = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 240000},
                                                         coreml::MLMultiArrayDataType::Float32);
    auto length =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::Int32);
    const coreml::MLDictionaryFeatureProvider melInput({{"audio_signal", signal}, {"audio_length", length}});
    std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> mels, encoded;
    const Measured melTime = measure([&] {
        for (std::int64_t w = 0; w < windows; ++w) {
            auto* into = static_cast<float*>(signal->dataPointer());
            const auto from = static_cast<std::size_t>(w * stride);
            const std::size_t count = std::min<std::size_t>(240000, samples.size() - from);
            std::fill(into, into + 240000, 0.0f);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), count, into);
            static_cast<std::int32_t*>(length->dataPointer())[0] = static_cast<std::int32_t>(count);
            mels.push_back(models.preprocessor()->prediction(melInput));
        }
    });
    const Measured encoderTime = measure([&] {
        for (const auto& mel : mels)
            encoded.push_back(models.encoder()->prediction(coreml::MLDictionaryFeatureProvider(
                {{"mel", mel->multiArray("mel")}, {"mel_length", mel->multiArray("mel_length")}})));
    });
    ASRConfig decoderConfig = config;
    decoderConfig.tdtConfig.blankId = blankId(AsrModelVersion::v3);
    decoderConfig.encoderHiddenSize = encoderHiddenSize(AsrModelVersion::v3);
    const TdtDecoderV3 decoder(decoderConfig);
    std::vector<std::vector<ChunkToken>> windowTokens;
    std::size_t decodedTokens = 0;
    const Measured decodeTime = measure([&] {
        for (std::int64_t w = 0; w < windows; ++w) {
            auto state = TdtDecoderState::make(2);
            const auto& output = *encoded[static_cast<std::size_t>(w)];
            TdtDecodeArguments arguments;
            arguments.globalFrameOffset = w * stride / ASRConstants::samplesPerEncoderFrame;
            arguments.isLastChunk = w + 1 == windows;
            const auto frames = output.multiArray("encoder_length")->get(0).int64Value();
            const TdtHypothesis h = decoder.decode(output.multiArray("encoder"), frames, frames, *models.decoder(),
                                                   *models.joint(), state, arguments);
            decodedTokens += h.ySequence.size();
            windowTokens.push_back(
                ChunkProcessor::zipChunkTokens(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations));
        }
    });
    std::size_t mergedTokens = 0;
    const Measured mergeTime = measure([&] {
        const ChunkProcessor merger = ChunkProcessor::forMerging();
        const TokenVocabulary vocabulary = manager.vocabulary();
        const auto wordStarts = ChunkProcessor::wordStartTokenIds(vocabulary);
        const auto groups = ChunkProcessor::caseInsensitivePieceGroups(vocabulary);
        std::vector<ChunkToken> merged = windowTokens.front();
        for (std::size_t k = 1; k < windowTokens.size(); ++k)
            merged = merger.mergeChunkTokens(merged, windowTokens[k], wordStarts, groups);
        merged = merger.mergeChunkWords(ChunkProcessor::enforceMonotonicTimestamps(std::move(merged)), vocabulary);
        mergedTokens = merged.size();
    });
    const auto line = [&](const char* stage, const Measured& m) {
        std::printf("  %-12s %7.2f s wall %8.2f s processor  (%6.1f ms processor a window)\n", stage, m.wall,
                    m.processor, m.processor * 1000 / static_cast<double>(windows));
    };
    std::printf("split over %lld windows, one at a time:\n", static_cast<long long>(windows));
    line("mel", melTime);
    line("encoder", encoderTime);
    line("decode loop", decodeTime);
    line("merges", mergeTime);
    std::printf("  decode loop: %zu tokens, %.0f us processor a token; merges kept %zu tokens\n", decodedTokens,
                decodeTime.processor * 1e6 / static_cast<double>(std::max<std::size_t>(decodedTokens, 1)),
                mergedTokens);
    // The road decodes more windows than the chunks (the seam-gap repair's, the recoveries'): the
    // stages' cost a window times the windows it decoded, against its processor time.
    const double stages = (melTime.processor + encoderTime.processor + decodeTime.processor) *
                              static_cast<double>(roadWindows) / static_cast<double>(windows) +
                          mergeTime.processor;
    std::printf(
        "  a window's stages times the road's %lld windows: %.2f s processor, %.0f%% of the best run's %.2f s "
        "(the rest: workers side by side, scheduling, reads)\n",
        roadWindows, stages, 100 * stages / best.processor, best.processor);
    // What this processor allows: the encoder's multiply-adds at the speed of what its products run on,
    // probed now on the same cores, with the mel and the decode loop taking the processor time they
    // took above, spread over every core without loss. For the fp32 encoder that speed is the FMA peak,
    // a true ceiling. For the fp16 encoder on a processor with bf16 instructions it is the products' own
    // speed on one encoder-sized product in cache (the library's kernels: tile units where there are
    // some, which run far beyond the dot-product instruction); wider products run faster still, so the
    // figure is an estimate that a run may pass.
    const bool bf16 = halfEncoder && coreml::compute::hasBfloat16();
    const coreml::bench::FmaPeak peak =
        bf16 ? coreml::bench::measureBf16ProductPeak() : coreml::bench::measureFmaPeak();
    const double encoderFloor = static_cast<double>(roadWindows) * 2 *
                                coreml::bench::multiplyAdds(asrbench::realSizeEncoderConfig(halfEncoder)) /
                                (peak.gflops * 1e9);
    const double others = (melTime.processor + decodeTime.processor) * static_cast<double>(roadWindows) /
                          static_cast<double>(windows) / peak.threads;
    std::printf(
        "%s: the encoder's multiply-adds of the road's %lld windows at the %s probed now (%.0f GFLOP/s on "
        "%d threads) take %.2f s: %s %.0fx real time with nothing else, %.0fx with the mel and decode loop as "
        "above on every core\n",
        bf16 ? "estimate" : "ceiling", roadWindows,
        bf16 ? "speed of a 188x1024x1024 bf16 product in cache" : "fp32 FMA peak", peak.gflops, peak.threads,
        encoderFloor, bf16 ? "about" : "at most", seconds / encoderFloor, seconds / (encoderFloor + others));
    std::printf("load average at end: %s\n", loadAverage().c_str());
    fs::remove_all(scratch, ignored);
    return 0;
}
