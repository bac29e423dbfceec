// The `ms160` end-of-utterance recogniser over ten minutes of audio with trivial scripted models, so
// that what is measured is the framework's own cost per chunk: the log-mel front end, the input
// tensors, the decoder's steps and the bookkeeping. Target: under 0.5 ms per 80 ms shift on one
// core. Reports the real-time factor (processing time / audio time) and the time per chunk.
//   build/release/bench/Sonaric/ASR/Streaming/EOU/StreamingEouBench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "tests/Sonaric/ASR/Streaming/EOU/ScriptedEou.hpp"

namespace {

using sonaric::RnntDecoder;
using sonaric::StreamingChunkSize;

void BM_StreamingEouTenMinutes(benchmark::State& state) {
    constexpr std::int64_t seconds = 600;
    constexpr std::int64_t sampleRate = 16000;
    std::vector<float> audio(static_cast<std::size_t>(seconds * sampleRate));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i % 100000));

    eoutest::Scripted scripted;
    // A token every few chunks, as speech gives; blanks otherwise.
    scripted.rule = [](const eoutest::Step& step) -> std::int32_t {
        const auto token = static_cast<std::int32_t>(step.chunk % 50);
        return step.frame == 0 && step.chunk % 4 == 0 && step.lastToken != token ? token : RnntDecoder::blankId;
    };
    const auto p = sonaric::properties(StreamingChunkSize::ms160);
    auto tokenizer = std::make_shared<const sonaric::Tokenizer>(std::map<std::string, std::string>{{"1", "▁a"}});
    const auto encoder = scripted.encoder(p.melFrames, p.preCacheSize, p.validOutputLen);
    const auto decoder = scripted.decoder();
    const auto joint = scripted.joint();

    std::int64_t chunks = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sonaric::StreamingEouAsrManager asr({}, StreamingChunkSize::ms160);
        asr.loadModels(encoder, decoder, joint, tokenizer);
        // Appended in 100 ms buffers, as a microphone delivers them.
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            asr.appendSamples(
                std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
            asr.processBufferedAudio();
        }
        benchmark::DoNotOptimize(asr.finish());
        chunks += asr.processedChunks();
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunks) / iterations;
    state.counters["ms_per_chunk"] = elapsed * 1000.0 / static_cast<double>(chunks);
    state.counters["rtf"] = elapsed / (iterations * static_cast<double>(seconds));
}
BENCHMARK(BM_StreamingEouTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
