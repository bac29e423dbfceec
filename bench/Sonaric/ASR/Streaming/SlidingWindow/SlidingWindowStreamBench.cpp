// One hour of audio streamed through the sliding-window manager over trivial scripted batch models
// (every frame blank). Reports the real-time factor; the time per window outside the model
// predictions and outside the batch recogniser's window entry (the same number of windows decoded
// directly, subtracted); the process's peak resident memory, flat in the stream's length; and the
// cost of one streamAudio() call. Targets: under 1 ms per window outside the window entry,
// streamAudio under 5 microseconds.
//   build/ci/bench/Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowStreamBench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <atomic>
#include <chrono>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace sonaric;
using namespace coreml::testing;
using Clock = std::chrono::steady_clock;

// Width of each encoder frame, used both for the encoder's output shape and the joint's per-step
// input.
constexpr std::int64_t hidden = 1024;
// Every encoder call answers this many frames from one preallocated array, whatever its input. A
// full 240,000-sample window also maps to 188 through the preprocessor's rounding.
constexpr std::int64_t encoderFrames = 188;

// Nanoseconds spent inside the scripted models (the batch recogniser's own work is counted with them).
std::atomic<std::int64_t> modelNanos{0};

// Runs f, adds its wall time to modelNanos, and returns its result. Each scripted prediction wraps
// its body in this, so modelNanos holds the total time spent inside predictions since the last
// reset.
template <typename F>
auto timed(F&& f) {
    const auto begin = Clock::now();
    auto result = f();
    modelNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    return result;
}

// Builds the four scripted models: preprocessor, encoder, decoder and joint. Each answers constant
// preallocated arrays; only the lengths depend on the inputs.
AsrModels trivialModels() {
    const auto f32 = coreml::MLMultiArrayDataType::Float32, i32 = coreml::MLMultiArrayDataType::Int32;
    auto mel = floatArray({1, 2, 12}, std::vector<float>(24, 0.0f));
    auto preprocessor = makeScriptedModel(
        describe({arrayFeature("audio_signal", f32, {1, 240000}), arrayFeature("audio_length", i32, {1})},
                 {arrayFeature("mel", f32, {1, 2, 12}), arrayFeature("mel_length", i32, {1})}),
        [mel](const ScriptInputs& inputs, coreml::MLState*) {
            return timed([&] {
                // mel_length is the audio length divided by 1280, rounded up. For example, 240,000
                // samples gives (240000 + 1279) / 1280 = 188, which the encoder then passes on
                // unchanged as encoder_length.
                const auto length = inputs.multiArray("audio_length")->get(0).int64Value();
                return ScriptOutputs{
                    {"mel", mel}, {"mel_length", int32Array({1}, {static_cast<std::int32_t>((length + 1279) / 1280)})}};
            });
        });
    auto encoded = floatArray({1, hidden, encoderFrames}, std::vector<float>(hidden * encoderFrames, 0.0f));
    auto encoder = makeScriptedModel(
        describe({arrayFeature("mel", f32, {1, 2, 12}), arrayFeature("mel_length", i32, {1})},
                 {arrayFeature("encoder", f32, {1, hidden, encoderFrames}), arrayFeature("encoder_length", i32, {1})}),
        [encoded](const ScriptInputs& inputs, coreml::MLState*) {
            return timed([&] {
                const auto frames = inputs.multiArray("mel_length")->get(0).int64Value();
                return ScriptOutputs{{"encoder", encoded},
                                     {"encoder_length", int32Array({1}, {static_cast<std::int32_t>(frames)})}};
            });
        });
    // One zero array serves as both h_out and c_out on every call, so the decoder state never
    // changes across steps.
    auto state = floatArray({2, 1, 640}, std::vector<float>(1280, 0.0f));
    auto decoderOut = floatArray({1, 1, 640}, std::vector<float>(640, 0.0f));
    auto decoder = makeScriptedModel(
        describe({arrayFeature("targets", i32, {1, 1}), arrayFeature("target_length", i32, {1}),
                  arrayFeature("h_in", f32, {2, 1, 640}), arrayFeature("c_in", f32, {2, 1, 640})},
                 {arrayFeature("decoder", f32, {1, 1, 640}), arrayFeature("h_out", f32, {2, 1, 640}),
                  arrayFeature("c_out", f32, {2, 1, 640})}),
        [=](const ScriptInputs&, coreml::MLState*) {
            return timed([&] { return ScriptOutputs{{"decoder", decoderOut}, {"h_out", state}, {"c_out", state}}; });
        });
    auto joint = makeScriptedModel(
        describe({arrayFeature("encoder_step", f32, {1, hidden, 1}), arrayFeature("decoder_step", f32, {1, 640, 1})},
                 {arrayFeature("token_id", i32, {1, 1, 1}), arrayFeature("token_prob", f32, {1, 1, 1}),
                  arrayFeature("duration", i32, {1, 1, 1})}),
        [](const ScriptInputs&, coreml::MLState*) {
            return timed([&] {
                // The joint answers the same token 8192, probability 0.9 and duration 4 at every
                // step, so the decode loop always takes the same path.
                return ScriptOutputs{{"token_id", int32Array({1, 1, 1}, {8192})},
                                     {"token_prob", floatArray({1, 1, 1}, {0.9f})},
                                     {"duration", int32Array({1, 1, 1}, {4})}};
            });
        });
    // The vocabulary string is written as two literals because a hex escape takes in every hex
    // digit that follows it. Joined, "\x81a" would read as one escape and drop the letter.
    return AsrModels(encoder, preprocessor, decoder, joint, nullptr, AsrModels::defaultConfiguration(),
                     {{1, "\xE2\x96\x81" "a"}}, AsrModelVersion::zarin);
}

// Makes a 16 kHz mono buffer whose valid length is its whole capacity. Its samples repeat 0.00 to
// 0.06 in steps of 0.01, with a period of 7.
std::shared_ptr<const platform::AudioPCMBuffer> makeBuffer(std::uint32_t frames) {
    const auto format = *platform::AudioFormat::standard(16000, 1);
    std::shared_ptr<platform::AudioPCMBuffer> buffer = platform::AudioPCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData()[0][i] = 0.01f * static_cast<float>(i % 7);
    return buffer;
}

// ru_maxrss is the peak since the process started, so it also covers any benchmark that ran
// earlier in the same process.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Streams state.range(0) seconds of audio as 100 ms buffers through a fresh manager, so 3600
// seconds makes 36,000 streamAudio calls. The wall time covers startStreaming through finish.
void BM_StreamOneHour(benchmark::State& state) {
    AppLogger::setMirrorsToConsole(false);
    const auto models = trivialModels();
    const std::int64_t seconds = state.range(0);
    const auto buffer = makeBuffer(1600);  // 100 ms per buffer
    std::int64_t windows = 0;
    double wallSeconds = 0, modelSeconds = 0;
    for (auto _ : state) {
        auto manager = SlidingWindowAsrManager::make();
        manager->loadModels(models);
        // The counter is reset after loadModels, so predictions made while loading are kept out of
        // modelSeconds.
        modelNanos = 0;
        const auto begin = Clock::now();
        manager->startStreaming(AudioSource::microphone);
        for (std::int64_t i = 0; i < seconds * 10; ++i) manager->streamAudio(buffer);
        manager->finish();
        wallSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        modelSeconds += static_cast<double>(modelNanos.load()) * 1e-9;
        windows += manager->processedChunks();
    }
    // The batch recogniser's own share: the same number of windows decoded by it directly.
    AsrManager direct(ASRConfig(), models);
    // One decoder state is carried across every direct window, as a stream's state would be.
    auto decoderState = TdtDecoderState::make(direct.decoderLayerCount());
    const std::vector<float> window(240000, 0.01f);
    const auto directBegin = Clock::now();
    for (std::int64_t w = 0; w < windows; ++w)
        direct.transcribeSlidingWindowChunk(window, decoderState, {}, std::nullopt, w * 137, false);
    const double directSeconds = std::chrono::duration<double>(Clock::now() - directBegin).count();
    const double iterations = static_cast<double>(state.iterations());
    // Subtracts the direct decode's time from the streamed time and spreads the rest over the
    // windows: 10 s streamed, 4 s direct and 5,000 windows give 1.2 ms. directSeconds is measured
    // once, so Iterations(1) keeps it comparable with the summed wallSeconds.
    state.counters["ms_per_window_outside_batch"] = (wallSeconds - directSeconds) * 1e3 / static_cast<double>(windows);
    // For example, 36 s of wall time for a 3600-second stream gives 0.01.
    state.counters["rtf"] = wallSeconds / iterations / static_cast<double>(seconds);
    state.counters["windows"] = static_cast<double>(windows) / iterations;
    state.counters["ms_per_window_outside_models"] = (wallSeconds - modelSeconds) * 1e3 / static_cast<double>(windows);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}
// Each configuration runs exactly once, because a single iteration already streams the whole
// duration.
BENCHMARK(BM_StreamOneHour)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1);

// Times one streamAudio call on a manager with no models loaded and no stream started, so nothing
// is decoded. The loop only measures the call's own entry cost.
void BM_StreamAudioCall(benchmark::State& state) {
    AppLogger::setMirrorsToConsole(false);
    auto manager = SlidingWindowAsrManager::make();
    const auto buffer = makeBuffer(1600);
    for (auto _ : state) manager->streamAudio(buffer);
    // Called after the timed loop, so it is not part of the measured cost.
    manager->cancel();
}
BENCHMARK(BM_StreamAudioCall);

}  // namespace

BENCHMARK_MAIN();
