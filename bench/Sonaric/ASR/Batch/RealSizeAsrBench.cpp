// Ten minutes of generated speech-like audio through AsrManager's file road with a recogniser of the
// published size (RealSizeRelease: the 0.6-billion-parameter fp16 encoder, the real predictor and
// joint), on all cores: the real-time factor of the whole transcription (wall, processor time of the
// whole process, peak resident memory), and where the work goes: the preprocessor (mel) and the
// encoder timed alone over the same number of windows, the decode loop and merges as the rest.
// Goal: at least 80x real time on an 8-core machine (stretch 120x).
//
//   RealSizeAsrBench [--minutes 10] [--runs 1] [--workers 4] [--release DIR]
//
// The release (about 1.3 GB) is written once per run into a private temporary folder and removed at
// the end, unless --release names a folder to write it into once and reuse. Build with the release
// preset and run on an otherwise idle machine; the load average is printed at the start and end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "RealSizeRelease.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    int runs = 1;
    std::int64_t workers = 4;
    fs::path release;
    for (int i = 1; i + 1 < argc; i += 2) {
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
    if (!fs::exists(release / "Preprocessor.mlmodelc")) {
        const auto started = Clock::now();
        asrbench::writeRealSizeRelease(release);
        std::printf("release written in %.1f s\n", secondsSince(started));
    }
    const fs::path audio = scratch / "speech.wav";
    const double seconds = minutes * 60;
    sonaric::testing::writeWav(audio, asrbench::speechLikeAudio(seconds, 7), 1, 16000, sonaric::testing::WavSampleType::float32);

    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    auto started = Clock::now();
    const AsrModels models = AsrModels::loadLocal(release, AsrModelVersion::v3, configuration);
    std::printf("models loaded in %.1f s\n", secondsSince(started));
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    AsrManager manager(config, models);
    {
        // The first prediction of each model plans its memory and lays out its weights.
        auto state = TdtDecoderState::make(2);
        started = Clock::now();
        manager.transcribe(asrbench::speechLikeAudio(14.0, 3), state);
        std::printf("first window (planning and weight layout) %.1f s\n", secondsSince(started));
    }

    for (int run = 1; run <= runs; ++run) {
        benchsupport::resetPeakResidentMemory();
        auto state = TdtDecoderState::make(2);
        std::size_t tokens = 0;
        const Measured whole = measure([&] {
            const ASRResult result = manager.transcribe(audio, state);
            tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        });
        std::printf("run %d: %.0f s of audio in %.2f s wall (%.1fx real time), processor %.2f s (%.1f cores busy), "
                    "peak %.0f MiB, %zu tokens, %lld workers\n",
                    run, seconds, whole.wall, seconds / whole.wall, whole.processor, whole.processor / whole.wall,
                    benchsupport::peakResidentMiB(), tokens, static_cast<long long>(workers));
    }

    // The split: the preprocessor and the encoder alone over as many windows as the file road decodes
    // (one every 14.96 s), one window at a time on all cores; the decode loop and merges are the rest.
    const auto windows = static_cast<std::int64_t>(std::ceil(seconds / 14.96));
    auto signal = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 240000},
                                                         coreml::MLMultiArrayDataType::Float32);
    const auto window = asrbench::speechLikeAudio(15.0, 5);
    std::copy(window.begin(), window.end(), static_cast<float*>(signal->dataPointer()));
    auto length = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1},
                                                         coreml::MLMultiArrayDataType::Int32);
    static_cast<std::int32_t*>(length->dataPointer())[0] = 240000;
    const coreml::MLDictionaryFeatureProvider melInput({{"audio_signal", signal}, {"audio_length", length}});
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> mel;
    const Measured melTime = measure([&] {
        for (std::int64_t w = 0; w < windows; ++w) mel = models.preprocessor()->prediction(melInput);
    });
    const coreml::MLDictionaryFeatureProvider encoderInput(
        {{"mel", mel->multiArray("mel")}, {"mel_length", mel->multiArray("mel_length")}});
    const Measured encoderTime = measure([&] {
        for (std::int64_t w = 0; w < windows; ++w) models.encoder()->prediction(encoderInput);
    });
    std::printf("split over %lld windows, one at a time: mel %.2f s wall (%.2f s processor), encoder %.2f s wall "
                "(%.2f s processor)\n",
                static_cast<long long>(windows), melTime.wall, melTime.processor, encoderTime.wall,
                encoderTime.processor);
    std::printf("load average at end: %s\n", loadAverage().c_str());
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
