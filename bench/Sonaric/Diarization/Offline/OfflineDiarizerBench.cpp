// Diarizes a long generated recording with the tiny offline-diarizer bundles (whose predictions cost
// next to nothing) and prints where the time went: the framework's own work (windowing, batching,
// masks, clustering, reconstruction) apart from the model predictions, and the growth of the peak
// resident memory during the run. The framework's own time is the processor time of the whole run
// (every thread) less the time the models' predictions took.
//
//   OfflineDiarizerBench [--minutes 60] [--runs 1] [--file 1]
//
// The recording is synthesised on the fly by a sample source, so that it costs no memory of its
// own: two speakers (the bundles' two tones) take turns of 17 s separated by 1 s pauses. With
// "--file 1" the same recording is first written to a 16 kHz float WAV file in a private temporary
// folder and diarized from that file (the file road: converted into a disk-backed source first).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioSampleSource.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/OfflineDiarizer/TinyOfflineDiarizer.hpp"

namespace {

namespace fs = std::filesystem;

class SynthesisedConversation final : public sonaric::AudioSampleSource {
public:
    explicit SynthesisedConversation(std::int64_t samples) : count_(samples) {
        // Both tones repeat every second: one period table each keeps synthesis out of the figures.
        for (int speaker = 0; speaker < 2; ++speaker) {
            tones_[speaker].resize(tinydiarizer::sampleRate);
            for (std::int64_t i = 0; i < tinydiarizer::sampleRate; ++i)
                tones_[speaker][static_cast<std::size_t>(i)] =
                    0.3f *
                    static_cast<float>(std::sin(2 * std::numbers::pi * tinydiarizer::speakerFrequencies[speaker] *
                                                static_cast<double>(i) / tinydiarizer::sampleRate));
        }
    }
    std::int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        offset = std::max<std::int64_t>(0, offset);
        const std::int64_t n = std::min(count, count_ - offset);
        for (std::int64_t i = 0; i < n; ++i) destination[i] = sample(offset + i);
    }

private:
    float sample(std::int64_t index) const {
        constexpr std::int64_t turn = 18 * tinydiarizer::sampleRate;
        const std::int64_t within = index % turn;
        if (within >= 17 * tinydiarizer::sampleRate) return 0.0005f * static_cast<float>((index * 7919) % 13 - 6) / 6;
        const auto speaker = static_cast<std::size_t>((index / turn) % 2);
        return tones_[speaker][static_cast<std::size_t>(index % tinydiarizer::sampleRate)];
    }
    std::int64_t count_;
    std::vector<float> tones_[2];
};

// The sum of every "<key>=<number>ms" in the captured lines of one category.
double loggedMilliseconds(const platform::logging::CaptureSink& sink, const std::string& category,
                          const std::string& key) {
    const std::regex pattern(key + "=([0-9.]+)ms");
    double total = 0;
    for (const auto& record : sink.records()) {
        if (record.category != category) continue;
        std::smatch match;
        if (std::regex_search(record.message, match, pattern)) total += std::stod(match[1].str());
    }
    return total;
}

// Writes `source` as a mono 32-bit float WAV file, one second at a time.
void writeFloatWav(const fs::path& path, const sonaric::AudioSampleSource& source) {
    const auto samples = static_cast<std::uint64_t>(source.sampleCount());
    const std::uint64_t dataBytes = samples * 4;
    if (dataBytes > 0xFFFFFFFFull - 36) throw std::runtime_error("recording too long for a WAV file");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(36 + dataBytes));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(tinydiarizer::sampleRate);
    u32(tinydiarizer::sampleRate * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(dataBytes));
    std::vector<float> block(tinydiarizer::sampleRate);
    for (std::int64_t at = 0; at < source.sampleCount(); at += tinydiarizer::sampleRate) {
        const std::int64_t n = std::min<std::int64_t>(tinydiarizer::sampleRate, source.sampleCount() - at);
        source.copySamples(block.data(), at, n);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
    }
    if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    const auto [minutes, runs] = benchsupport::parseRecordingRuns(argc, argv);
    sonaric::AppLogger::setMirrorsToConsole(false);
    const fs::path folder =
        fs::temp_directory_path() / ("sonaric-offline-diarizer-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    tinydiarizer::writeBundleSet(folder);
    sonaric::OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc");
    models.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc");
    models.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc");
    models.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc");
    models.pldaPsi = sonaric::OfflineDiarizerModels::readPsi(folder);
    fs::remove_all(folder);

    const auto samples = static_cast<std::int64_t>(minutes * 60 * tinydiarizer::sampleRate);
    bool fromFile = false;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--file") == 0) fromFile = std::atoi(argv[i + 1]) != 0;
    const fs::path wav = folder / "conversation.wav";
    if (fromFile) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        writeFloatWav(wav, SynthesisedConversation(samples));
    }
    std::printf("offline diarization of %.1f minutes (%lld samples), tiny bundles%s\n", minutes,
                static_cast<long long>(samples), fromFile ? ", from a file" : "");
    for (int run = 0; run < runs; ++run) {
        sonaric::OfflineDiarizerManager manager;
        manager.initialize(models);
        platform::logging::CaptureSink sink;
        benchsupport::resetPeakResidentMemory();
        const auto before = sonaric::SystemInfo::peakResidentMemoryBytes().value_or(0);
        const double cpuBefore = benchsupport::processorSeconds();
        const auto started = std::chrono::steady_clock::now();
        const auto result =
            fromFile ? manager.process(wav) : manager.process(std::make_shared<SynthesisedConversation>(samples), 0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = benchsupport::processorSeconds() - cpuBefore;
        const auto peak = sonaric::SystemInfo::peakResidentMemoryBytes().value_or(0) - before;

        const auto& t = *result.timings;
        const double segmentationModel = loggedMilliseconds(sink, "OfflineSegmentation", "predictionTotal") / 1000;
        const double embeddingModels = (loggedMilliseconds(sink, "OfflineEmbedding", "fbankTotal") +
                                        loggedMilliseconds(sink, "OfflineEmbedding", "embeddingTotal") +
                                        loggedMilliseconds(sink, "OfflineEmbedding", "pldaTotal")) /
                                       1000;
        std::printf("run %d: wall %.2f s, processor %.2f s, %zu turns, %zu speakers\n", run + 1, wall, cpu,
                    result.segments.size(), result.speakerDatabase ? result.speakerDatabase->size() : 0);
        std::printf("  model predictions %.2f s (segmentation %.2f s, filterbank/embedding/PLDA %.2f s)\n",
                    segmentationModel + embeddingModels, segmentationModel, embeddingModels);
        std::printf("  framework's own processor time %.2f s (all threads, predictions excluded)\n",
                    cpu - segmentationModel - embeddingModels);
        std::printf(
            "  worker wall times: segmentation %.2f s, embeddings %.2f s; clustering %.3f s, post-processing "
            "%.3f s\n",
            t.segmentationSeconds(), t.embeddingExtractionSeconds(), t.speakerClusteringSeconds(),
            t.postProcessingSeconds());
        std::printf("  peak memory growth %.1f MB\n", static_cast<double>(peak) / (1024 * 1024));
    }
    fs::remove_all(folder);
    return 0;
}
