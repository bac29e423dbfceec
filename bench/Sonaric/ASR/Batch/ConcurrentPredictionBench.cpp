// Predictions of the tiny release's models (preprocessor, encoder, decoder, joint) made by 1 or 4
// threads at once, each thread with its own inputs: what one prediction costs when other threads
// predict beside it. "shared" threads call one loaded model (as chunk workers of one manager set
// do); "own" threads each load the bundle themselves, so that nothing of the model is shared. Reports
// per prediction the wall time of one thread's stretch, the processor time of the predicting
// threads (each measured on its own thread: the process's total is brought up to date only at the
// scheduler's ticks, too coarse for stretches of a few milliseconds; the CPU column is the calling
// thread's only, which waits) and their page faults.
// Comparing 4 threads with 1 shows what concurrent predictions share; running the binary as 4
// processes side by side (--benchmark_filter=.../1/...) shows what the machine itself adds.
//   SONARIC_COREML_THREADS=1 build/release/bench/Sonaric/ASR/Batch/ConcurrentPredictionBench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonaric;

constexpr const char* kModels[] = {"preprocessor", "encoder", "decoder", "joint"};
// Predictions per thread per iteration, by model: a few milliseconds of work each.
constexpr int kPredictions[] = {60, 100, 4000, 4000};

const fs::path& releaseFolder() {
    static const fs::path folder = [] {
        AppLogger::setMirrorsToConsole(false);
        const fs::path root =
            fs::temp_directory_path() / ("sonaric-concurrent-prediction-bench-" + std::to_string(::getpid()));
        asrtest::writeTinyRelease(root / "parakeet-zarin", AsrModelVersion::zarin);
        return root / "parakeet-zarin";
    }();
    return folder;
}

AsrModels loadModels() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return AsrModels::loadLocal(releaseFolder(), AsrModelVersion::zarin, configuration);
}

std::shared_ptr<coreml::MLModel> modelOf(const AsrModels& models, std::int64_t which) {
    switch (which) {
        case 0: return models.preprocessor();
        case 1: return models.encoder();
        case 2: return models.decoder();
        default: return models.joint();
    }
}

// Inputs of the declared shapes: floats varying over the array, lengths as long as the array they
// measure (the first input's last dimension), other integers 1.
coreml::MLDictionaryFeatureProvider inputsOf(const coreml::MLModel& model) {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> arrays;
    std::int64_t measured = 1;
    for (const auto& description : model.modelDescription().inputDescriptions()) {
        const auto& constraint = *description.multiArrayConstraint;
        auto array = std::make_shared<coreml::MLMultiArray>(constraint.shape, constraint.dataType);
        const bool integer = constraint.dataType == coreml::MLMultiArrayDataType::Int32;
        if (arrays.empty() && !constraint.shape.empty()) measured = constraint.shape.back();
        for (std::int64_t i = 0; i < array->count(); ++i) {
            if (!integer)
                array->set(i, 0.25 + 0.5 * static_cast<double>(i % 97) / 97.0);
            else
                array->set(i, description.name.find("length") != std::string::npos ? measured : 1);
        }
        arrays.emplace(description.name, std::move(array));
    }
    return coreml::MLDictionaryFeatureProvider(arrays);
}

std::int64_t threadProcessorNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long threadPageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// {model, threads, own models}
void BM_ConcurrentPredictions(benchmark::State& state) {
    const std::int64_t which = state.range(0);
    const auto threads = static_cast<std::size_t>(state.range(1));
    const bool own = state.range(2) != 0;
    const int predictions = kPredictions[which];
    std::vector<AsrModels> sets;
    sets.push_back(loadModels());
    while (own && sets.size() < threads) sets.push_back(loadModels());
    std::vector<std::shared_ptr<coreml::MLModel>> models;
    // Each thread's inputs are made on that thread the first time, as a decoding worker makes its
    // own: made side by side on one thread, one thread's arrays shared cache lines with another's,
    // whose reference counts every prediction writes.
    std::vector<std::unique_ptr<coreml::MLDictionaryFeatureProvider>> inputs(threads);
    std::vector<std::shared_ptr<coreml::MLState>> states;
    for (std::size_t t = 0; t < threads; ++t) {
        models.push_back(modelOf(sets[own ? t : 0], which));
        states.push_back(models.back()->modelDescription().stateDescriptions().empty() ? nullptr
                                                                                       : models.back()->makeState());
    }
    const auto predictOnce = [&](std::size_t t) {
        if (!inputs[t]) inputs[t] = std::make_unique<coreml::MLDictionaryFeatureProvider>(inputsOf(*models[t]));
        auto output = states[t] ? models[t]->prediction(*inputs[t], *states[t]) : models[t]->prediction(*inputs[t]);
        benchmark::DoNotOptimize(output);
    };

    // The threads live for the whole benchmark, as decoding workers do for a recording: each keeps
    // its allocator arena and its executor contexts warm in its own core's caches.
    double wall = 0;
    std::atomic<std::int64_t> processorNanoseconds{0}, faults{0};
    std::atomic<bool> done{false};
    std::barrier start(static_cast<std::ptrdiff_t>(threads + 1));
    std::barrier finish(static_cast<std::ptrdiff_t>(threads + 1));
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            predictOnce(t);
            for (;;) {
                start.arrive_and_wait();
                if (done.load()) return;
                const std::int64_t processorBefore = threadProcessorNanoseconds();
                const long faultsBefore = threadPageFaults();
                for (int i = 0; i < predictions; ++i) predictOnce(t);
                processorNanoseconds += threadProcessorNanoseconds() - processorBefore;
                faults += threadPageFaults() - faultsBefore;
                finish.arrive_and_wait();
            }
        });
    for (auto _ : state) {
        start.arrive_and_wait();
        const auto started = std::chrono::steady_clock::now();
        finish.arrive_and_wait();
        wall += benchsupport::secondsSince(started);
    }
    done = true;
    start.arrive_and_wait();
    workers.clear();
    const double processor = static_cast<double>(processorNanoseconds.load()) / 1e9;
    const double made = static_cast<double>(state.iterations()) * static_cast<double>(predictions);
    state.SetLabel(kModels[which]);
    state.counters["wall_us_per_prediction"] = wall / made * 1e6;
    state.counters["cpu_us_per_prediction"] = processor / (made * static_cast<double>(threads)) * 1e6;
    state.counters["faults_per_prediction"] =
        static_cast<double>(faults.load()) / (made * static_cast<double>(threads));
}
BENCHMARK(BM_ConcurrentPredictions)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 4}, {0, 1}})
    ->ArgNames({"model", "threads", "own"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
