// Diarizes long generated recordings window by window with trivial scripted models and prints the
// diarizer's own processor time per 10-s window (buffers, model inputs, decoding, masks, speaker
// assignment and turns, apart from what the models' scripts take) and the growth of the peak
// resident memory during each run, which should not depend on the recording's length beyond the
// result itself.
//
//   OnlineDiarizerBench [--minutes 60] [--runs 1]
//
// Each window has two local speakers (frames 0-199 and 250-449), whose embeddings point two ways, so
// every window makes two turns of the same two database speakers.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Diarization/Online/DiarizerManager.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace coreml;
using namespace coreml::testing;
using Clock = std::chrono::steady_clock;

// Frame count of the segmentation output per 160,000-sample window. Both scripted models use it,
// so the segmentation's frame axis and the embedding model's mask width stay equal.
constexpr std::int64_t frames = 589;

// Time spent inside the two model scripts. Both closures share it through a shared_ptr, so main
// can subtract it from the run's processor time and leave the diarizer's own share.
struct ScriptTime {
    double seconds = 0;
};

// Builds a segmentation model and an embedding model whose scripts ignore the audio. Each script
// times its own body into `spent`, so the result has a fixed shape and the script cost is known.
sonaric::DiarizerModels trivialModels(std::shared_ptr<ScriptTime> spent) {
    auto segmentation =
        makeScriptedModel(describe({arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, 160000})},
                                   {arrayFeature("segments", MLMultiArrayDataType::Float32, {1, frames, 7})}),
                          [spent](const ScriptInputs&, MLState*) {
                              // The clock starts inside the script, so only the script's own work
                              // is charged to `spent`, not the framework's calls around it.
                              const auto start = Clock::now();
                              std::vector<float> scores(static_cast<std::size_t>(frames * 7), 0.0f);
                              for (std::int64_t f = 0; f < frames; ++f) {
                                  // Each frame gets a single 1 among its 7 columns. Frames 0-199
                                  // pick column 1 and frames 250-449 pick column 2. The rest
                                  // (200-249 and 450-588) pick column 0.
                                  const std::int64_t winner = f < 200 ? 1 : (f >= 250 && f < 450 ? 2 : 0);
                                  scores[static_cast<std::size_t>(f * 7 + winner)] = 1.0f;
                              }
                              ScriptOutputs outputs{{"segments", floatArray({1, frames, 7}, scores)}};
                              // Time is added after the outputs are built, so the copy into
                              // `floatArray` counts as script time.
                              spent->seconds += std::chrono::duration<double>(Clock::now() - start).count();
                              return outputs;
                          });
    auto embedding = makeScriptedModel(describe({arrayFeature("waveform", MLMultiArrayDataType::Float32, {3, 160000}),
                                                 arrayFeature("mask", MLMultiArrayDataType::Float32, {3, frames})},
                                                {arrayFeature("embedding", MLMultiArrayDataType::Float32, {3, 256})}),
                                       [spent](const ScriptInputs& inputs, MLState*) {
                                           const auto start = Clock::now();
                                           // Only the first mask value is read. The first local
                                           // speaker's frames start at 0, so its mask is on at
                                           // frame 0 and the second speaker's is not.
                                           const auto mask = inputs.multiArray("mask");
                                           const bool first = static_cast<const float*>(mask->dataPointer())[0] > 0;
                                           std::vector<float> values(3 * 256, 0.0f);
                                           // Only row 0 of the three embeddings is filled: ones in
                                           // dims 0-127 for the first speaker, in dims 128-255
                                           // otherwise. The two speakers' vectors are orthogonal,
                                           // so every window lands on the same two database
                                           // speakers.
                                           for (std::size_t i = 0; i < 128; ++i) values[(first ? 0 : 128) + i] = 1.0f;
                                           ScriptOutputs outputs{{"embedding", floatArray({3, 256}, values)}};
                                           spent->seconds +=
                                               std::chrono::duration<double>(Clock::now() - start).count();
                                           return outputs;
                                       });
    return sonaric::DiarizerModels{segmentation, embedding, 0};
}

}  // namespace

int main(int argc, char** argv) {
    const auto [minutes, runs] = benchsupport::parseRecordingRuns(argc, argv);
    sonaric::AppLogger::setMirrorsToConsole(false);
    // Log lines of every assignment would measure the log, not the diarizer.
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::error);
    // The audio is taken at 16 kHz. For example, 60 minutes gives 60 × 60 × 16000 = 57,600,000
    // samples.
    const auto count = static_cast<std::size_t>(minutes * 60 * 16000);
    // The samples are a constant, since the scripted models decide all speaker activity
    // themselves.
    std::vector<float> audio(count, 0.1f);
    std::printf("online diarization of %.1f minutes (%zu samples), trivial scripted models\n", minutes, count);
    for (int run = 0; run < runs; ++run) {
        auto spent = std::make_shared<ScriptTime>();
        // A fresh manager for each run keeps the speaker database and results of earlier runs out
        // of this run's memory and turns.
        sonaric::DiarizerManager manager;
        manager.initialize(trivialModels(spent));
        // The peak is reset before the baseline is read, so `peak` below is growth during this run
        // only. `value_or(0)` treats an unavailable reading as zero.
        benchsupport::resetPeakResidentMemory();
        const auto before = sonaric::SystemInfo::peakResidentMemoryBytes().value_or(0);
        const double cpuBefore = benchsupport::processorSeconds();
        const auto started = Clock::now();
        const auto result = manager.performCompleteDiarization(audio);
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = benchsupport::processorSeconds() - cpuBefore;
        const auto peak = sonaric::SystemInfo::peakResidentMemoryBytes().value_or(0) - before;
        // Windows of 160,000 samples, rounded up. For example, 57,600,000 / 160,000 = 360 windows
        // for an hour, and 1,440,000 / 160,000 = 9 for 1.5 minutes.
        const double windows = std::ceil(static_cast<double>(count) / 160000.0);
        std::printf("run %d: wall %.2f s, processor %.2f s, %zu turns, %zu speakers, %.0f windows\n", run + 1, wall,
                    cpu, result.segments.size(), manager.speakerManager().getAllSpeakers().size(), windows);
        // The diarizer's own time per window is (processor seconds − script seconds) × 1000 /
        // windows, in milliseconds.
        std::printf("  model scripts %.3f s; diarizer's own processor time %.3f ms per window\n", spent->seconds,
                    (cpu - spent->seconds) * 1000 / windows);
        // For comparison, the result's share is counted as each turn's struct size plus 1024
        // bytes, times the number of turns.
        std::printf("  peak memory growth %.1f MB (turns alone: %.1f MB)\n", static_cast<double>(peak) / (1024 * 1024),
                    static_cast<double>(result.segments.size() * (sizeof(sonaric::TimedSpeakerSegment) + 1024)) /
                        (1024 * 1024));
    }
    return 0;
}
