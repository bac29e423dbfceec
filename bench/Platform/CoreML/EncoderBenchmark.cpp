// Throughput of one 15-second window through a synthetic 0.6-billion-parameter conformer encoder,
// against the machine's single-precision FMA peak measured in the same run.
//
//   CoreMLEncoderBenchmark [--runs 5] [--layers 24] [--bf16] [--half] [--weights fp16|fp32|int8] [--bundle DIR]
//                          [--startup [--rounds 3]]
//
// An fp16 program (--half) takes bf16 operands in its large products by default where the processor
// has bf16 instructions; --bf16 times it with single-precision operands first, then with bf16 ones.
//
// The bundle is generated once (about 1.2 GB of fp16 weights) into DIR (default: a folder under the
// temporary directory) and reused. Run with the release preset on an otherwise idle machine; the
// machine load at the start and end is printed, since other work on the cores lowers both figures.
// Also reported: load plus first prediction (planning and weight layout) against a steady window,
// and the peak resident memory of loading and running the model against the size of its weights
// file (the process's peak is reset after the bundle is generated).
//
// With --startup, starts are measured as a user meets them, each in a process of its own: a start
// without the layout cache, a first start with an empty cache folder, and a second start with the
// folder the first one filled (the cache's entries then sit in the system's file cache, as after any
// recent run). Each reports load plus first prediction against its own steady window, the processor
// time of the whole process up to its first result, its peak resident memory, and how much of the
// files it maps (the cache's entries) the processor reaches through 2 MB page-table entries after
// its windows ("file 2M GB"); rounds alternate the three kinds, and medians are printed.

#include <CLI/CLI.hpp>

#include "Platform/CoreML/Compute/Pages.hpp"

#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "bench/Platform/CoreML/FmaProbe.hpp"
#include "bench/Platform/CoreML/SyntheticEncoder.hpp"
#include "bench/Support/ProcessMeasures.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using benchsupport::loadAverage;
using benchsupport::processorSeconds;
using benchsupport::secondsSince;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// A memory figure of this process from /proc/self/status ("VmHWM:" the peak resident memory,
// "VmRSS:" the current one) in bytes, 0 where unknown.
double residentBytes(const char* key) {
    return benchsupport::statusKiB("self", key) * 1024.0;
}

std::uintmax_t weightFileBytes(const fs::path& bundle) {
    std::error_code error;
    const auto size = fs::file_size(bundle / "weights" / "weight.bin", error);
    return error ? 0 : size;
}

struct WindowResult {
    double loadSeconds = 0, firstSeconds = 0, peakBytes = 0;
    double filePmdBytes = 0;            // of the mapped files, what is mapped 2 MB at a time after the windows
    double firstProcessorSeconds = 0;   // of the whole process, up to the first prediction's result
    long firstPageFaults = 0;           // of the whole process, up to the first prediction's result
    double windowProcessorSeconds = 0;  // of the whole process during a steady window (median)
    double medianSeconds = 0, bestSeconds = 0;
    std::vector<double> seconds, peaks;  // each window, and the probe taken right after it
};

// Times `runs` windows; after each one the FMA peak is probed again, so that the peak the windows are
// compared with is sampled over the same stretch of time (on a shared machine both move together).
WindowResult timeWindows(const fs::path& bundle, const coreml::bench::EncoderConfig& config, int runs,
                         bool probe = true) {
    benchsupport::resetPeakResidentMemory();
    std::printf("  resident before loading: %.2f GB\n", residentBytes("VmRSS:") / 1e9);
    auto start = clock_type::now();
    auto model = coreml::MLModel::load(bundle);
    const double loadSeconds = secondsSince(start);
    const double loadedBytes = residentBytes("VmRSS:");
    auto input = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{1, config.melBins, config.frames},
        config.halfActivations ? coreml::MLMultiArrayDataType::Float16 : coreml::MLMultiArrayDataType::Float32);
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::int64_t i = 0; i < input->count(); ++i)
        input->set(i, coreml::Number(static_cast<double>(normal(random))));
    coreml::MLDictionaryFeatureProvider features({{"audio_signal", input}});
    start = clock_type::now();
    model->prediction(features);  // plans the buffers and lays out the weights
    WindowResult result;
    result.loadSeconds = loadSeconds;
    result.firstSeconds = secondsSince(start);
    result.firstProcessorSeconds = processorSeconds();
    result.firstPageFaults = benchsupport::minorPageFaults();
    std::printf("  resident after loading %.2f GB, after the first prediction %.2f GB\n", loadedBytes / 1e9,
                residentBytes("VmRSS:") / 1e9);
    std::printf("  load %.3f s, first prediction (planning, weight layout) %.3f s\n", loadSeconds, result.firstSeconds);
    std::vector<double> windowProcessor;
    for (int r = 0; r < runs; ++r) {
        start = clock_type::now();
        const double processorStart = processorSeconds();
        model->prediction(features);
        result.seconds.push_back(secondsSince(start));
        windowProcessor.push_back(processorSeconds() - processorStart);
        if (probe) result.peaks.push_back(coreml::bench::measureFmaPeak(0.25).gflops);
    }
    result.peakBytes = residentBytes("VmHWM:");
    result.filePmdBytes = benchsupport::filePmdMappedKiB("self") * 1024.0;
    std::printf(
        "  resident after the windows: %.2f GB (anonymous %.2f GB, mapped files %.2f GB, of them on 2 MB pages %.2f "
        "GB)\n",
        residentBytes("VmRSS:") / 1e9, residentBytes("RssAnon:") / 1e9, residentBytes("RssFile:") / 1e9,
        result.filePmdBytes / 1e9);
    result.medianSeconds = median(result.seconds);
    result.windowProcessorSeconds = median(windowProcessor);
    result.bestSeconds = *std::min_element(result.seconds.begin(), result.seconds.end());
    return result;
}

// ---- starts in processes of their own

constexpr const char* kStartupLine = "startup-result";

// One start in this process (the child side of --startup): one line for the parent to read.
int childStart(const fs::path& bundle, const coreml::bench::EncoderConfig& config, int runs) {
    const WindowResult r = timeWindows(bundle, config, runs, false);
    std::printf("%s %.6f %.6f %.6f %.6f %.0f %.0f %ld\n", kStartupLine, r.loadSeconds + r.firstSeconds, r.medianSeconds,
                r.firstProcessorSeconds, r.windowProcessorSeconds, r.peakBytes, r.filePmdBytes, r.firstPageFaults);
    return 0;
}

struct StartResult {
    double firstSeconds = 0, windowSeconds = 0, processorSeconds = 0, windowProcessorSeconds = 0, peakBytes = 0;
    double filePmdBytes = 0, pageFaults = 0;
};

// Runs this program again with `arguments` and the layout cache set to `cache` ("0": off), and
// reads its result line.
StartResult runStart(std::vector<std::string> arguments, const std::string& cache) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SONARIC_COREML_LAYOUT_CACHE=", 28) != 0) environment.emplace_back(*e);
    environment.push_back("SONARIC_COREML_LAYOUT_CACHE=" + cache);
    arguments.insert(arguments.begin(), "/proc/self/exe");
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        throw std::runtime_error("could not start the measured process");
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    StartResult result;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string tag;
        if (fields >> tag && tag == kStartupLine)
            fields >> result.firstSeconds >> result.windowSeconds >> result.processorSeconds >>
                result.windowProcessorSeconds >> result.peakBytes >> result.filePmdBytes >> result.pageFaults;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.windowSeconds <= 0)
        throw std::runtime_error("the measured process failed:\n" + text);
    return result;
}

void measureStarts(const std::vector<std::string>& childArguments, const fs::path& bundle, int rounds) {
    const fs::path cache = bundle.parent_path() / ("layout-cache-" + std::to_string(::getpid()));
    std::map<std::string, std::vector<StartResult>> results;
    const char* kinds[] = {"no cache", "first start, empty cache", "second start, warm cache"};
    // A start's wall time is the host's as much as the program's where fresh memory is slow to fault
    // in: the cost per page is probed before and after the rounds, beside each start's count of faults.
    const double smallBefore = benchsupport::pageFaultMicroseconds(false);
    const double hugeBefore = benchsupport::pageFaultMicroseconds(true);
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(cache);
        results[kinds[0]].push_back(runStart(childArguments, "0"));
        results[kinds[1]].push_back(runStart(childArguments, cache.string()));
        results[kinds[2]].push_back(runStart(childArguments, cache.string()));
        std::printf("round %d of %d done (load average %s)\n", round + 1, rounds, loadAverage().c_str());
    }
    // Length and disk space: entries of 2 MB and more have a hole before their laid-out bytes.
    std::uintmax_t cacheBytes = 0, cacheBlocks = 0;
    for (const auto& item : fs::directory_iterator(cache)) {
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        cacheBytes += static_cast<std::uintmax_t>(info.st_size);
        cacheBlocks += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    }
    fs::remove_all(cache);
    std::printf(
        "page faults on fresh memory (one thread): 4 KB pages %.2f us each before the rounds, %.2f after; "
        "2 MB pages %.0f us, %.0f\n",
        smallBefore, benchsupport::pageFaultMicroseconds(false), hugeBefore, benchsupport::pageFaultMicroseconds(true));
    const double file = static_cast<double>(weightFileBytes(bundle));
    std::printf("layout cache: %.2f GB long, %.2f GB on disk, for a %.2f GB weights file\n",
                static_cast<double>(cacheBytes) / 1e9, static_cast<double>(cacheBlocks) / 1e9, file / 1e9);
    // On a loaded machine the wall-clock ratio moves with the load; the processor time up to the first
    // result against a steady window's is the steadier figure.
    std::printf("%-26s %12s %10s %8s %13s %13s %8s %8s %10s %9s\n", "start (median of rounds)", "load+first s",
                "window s", "windows", "first CPU s", "window CPU s", "CPU x", "peak GB", "file 2M GB", "faults k");
    for (const char* kind : kinds) {
        const auto& r = results[kind];
        auto pick = [&](double StartResult::*field) {
            std::vector<double> v;
            for (const auto& x : r) v.push_back(x.*field);
            return median(v);
        };
        std::vector<double> ratios, processorRatios;
        for (const auto& x : r) {
            ratios.push_back(x.firstSeconds / x.windowSeconds);
            processorRatios.push_back(x.processorSeconds / x.windowProcessorSeconds);
        }
        std::printf("%-26s %12.3f %10.3f %8.2f %13.2f %13.2f %8.2f %8.2f %10.2f %9.1f\n", kind,
                    pick(&StartResult::firstSeconds), pick(&StartResult::windowSeconds), median(ratios),
                    pick(&StartResult::processorSeconds), pick(&StartResult::windowProcessorSeconds),
                    median(processorRatios), pick(&StartResult::peakBytes) / 1e9,
                    pick(&StartResult::filePmdBytes) / 1e9, pick(&StartResult::pageFaults) / 1e3);
    }
}

// One configuration's windows against the FMA peak, its processor time, start and memory.
void reportWindows(const char* label, const WindowResult& r, double macs, double peak, const fs::path& bundle) {
    const double gflops = 2 * macs / r.medianSeconds / 1e9;
    std::printf("%s: median %.1f ms per window (best %.1f ms), %.0f GFLOP/s effective, %.1f%% of the FMA peak\n", label,
                r.medianSeconds * 1e3, r.bestSeconds * 1e3, gflops, 100 * gflops / peak);
    // The same, each window against the probe taken right after it: on a machine whose load
    // changes during the run, this pairs each figure with the peak of its own moment.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r.seconds.size(); ++i)
        ratios.push_back(100 * 2 * macs / r.seconds[i] / 1e9 / r.peaks[i]);
    std::printf("%s, window by window: median %.1f%% of the probe after it (", label, median(ratios));
    for (std::size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.1f", i ? " " : "", ratios[i]);
    std::printf(")\n");
    std::printf("%s: process CPU per window %.3f s (all threads, median), %.2f cores busy\n", label,
                r.windowProcessorSeconds, r.windowProcessorSeconds / r.medianSeconds);
    std::printf("%s: load + first prediction %.3f s = %.2f steady windows (median)\n", label,
                r.loadSeconds + r.firstSeconds, (r.loadSeconds + r.firstSeconds) / r.medianSeconds);
    const double file = static_cast<double>(weightFileBytes(bundle));
    if (r.peakBytes > 0)
        std::printf("%s: peak resident memory %.2f GB while loading and running, %.2fx the weights file (%.2f GB)\n",
                    label, r.peakBytes / 1e9, file > 0 ? r.peakBytes / file : 0.0, file / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    // What an application loading large models does to keep the weight layout's temporaries from
    // fragmenting the heap under the laid-out weights (the peak memory reported below counts it).
    coreml::compute::keepLargeBlocksMapped();
    CLI::App app{"Synthetic conformer encoder throughput against the FMA peak"};
    coreml::bench::EncoderConfig config;
    int runs = 5;
    bool bf16 = false;
    std::string bundleDir;
    app.add_option("--runs", runs, "Timed windows (median reported)")->check(CLI::PositiveNumber);
    app.add_option("--layers", config.layers, "Conformer layers")->check(CLI::PositiveNumber);
    app.add_option("--frames", config.frames, "Feature frames per window (10 ms each)")->check(CLI::Range(16, 100000));
    app.add_flag("--half", config.halfActivations, "fp16 activations (computed in fp32, rounded between operations)");
    std::string weights = "fp16";
    app.add_option("--weights", weights, "Weight storage of the products and convolutions")
        ->check(CLI::IsMember({"fp16", "fp32", "int8"}));
    app.add_flag("--bf16", bf16,
                 "Time single-precision operands, then the bf16 path (large products with bf16 operands)");
    app.add_option("--bundle", bundleDir, "Folder for the generated bundles");
    bool startup = false, childStartOnly = false;
    int rounds = 3;
    app.add_flag("--startup", startup, "Time first and second starts, each in a process of its own");
    app.add_option("--rounds", rounds, "Rounds of starts (medians reported)")->check(CLI::PositiveNumber);
    app.add_flag("--child-start", childStartOnly, "One start, reported in one line (used by --startup)");
    CLI11_PARSE(app, argc, argv);

    config.weights = weights == "fp32"   ? coreml::bench::EncoderConfig::Weights::fp32
                     : weights == "int8" ? coreml::bench::EncoderConfig::Weights::int8
                                         : coreml::bench::EncoderConfig::Weights::fp16;
    if (bundleDir.empty()) bundleDir = (fs::temp_directory_path() / "sonaric-encoder-benchmark").string();
    const fs::path bundle = fs::path(bundleDir) / coreml::bench::bundleName(config);

    if (childStartOnly) return childStart(bundle, config, runs);
    // The in-process figures are of a start that lays every weight out, as before the layout cache,
    // unless the cache is asked for: --startup measures it in processes of their own.
    if (!std::getenv("SONARIC_COREML_LAYOUT_CACHE")) {
        coreml::compute::LayoutCacheSettings off;
        off.enabled = false;
        coreml::compute::setLayoutCacheSettings(off);
    }

    std::printf("load average at start: %s (cores: %d)\n", loadAverage().c_str(), coreml::compute::maxThreads());
    std::printf("matrix library: %s\n",
                std::string(coreml::compute::gemmLibraryName(coreml::compute::gemmLibrary())).c_str());
    std::vector<double> peaks;
    peaks.push_back(coreml::bench::measureFmaPeak().gflops);

    const double macs = coreml::bench::multiplyAdds(config);
    std::printf(
        "encoder: %lld layers, hidden %lld, %lld -> %lld frames, %.1f M parameters, %.1f G multiply-adds per window\n",
        static_cast<long long>(config.layers), static_cast<long long>(config.hidden),
        static_cast<long long>(config.frames), static_cast<long long>(coreml::bench::encodedFrames(config)),
        static_cast<double>(coreml::bench::parameterCount(config)) / 1e6, macs / 1e9);
    if (!fs::exists(bundle)) {
        fs::create_directories(bundleDir);
        auto start = clock_type::now();
        coreml::bench::writeSyntheticEncoder(config, bundle);
        std::printf("generated %s in %.1f s\n", bundle.c_str(), secondsSince(start));
        // The generator's freed memory would otherwise stay in the heap and count towards the model's
        // peak (the peak starts again from the resident memory at loading).
        ::malloc_trim(0);
    }

    if (startup) {
        std::vector<std::string> childArguments = {"--child-start",
                                                   "--runs",
                                                   std::to_string(runs),
                                                   "--layers",
                                                   std::to_string(config.layers),
                                                   "--frames",
                                                   std::to_string(config.frames),
                                                   "--weights",
                                                   weights,
                                                   "--bundle",
                                                   bundleDir};
        if (config.halfActivations) childArguments.push_back("--half");
        measureStarts(childArguments, bundle, rounds);
        std::printf("load average at end: %s\n", loadAverage().c_str());
        return 0;
    }

    // With --bf16 the first pass keeps single-precision operands (an fp16 program would otherwise take
    // bf16 operands by default), so that the two passes compare the paths.
    if (bf16) ::setenv("SONARIC_COREML_BF16", "0", 1);
    const bool defaultBf16 = coreml::compute::bf16Products(config.halfActivations);
    const WindowResult fp32 = timeWindows(bundle, config, runs);

    WindowResult low;
    if (bf16) {
        ::setenv("SONARIC_COREML_BF16", "1", 1);
        if (!coreml::compute::bf16Requested()) {
            std::printf("bf16: this processor has no bf16 instructions; skipped\n");
            bf16 = false;
        } else {
            low = timeWindows(bundle, config, runs);
        }
        ::unsetenv("SONARIC_COREML_BF16");
    }

    // Every probe of the run: the one before the first window and those after each window.
    peaks.insert(peaks.end(), fp32.peaks.begin(), fp32.peaks.end());
    peaks.insert(peaks.end(), low.peaks.begin(), low.peaks.end());
    const double peak = median(peaks);
    std::printf("FMA peak (fp32, %d threads): %.0f GFLOP/s (probes:", coreml::compute::maxThreads(), peak);
    for (double p : peaks) std::printf(" %.0f", p);
    std::printf(")\n");
    std::printf("weights: %s\n", coreml::bench::weightsName(config.weights));
    reportWindows(config.halfActivations ? (defaultBf16 ? "fp16 activations, bf16 products" : "fp16 activations")
                                         : (defaultBf16 ? "fp32, bf16 products" : "fp32"),
                  fp32, macs, peak, bundle);
    if (bf16) reportWindows("bf16 products", low, macs, peak, bundle);
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return 0;
}
