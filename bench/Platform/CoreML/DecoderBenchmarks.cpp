// Per-call latency of the small predictions a transducer decoder makes for every emitted token: a
// predictor step (embedding and LSTM steps of hidden size 640, through the lstm operation) and a
// joint step (encoder and predictor projections, ReLU, the output layer over the tokens and 5
// durations, and the argmax of each part), with fp32 and with fp16 weights (as converted models store
// them), in two sizes: small (one LSTM layer, 1025 tokens) and real (two LSTM layers and an
// 8193 x 640 embedding; 8193 tokens and 5 durations, 8198 logits), and the real graph at a tiny size
// (hidden size 8, 17 tokens) for the serial work of a call. Targets at the real size: predictor
// at most 50 µs and joint at most 60 µs per call with fp16 weights on a quiet machine, fp32 no worse
// than twice that. A decode loop alternates the two models (as a transducer's greedy search does), so
// their weights compete for the cores' caches. Each benchmark also reports the processor time of the
// whole process per call (every thread: workers that spin between calls count), which a decode loop
// must keep near its wall time times the threads doing useful work. The predictor and joint steps
// also report the median and the 10th, 90th and 99th percentiles of their calls: on a machine shared
// with other work, preempted calls drag the mean far from what a call costs when it has the cores, and
// the upper percentiles show how far. They also report the share of calls that began with workers
// asleep (parked_calls_pct) and the median of those calls beside that of the others: where most calls
// begin short-handed, other work holds the cores and the figures say little about the step itself. A
// single-thread benchmark of one core's slice shows the few-row kernels' own speed, which a busy
// machine disturbs less, and another the same for every slice of the real steps' products as cut for
// 1 to 8 threads (a slice's end in narrower kernel blocks). Two more put the steps' figures in
// context: the least time this machine's memory allows a call (each thread passing over just its
// slice of the weights' bytes, the two models taking turns in the caches), and the share of a decode
// loop's time spent in calls during which a worker lost its core. The machine's load and FMA peak are
// printed first, the peak resident memory last. A last probe shows whether one thread's slice of the
// weights stays in a core's cache at all, processor by processor. Run with the release preset.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/FewRowPanels.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Executor/OpKernel.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/MemoryPages.hpp"
#include "bench/Platform/CoreML/BenchBundles.hpp"
#include "bench/Platform/CoreML/FmaProbe.hpp"
#include "bench/Support/ProcessMeasures.hpp"

namespace {

using namespace coreml;
using mil::DataType;
namespace fs = std::filesystem;

bool hasOp(std::string_view type) {
    return exec::OpRegistry::instance().find(type) != nullptr;
}

constexpr std::int64_t kDurations = 5;

struct Size {
    const char* name;
    std::int64_t vocabulary, layers, hidden, encoder;
};
// "tiny" keeps the real graph with next to no arithmetic, for the serial work of a call.
constexpr Size kSizes[] = {{"small", 1025, 1, 640, 1024}, {"real", 8193, 2, 640, 1024}, {"tiny", 17, 2, 8, 8}};

std::string bundleName(const char* part, DataType type, const Size& size) {
    return std::string(part) + "-" + std::string(mil::dataTypeName(type)) + "-" + size.name + ".mlmodelc";
}

// Inputs "targets" [1, 1], "h_in" and "c_in" [layers, 1, 640]; outputs "decoder", "h_out", "c_out".
std::shared_ptr<MLModel> predictorStep(DataType type, const Size& size) {
    BundleWriter writer;
    auto& f = writer.function();
    auto token = f.input("targets", DataType::int32, {1, 1});
    auto h = f.input("h_in", type, {size.layers, 1, size.hidden});
    auto c = f.input("c_in", type, {size.layers, 1, size.hidden});
    auto table = f.constant("embedding", bench::randomTensor(type, {size.vocabulary, size.hidden}, 0.5f, 1));
    auto x =
        f.op("gather", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"indices", token}, {"x", table}}, "emb");
    std::vector<BundleWriter::Var> hs, cs;
    for (std::int64_t l = 0; l < size.layers; ++l) {
        const std::string n = std::to_string(l);
        const auto layer = static_cast<std::int32_t>(l);
        // Layer l's row of a [layers, 1, 640] state.
        auto row = [&](const BundleWriter::Var& state, const std::string& name) {
            return f.op("slice_by_index",
                        {{"begin", BundleWriter::int32s({layer, 0, 0})},
                         {"end", BundleWriter::int32s({layer + 1, 1, static_cast<std::int32_t>(size.hidden)})},
                         {"squeeze_mask", BundleWriter::bools({true, false, false})},
                         {"x", state}},
                        name);
        };
        auto hl = row(h, "h" + n), cl = row(c, "c" + n);
        auto outs = f.opMulti(
            "lstm",
            {{"bias", f.constant("b" + n, bench::randomTensor(type, {4 * size.hidden}, 0.05f, 2 + 3 * l))},
             {"direction", BundleWriter::string("forward")},
             {"initial_c", cl},
             {"initial_h", hl},
             {"output_sequence", BundleWriter::boolean(true)},
             {"weight_hh",
              f.constant("whh" + n, bench::randomTensor(type, {4 * size.hidden, size.hidden}, 0.04f, 3 + 3 * l))},
             {"weight_ih",
              f.constant("wih" + n, bench::randomTensor(type, {4 * size.hidden, size.hidden}, 0.04f, 4 + 3 * l))},
             {"x", x}},
            {"y" + n, "h_out" + n, "c_out" + n});
        x = outs[0];
        hs.push_back(outs[1]);
        cs.push_back(outs[2]);
    }
    f.output(f.op("identity", {{"x", x}}, "decoder"));
    auto stack = [&](const std::vector<BundleWriter::Var>& parts, const std::string& name) {
        return f.op("stack", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"values", parts}}, name);
    };
    f.output(stack(hs, "h_out"));
    f.output(stack(cs, "c_out"));
    const auto path = bench::scratchDirectory("decoder") / bundleName("Predictor", type, size);
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

std::shared_ptr<MLModel> jointStep(DataType type, const Size& size) {
    const auto vocabulary = static_cast<std::int32_t>(size.vocabulary),
               logitCount = vocabulary + static_cast<std::int32_t>(kDurations);
    BundleWriter writer;
    auto& f = writer.function();
    auto enc = f.input("encoder_step", type, {1, 1, size.encoder});
    auto pred = f.input("decoder_step", type, {1, 1, size.hidden});
    auto e = f.op("linear",
                  {{"bias", f.constant("be", bench::randomTensor(type, {size.hidden}, 0.05f, 5))},
                   {"weight", f.constant("we", bench::randomTensor(type, {size.hidden, size.encoder}, 0.03f, 6))},
                   {"x", enc}},
                  "e");
    auto p = f.op("linear",
                  {{"bias", f.constant("bp", bench::randomTensor(type, {size.hidden}, 0.05f, 7))},
                   {"weight", f.constant("wp", bench::randomTensor(type, {size.hidden, size.hidden}, 0.03f, 8))},
                   {"x", pred}},
                  "p");
    auto act = f.op("relu", {{"x", f.op("add", {{"x", e}, {"y", p}}, "sum")}}, "act");
    auto logits = f.op("linear",
                       {{"bias", f.constant("bo", bench::randomTensor(type, {logitCount}, 0.05f, 9))},
                        {"weight", f.constant("wo", bench::randomTensor(type, {logitCount, size.hidden}, 0.03f, 10))},
                        {"x", act}},
                       "logits");
    if (hasOp("reduce_argmax")) {
        auto tokens = f.op("slice_by_index",
                           {{"begin", BundleWriter::int32s({0, 0, 0})},
                            {"end", BundleWriter::int32s({1, 1, vocabulary})},
                            {"x", logits}},
                           "token_logits");
        auto durations = f.op("slice_by_index",
                              {{"begin", BundleWriter::int32s({0, 0, vocabulary})},
                               {"end", BundleWriter::int32s({1, 1, logitCount})},
                               {"x", logits}},
                              "duration_logits");
        f.output(f.op("reduce_argmax",
                      {{"axis", BundleWriter::scalar(DataType::int32, -1)},
                       {"keep_dims", BundleWriter::boolean(false)},
                       {"x", tokens}},
                      "token"));
        f.output(f.op("reduce_argmax",
                      {{"axis", BundleWriter::scalar(DataType::int32, -1)},
                       {"keep_dims", BundleWriter::boolean(false)},
                       {"x", durations}},
                      "duration"));
    } else {
        f.output(logits);
    }
    const auto path = bench::scratchDirectory("decoder") / bundleName("Joint", type, size);
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

// Process processor time per iteration (all threads), in µs, as a counter next to the wall time.
class ProcessorTime {
public:
    ProcessorTime() : start_(benchsupport::processorSeconds()) {}
    void report(benchmark::State& state) const {
        const double perCall = (benchsupport::processorSeconds() - start_) / static_cast<double>(state.iterations());
        state.counters["process_cpu_us"] = perCall * 1e6;
    }

private:
    double start_;
};

// Wall time of each call, for the median and percentiles of the calls, and whether the call began
// with workers of the process's pool asleep (parked_calls_pct): such a call waits for them to wake or
// does their share on the threads that are awake. On a quiet machine a decode loop's calls follow
// each other within the workers' spin and few calls should begin so; those that do (after another
// process took a worker's core) show their own median beside that of the calls that found every
// worker awake, which tells a slow step from a short-handed one.
class CallTimes {
public:
    template <typename F>
    void time(F&& call) {
        const bool parked = compute::ThreadPool::instance().parkedWorkers() > 0;
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        (parked ? parked_ : awake_).push_back(nanoseconds);
    }
    // Counters named `prefix` + their name, for benchmarks that time several kinds of call.
    void report(benchmark::State& state, const std::string& prefix = "") {
        std::vector<std::int64_t> all(awake_);
        all.insert(all.end(), parked_.begin(), parked_.end());
        if (all.empty()) return;
        state.counters[prefix + "median_us"] = at(all, 0.5);
        state.counters[prefix + "p10_us"] = at(all, 0.1);
        state.counters[prefix + "p90_us"] = at(all, 0.9);
        state.counters[prefix + "p99_us"] = at(all, 0.99);
        state.counters[prefix + "parked_calls_pct"] =
            100.0 * static_cast<double>(parked_.size()) / static_cast<double>(all.size());
        if (!awake_.empty()) state.counters[prefix + "median_awake_us"] = at(awake_, 0.5);
        if (!parked_.empty()) state.counters[prefix + "median_parked_us"] = at(parked_, 0.5);
    }

private:
    // The q-quantile of `nanoseconds` (sorted here), in µs.
    static double at(std::vector<std::int64_t>& nanoseconds, double q) {
        std::sort(nanoseconds.begin(), nanoseconds.end());
        return static_cast<double>(
                   nanoseconds[static_cast<std::size_t>(q * static_cast<double>(nanoseconds.size() - 1))]) /
               1e3;
    }

    std::vector<std::int64_t> awake_, parked_;
};

MLMultiArrayDataType arrayType(DataType type) {
    return type == DataType::fp16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
}

void BM_PredictorStep(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    const Size& size = kSizes[state.range(1)];
    auto model = predictorStep(type, size);
    auto token = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
    auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{size.layers, 1, size.hidden}, arrayType(type));
    auto c = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{size.layers, 1, size.hidden}, arrayType(type));
    MLDictionaryFeatureProvider input({{"targets", token}, {"h_in", h}, {"c_in", c}});
    std::int64_t t = 0;
    CallTimes calls;
    ProcessorTime cpu;
    for (auto _ : state) {
        token->set(0, Number(static_cast<std::int64_t>(++t % size.vocabulary)));
        calls.time([&] { benchmark::DoNotOptimize(model->prediction(input)); });
    }
    cpu.report(state);
    calls.report(state);
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights, " + size.name + " size");
}
BENCHMARK(BM_PredictorStep)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JointStep(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    const Size& size = kSizes[state.range(1)];
    auto model = jointStep(type, size);
    MLDictionaryFeatureProvider input(
        {{"encoder_step",
          std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, size.encoder}, arrayType(type))},
         {"decoder_step",
          std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, size.hidden}, arrayType(type))}});
    CallTimes calls;
    ProcessorTime cpu;
    for (auto _ : state) calls.time([&] { benchmark::DoNotOptimize(model->prediction(input)); });
    cpu.report(state);
    calls.report(state);
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights, " + size.name + " size" +
                   (hasOp("reduce_argmax") ? ", argmax outputs" : ", logits output"));
}
BENCHMARK(BM_JointStep)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The serial work of a decoder step's call apart from its arithmetic: the predictor's (0) and the
// joint's (1) graphs at the tiny size, with fp32 and fp16 weights, each call timed after a 24 MB pass
// over other memory (a decoder's other model and the encoder's output push the step's bookkeeping out
// of the calling core's caches between tokens). Reports the median, 10th and 90th percentiles of the
// calls' wall time and the median of the calling thread's processor time per call (call_cpu_us), which
// other work on the machine disturbs far less than the wall time. Run with SONARIC_COREML_THREADS=1
// for one thread's figures.
void BM_StepSerialWork(benchmark::State& state) {
    const bool joint = state.range(0) == 1;
    const DataType type = state.range(1) ? DataType::fp16 : DataType::fp32;
    const Size& size = kSizes[2];
    auto model = joint ? jointStep(type, size) : predictorStep(type, size);
    auto token = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
    const auto array = [&](std::vector<std::int64_t> shape) {
        return std::make_shared<MLMultiArray>(std::move(shape), arrayType(type));
    };
    MLDictionaryFeatureProvider input =
        joint ? MLDictionaryFeatureProvider(
                    {{"encoder_step", array({1, 1, size.encoder})}, {"decoder_step", array({1, 1, size.hidden})}})
              : MLDictionaryFeatureProvider({{"targets", token},
                                             {"h_in", array({size.layers, 1, size.hidden})},
                                             {"c_in", array({size.layers, 1, size.hidden})}});
    std::vector<unsigned char> other(std::size_t{24} << 20);
    const auto threadSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    std::vector<double> callSeconds;
    std::int64_t t = 0;
    CallTimes calls;
    for (auto _ : state) {
        std::memset(other.data(), static_cast<int>(t & 0xff), other.size());
        benchmark::ClobberMemory();
        token->set(0, Number(static_cast<std::int64_t>(++t % size.vocabulary)));
        const double before = threadSeconds();
        calls.time([&] { benchmark::DoNotOptimize(model->prediction(input)); });
        callSeconds.push_back(threadSeconds() - before);
    }
    calls.report(state);
    if (!callSeconds.empty()) {
        std::sort(callSeconds.begin(), callSeconds.end());
        state.counters["call_cpu_us"] = callSeconds[callSeconds.size() / 2] * 1e6;
    }
    state.SetLabel(std::string(joint ? "joint" : "predictor") + ", " + std::string(mil::dataTypeName(type)) +
                   " weights, tiny size, caches passed over before each call");
}
BENCHMARK(BM_StepSerialWork)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The real-size predictor and joint of `type` with their inputs, for benchmarks of a decode loop:
// nextToken() feeds the predictor the next token of a walk over the vocabulary.
struct DecodeLoop {
    explicit DecodeLoop(DataType type)
        : predictor(predictorStep(type, size)),
          joint(jointStep(type, size)),
          token(std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32)),
          predictorInput({{"targets", token}, {"h_in", state(type)}, {"c_in", state(type)}}),
          jointInput({{"encoder_step",
                       std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, size.encoder}, arrayType(type))},
                      {"decoder_step", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, size.hidden},
                                                                      arrayType(type))}}) {}

    void nextToken() { token->set(0, Number(static_cast<std::int64_t>(++t % size.vocabulary))); }

    const Size& size = kSizes[1];
    std::shared_ptr<MLModel> predictor, joint;
    std::shared_ptr<MLMultiArray> token;
    MLDictionaryFeatureProvider predictorInput, jointInput;
    std::int64_t t = 0;

private:
    std::shared_ptr<MLMultiArray> state(DataType type) const {
        return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{size.layers, 1, size.hidden}, arrayType(type));
    }
};

// One joint step then one predictor step per iteration, at the real size, with the caller's own work
// between the calls: 5 µs (a greedy search reading the argmax and building the next inputs) or 100 µs
// (a recogniser doing other work between tokens). The two models' weights take turns in the caches,
// and idle workers must not burn the cores while the caller works.
void BM_DecodeLoop(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    DecodeLoop loop(type);
    const auto pause = std::chrono::microseconds(state.range(1));
    auto callerWork = [pause] {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    ProcessorTime cpu;
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.joint->prediction(loop.jointInput));
        callerWork();
        loop.nextToken();
        benchmark::DoNotOptimize(loop.predictor->prediction(loop.predictorInput));
        callerWork();
    }
    cpu.report(state);
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights, real size, joint + predictor per iteration, " +
                   std::to_string(state.range(1)) + " µs of caller work after each");
}
BENCHMARK(BM_DecodeLoop)->ArgsProduct({{0, 1}, {5, 100}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the pool's threads losing their cores in the middle of a call cost a decode loop: one joint
// step then one predictor step per iteration at the real size (no caller work between), each call
// timed and classified by the involuntary context switches during it: none, only threads of the
// process other than the caller (the process's switches less the caller's), or the caller. For each
// model: the share of calls where only other threads were switched out (preempted_calls_pct) and
// where the caller was (caller_preempted_pct), the median of each kind beside the others'
// (median_clean_us), and excess_pct, the time the calls of the first kind took beyond the clean
// calls' median, in percent of all the calls' time: what a step that never waits for a worker
// without a core could save at most (a switch may also hit a worker that holds nothing: spinning,
// or its tasks taken over); caller_excess_pct the same for the calls whose caller was switched out
// (its own loss, which no step avoids, unless it lost its core while waiting for a worker).
class PreemptedCalls {
public:
    template <typename F>
    void time(F&& call) {
        const long ownBefore = switches(RUSAGE_THREAD), othersBefore = switches(RUSAGE_SELF) - ownBefore;
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        const long own = switches(RUSAGE_THREAD), others = switches(RUSAGE_SELF) - own;
        (own != ownBefore ? callerPreempted_ : others != othersBefore ? preempted_ : clean_).push_back(nanoseconds);
    }
    void report(benchmark::State& state, const std::string& prefix) {
        const std::size_t calls = clean_.size() + preempted_.size() + callerPreempted_.size();
        if (calls == 0) return;
        for (auto* kind : {&clean_, &preempted_, &callerPreempted_}) std::sort(kind->begin(), kind->end());
        const auto median = [](const std::vector<std::int64_t>& sorted) {
            return sorted.empty() ? 0.0 : static_cast<double>(sorted[sorted.size() / 2]);
        };
        double total = 0;
        for (const auto* kind : {&clean_, &preempted_, &callerPreempted_})
            for (const std::int64_t t : *kind) total += static_cast<double>(t);
        const auto excess = [&](const std::vector<std::int64_t>& kind) {
            double beyond = 0;
            for (const std::int64_t t : kind) beyond += std::max(0.0, static_cast<double>(t) - median(clean_));
            return total > 0 ? 100.0 * beyond / total : 0.0;
        };
        const auto percent = [calls](std::size_t n) {
            return 100.0 * static_cast<double>(n) / static_cast<double>(calls);
        };
        state.counters[prefix + "preempted_calls_pct"] = percent(preempted_.size());
        state.counters[prefix + "caller_preempted_pct"] = percent(callerPreempted_.size());
        state.counters[prefix + "median_clean_us"] = median(clean_) / 1e3;
        if (!preempted_.empty()) state.counters[prefix + "median_preempted_us"] = median(preempted_) / 1e3;
        if (!callerPreempted_.empty())
            state.counters[prefix + "median_caller_preempted_us"] = median(callerPreempted_) / 1e3;
        state.counters[prefix + "excess_pct"] = excess(preempted_);
        state.counters[prefix + "caller_excess_pct"] = excess(callerPreempted_);
    }

private:
    static long switches(int who) {
        rusage usage{};
        getrusage(who, &usage);
        return usage.ru_nivcsw;
    }

    std::vector<std::int64_t> clean_, preempted_, callerPreempted_;
};

void BM_PreemptedDecodeCalls(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    DecodeLoop loop(type);
    PreemptedCalls jointCalls, predictorCalls;
    for (auto _ : state) {
        jointCalls.time([&] { benchmark::DoNotOptimize(loop.joint->prediction(loop.jointInput)); });
        loop.nextToken();
        predictorCalls.time([&] { benchmark::DoNotOptimize(loop.predictor->prediction(loop.predictorInput)); });
    }
    jointCalls.report(state, "joint_");
    predictorCalls.report(state, "predictor_");
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights, real size, joint + predictor per iteration");
}
BENCHMARK(BM_PreemptedDecodeCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What an idle process costs after a burst of decode steps: 20 fp16 predictor steps 100 µs apart (a
// recogniser's rhythm), then 20 ms with no call. The workers must
// stop spinning within a bounded time: idle_cpu_pct is the process's processor time over those 20 ms,
// in percent of one core (every thread counts), which should stay near zero.
void BM_IdleAfterDecodeSteps(benchmark::State& state) {
    const Size& size = kSizes[1];
    auto predictor = predictorStep(DataType::fp16, size);
    auto token = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
    auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{size.layers, 1, size.hidden},
                                            MLMultiArrayDataType::Float16);
    auto c = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{size.layers, 1, size.hidden},
                                            MLMultiArrayDataType::Float16);
    MLDictionaryFeatureProvider input({{"targets", token}, {"h_in", h}, {"c_in", c}});
    std::int64_t t = 0;
    double idleSeconds = 0, idleProcessor = 0;
    for (auto _ : state) {
        for (int step = 0; step < 20; ++step) {
            token->set(0, Number(static_cast<std::int64_t>(++t % size.vocabulary)));
            benchmark::DoNotOptimize(predictor->prediction(input));
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const double before = benchsupport::processorSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        idleSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        idleProcessor += benchsupport::processorSeconds() - before;
    }
    state.counters["idle_cpu_pct"] = idleSeconds > 0 ? 100.0 * idleProcessor / idleSeconds : 0.0;
    state.SetLabel("fp16 weights, real size, 20 steps 100 µs apart then 20 ms idle");
}
BENCHMARK(BM_IdleAfterDecodeSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

// One thread's slice of the real predictor's two lstm layers (an eighth of 2 x 2560 x 1280 weights:
// 640 gate rows by 1280), on the calling thread alone, warm in its cache: the few-row kernels' own
// speed, which other work on the machine disturbs far less than the split over every core. Kernel 0
// is the row kernel that reads the weights as stored (the kernel of processors without AVX2), 1 the
// panels.
void BM_FewRowSlice(benchmark::State& state) {
    const bool half = state.range(0) != 0;
    const std::int64_t m = state.range(1), n = 640, k = 1280;
    const bool panels = state.range(2) != 0;
    if (panels && !compute::FewRowPanels::available()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const mil::Value w = bench::randomTensor(half ? DataType::fp16 : DataType::fp32, {n, k}, 0.04f, 11);
    const mil::Value x = bench::randomTensor(DataType::fp32, {m, k}, 1.0f, 12);
    const auto* xs = reinterpret_cast<const float*>(x.bytes.data());
    std::vector<float> y(static_cast<std::size_t>(m * n));
    const auto layout = compute::FewRowPanels::ofRows(w.bytes.data(), half, n, k, k, 1);
    bool backwards = false;
    ProcessorTime cpu;
    for (auto _ : state) {
        if (panels)
            layout->compute(0, layout->panels(), xs, m, k, y.data(), n, nullptr, false, 16, backwards = !backwards);
        else
            compute::linearFewRows(w.bytes.data(),
                                   half ? compute::LinearWeights::Storage::fp16 : compute::LinearWeights::Storage::fp32,
                                   k, k, 0, n, xs, m, k, y.data(), n, nullptr, false);
        benchmark::DoNotOptimize(y.data());
    }
    cpu.report(state);
    state.counters["GMAC/s"] =
        benchmark::Counter(static_cast<double>(m * n * k), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(half ? "fp16" : "fp32") + " weights, " + (panels ? "panels" : "rows"));
}
BENCHMARK(BM_FewRowSlice)->ArgsProduct({{0, 1}, {1, 8}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

#if defined(__x86_64__)
// What this machine's memory allows a decoder step at the least: the pool's threads each pass over
// exactly their fixed slice of the real predictor's weights (both lstm layers) and of the real
// joint's (its three products), in one job per model, with the cheapest pass there is and no other
// synchronisation: a plain sum of the slice's bytes (mode 0), or the few-row kernels over the same
// slices with one row (mode 1: no task sharing, phases or epilogues), each thread's passes
// alternating in direction as the steps' do. On a busy machine a thread that lost its core holds
// such a call where the steps' threads share out its tasks, so mode 2 is the plain sum in tasks of
// 256 KB shared as the steps share theirs (compute::parallelFixedTasks). The two models' slices take
// turns in the caches, as in a decode loop, so each call meets what the other left (models 0), or
// one model is called alone, as BM_PredictorStep (1) and BM_JointStep (2) call theirs. Reports the
// median and percentiles of each model's calls, the median of each call's slowest slice as timed by
// its own thread (slowest_slice_us, modes 0 and 1: the pass itself, without the hand-off or a wait
// for a thread without a core), and the processor time of the whole process per iteration.
struct FloorPass {
    std::vector<const compute::FewRowPanels*> layouts;  // mode 1
    const unsigned char* bytes = nullptr;               // modes 0 and 2
    std::size_t size = 0;
    int slices = 1;
    const float* x = nullptr;
    float* y = nullptr;
    bool backwards = false;
    std::vector<std::int64_t> sums;     // one per slice, 8 apart (a cache line each)
    std::vector<std::int64_t> spans;    // each slice's own time in the last call, 8 apart
    std::vector<std::int64_t> slowest;  // per call, the longest of those
    // Mode 2: slice s is tasks [firstTask[s], firstTask[s + 1]); task t, 256-byte blocks
    // [taskBlock[t], taskBlock[t + 1]).
    std::vector<std::int64_t> firstTask, taskBlock, taskSums;
};

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `blocks` blocks of 256 bytes, from the last when `backwards`.
__attribute__((target("avx512f"))) std::int64_t sumBlocksAvx512(const unsigned char* from, std::size_t blocks,
                                                                bool backwards) {
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    for (std::size_t n = 0; n < blocks; ++n) {
        const unsigned char* block = from + 256 * (backwards ? blocks - 1 - n : n);
        a = _mm512_add_epi64(a, _mm512_load_si512(block));
        b = _mm512_add_epi64(b, _mm512_load_si512(block + 64));
        c = _mm512_add_epi64(c, _mm512_load_si512(block + 128));
        d = _mm512_add_epi64(d, _mm512_load_si512(block + 192));
    }
    // Summed through memory: GCC's own reduction trips its uninitialised-value warning.
    alignas(64) std::int64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
    std::int64_t sum = 0;
    for (const std::int64_t lane : lanes) sum += lane;
    return sum;
}

__attribute__((target("avx2"))) std::int64_t sumBlocksAvx2(const unsigned char* from, std::size_t blocks,
                                                           bool backwards) {
    __m256i a[8];
    for (auto& v : a) v = _mm256_setzero_si256();
    for (std::size_t n = 0; n < blocks; ++n) {
        const unsigned char* block = from + 256 * (backwards ? blocks - 1 - n : n);
        for (int i = 0; i < 8; ++i)
            a[i] = _mm256_add_epi64(a[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 32 * i)));
    }
    alignas(32) std::int64_t lanes[4];
    __m256i total = a[0];
    for (int i = 1; i < 8; ++i) total = _mm256_add_epi64(total, a[i]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

std::int64_t sumBlocks(const unsigned char* from, std::size_t blocks, bool backwards) {
    static const bool wide = compute::vectorLevel() == compute::VectorLevel::avx512;
    return wide ? sumBlocksAvx512(from, blocks, backwards) : sumBlocksAvx2(from, blocks, backwards);
}

void passSlice(FloorPass& pass, int slice) {
    if (pass.bytes != nullptr) {
        // Slices of whole 256-byte blocks.
        const std::size_t blocks = pass.size / 256, s = static_cast<std::size_t>(slice);
        const std::size_t begin = blocks * s / static_cast<std::size_t>(pass.slices) * 256,
                          end = blocks * (s + 1) / static_cast<std::size_t>(pass.slices) * 256;
        pass.sums[s * 8] = sumBlocks(pass.bytes + begin, (end - begin) / 256, pass.backwards);
        return;
    }
    for (const compute::FewRowPanels* layout : pass.layouts) {
        const std::int64_t p0 = layout->sliceBegin(slice), p1 = layout->sliceBegin(slice + 1);
        layout->compute(p0, p1, pass.x, 1, layout->depth(), pass.y + p0 * 16, layout->panels() * 16, nullptr, false, 16,
                        pass.backwards);
    }
}

void floorSlice(void* context, int slice) {
    auto& pass = *static_cast<FloorPass*>(context);
    const std::int64_t start = steadyNanoseconds();
    passSlice(pass, slice);
    pass.spans[static_cast<std::size_t>(slice) * 8] = steadyNanoseconds() - start;
}

// Mode 2's tasks: every slice of whole 256-byte blocks cut into tasks of at most 1024 blocks.
void cutTasks(FloorPass& pass) {
    const auto blocks = static_cast<std::int64_t>(pass.size / 256);
    constexpr std::int64_t kTaskBlocks = 1024;
    for (int s = 0; s < pass.slices; ++s) {
        pass.firstTask.push_back(static_cast<std::int64_t>(pass.taskBlock.size()));
        const std::int64_t begin = blocks * s / pass.slices, end = blocks * (s + 1) / pass.slices;
        for (std::int64_t b = begin; b < end; b += kTaskBlocks) pass.taskBlock.push_back(b);
    }
    pass.firstTask.push_back(static_cast<std::int64_t>(pass.taskBlock.size()));
    pass.taskBlock.push_back(blocks);
    pass.taskSums.assign(pass.taskBlock.size() * 8, 0);
}

// One call of mode 2.
void sharedPass(FloorPass& pass) {
    compute::parallelFixedTasks(pass.slices, pass.firstTask.data(), pass.backwards, std::int64_t{1} << 30,
                                [&](std::int64_t t, std::int64_t, int) {
                                    const auto at = static_cast<std::size_t>(t);
                                    pass.taskSums[at * 8] =
                                        sumBlocks(pass.bytes + 256 * pass.taskBlock[at],
                                                  static_cast<std::size_t>(pass.taskBlock[at + 1] - pass.taskBlock[at]),
                                                  pass.backwards);
                                });
}

void BM_DecoderMemoryFloor(benchmark::State& state) {
    const bool half = state.range(0) != 0, kernels = state.range(1) == 1, shared = state.range(1) == 2;
    const int firstModel = state.range(2) == 2 ? 1 : 0, lastModel = state.range(2) == 1 ? 0 : 1;
    if (!compute::FewRowPanels::available()) {
        state.SkipWithError("no AVX2");
        return;
    }
    auto& pool = compute::ThreadPool::instance();
    const int slices = pool.size();
    const std::size_t element = half ? 2 : 4;
    // Rows x depth of each product: the predictor's two layers' [W_ih W_hh], the joint's encoder and
    // predictor projections and its output layer.
    const Size& size = kSizes[1];
    const std::vector<std::pair<std::int64_t, std::int64_t>> shapes[2] = {
        {{4 * size.hidden, 2 * size.hidden}, {4 * size.hidden, 2 * size.hidden}},
        {{size.hidden, size.encoder}, {size.hidden, size.hidden}, {size.vocabulary + kDurations, size.hidden}}};
    std::vector<std::unique_ptr<compute::FewRowPanels>> layouts[2];
    std::vector<unsigned char> zeros;
    platform::PageMemory memory[2];
    FloorPass passes[2];
    std::vector<float> x(static_cast<std::size_t>(2 * size.encoder)), y[2];
    for (int model = 0; model < 2; ++model) {
        FloorPass& pass = passes[model];
        pass.slices = slices;
        pass.sums.assign(static_cast<std::size_t>(slices) * 8, 0);
        pass.spans.assign(static_cast<std::size_t>(slices) * 8, 0);
        std::size_t bytes = 0;
        std::int64_t widest = 0;
        for (const auto& [n, k] : shapes[model]) {
            bytes += static_cast<std::size_t>((n + 15) / 16 * 16 * k) * element;
            widest = std::max(widest, (n + 15) / 16 * 16);
            if (!kernels) continue;
            zeros.assign(static_cast<std::size_t>(n * k) * element, 0);
            layouts[model].push_back(compute::FewRowPanels::ofRows(zeros.data(), half, n, k, k, slices));
            pass.layouts.push_back(layouts[model].back().get());
        }
        y[model].resize(static_cast<std::size_t>(widest));
        pass.x = x.data();
        pass.y = y[model].data();
        if (!kernels) {
            memory[model] = platform::allocateOnLargePages(bytes);
            std::memset(memory[model].get(), 1, bytes);
            pass.bytes = memory[model].get();
            pass.size = bytes;
            if (shared) cutTasks(pass);
        }
        state.counters[model == 0 ? "predictor_MB" : "joint_MB"] = static_cast<double>(bytes) / 1e6;
    }
    CallTimes calls[2];
    ProcessorTime cpu;
    for (auto _ : state) {
        for (int model = firstModel; model <= lastModel; ++model) {
            FloorPass& pass = passes[model];
            pass.backwards = !pass.backwards;
            if (shared) {
                calls[model].time([&] { sharedPass(pass); });
                continue;
            }
            calls[model].time([&] { pool.runFixed(slices, floorSlice, &pass); });
            std::int64_t slowest = 0;
            for (int slice = 0; slice < slices; ++slice)
                slowest = std::max(slowest, pass.spans[static_cast<std::size_t>(slice) * 8]);
            pass.slowest.push_back(slowest);
        }
    }
    cpu.report(state);
    calls[0].report(state, "predictor_");
    calls[1].report(state, "joint_");
    for (int model = 0; model < 2; ++model) {
        auto& slowest = passes[model].slowest;
        if (slowest.empty()) continue;
        std::sort(slowest.begin(), slowest.end());
        state.counters[model == 0 ? "predictor_slowest_slice_us" : "joint_slowest_slice_us"] =
            static_cast<double>(slowest[slowest.size() / 2]) / 1e3;
    }
    benchmark::DoNotOptimize(passes[0].sums.data());
    benchmark::DoNotOptimize(passes[1].sums.data());
    state.SetLabel(std::string(half ? "fp16" : "fp32") + " weights' bytes, " +
                   (kernels ? "few-row kernels" : "plain sum") + " over each thread's fixed slice" +
                   (shared ? " in shared tasks, " : ", ") +
                   (firstModel == lastModel ? "one model alone" : "the two models in turn"));
}
BENCHMARK(BM_DecoderMemoryFloor)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The real steps' few-row products cut into the slices of a pool of 1, 2, 4 or 8 threads, each slice
// computed task by task (as the threads take them) on the calling thread alone, warm in its cache
// (eight passes in alternating directions, timed together): the kernels' cost at each cut, which other
// work on the machine disturbs far less than the steps themselves. A slice that the widest blocks do not
// fill ends in narrower ones, which keep several sums per output lest they wait on the multiply-adds
// (so a product's last bits change with the cut: FewRowPanels.hpp). Product 0 is a predictor
// layer's gates (2560 x 1280, whole blocks of 16 units, as the lstm cuts them), 1 and 2 the joint's
// encoder and predictor projections (640 x 1024, 640 x 640), 3 its output layer (8198 x 640). Reports
// the median over the iterations of the slowest slice's pass (slowest_slice_us: a step's wall time on
// idle cores) and of all slices' (all_slices_us: its processor time).
void BM_FewRowSlices(benchmark::State& state) {
    const int product = static_cast<int>(state.range(0));
    const bool half = state.range(1) != 0;
    const int slices = static_cast<int>(state.range(2));
    if (!compute::FewRowPanels::available()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const Size& size = kSizes[1];
    const std::pair<std::int64_t, std::int64_t> shapes[] = {{4 * size.hidden, 2 * size.hidden},
                                                            {size.hidden, size.encoder},
                                                            {size.hidden, size.hidden},
                                                            {size.vocabulary + kDurations, size.hidden}};
    const auto [n, k] = shapes[product];
    const mil::Value w = bench::randomTensor(half ? DataType::fp16 : DataType::fp32, {n, k}, 0.04f, 13);
    const mil::Value x = bench::randomTensor(DataType::fp32, {1, k}, 1.0f, 14);
    const auto* xs = reinterpret_cast<const float*>(x.bytes.data());
    const std::int64_t panelCount = (n + 15) / 16;
    const compute::FewRowPanels layout(
        {{w.bytes.data(), k, k}}, half, panelCount,
        [n](std::int64_t p, int l) { return p * 16 + l < n ? p * 16 + l : -1; }, slices, product == 0 ? 4 : 1);
    const int lastLanes = static_cast<int>(n - (panelCount - 1) * 16);
    std::vector<float> y(static_cast<std::size_t>(panelCount * 16));
    constexpr int kPasses = 8;
    std::vector<std::vector<std::int64_t>> times(static_cast<std::size_t>(layout.slices()));
    bool backwards = false;
    for (auto _ : state) {
        for (int s = 0; s < layout.slices(); ++s) {
            const std::int64_t start = steadyNanoseconds();
            for (int pass = 0; pass < kPasses; ++pass) {
                backwards = !backwards;
                for (std::int64_t t = layout.firstTasks()[s]; t < layout.firstTasks()[s + 1]; ++t) {
                    const std::int64_t p0 = layout.taskBegin(t), p1 = layout.taskBegin(t + 1);
                    layout.compute(p0, p1, xs, 1, k, y.data() + p0 * 16, n, nullptr, false,
                                   p1 == panelCount ? lastLanes : 16, backwards);
                }
            }
            times[static_cast<std::size_t>(s)].push_back((steadyNanoseconds() - start) / kPasses);
        }
        benchmark::DoNotOptimize(y.data());
    }
    if (times[0].empty()) return;
    std::vector<std::int64_t> slowest, all;
    for (std::size_t i = 0; i < times[0].size(); ++i) {
        std::int64_t most = 0, sum = 0;
        for (const auto& slice : times) {
            most = std::max(most, slice[i]);
            sum += slice[i];
        }
        slowest.push_back(most);
        all.push_back(sum);
    }
    std::sort(slowest.begin(), slowest.end());
    std::sort(all.begin(), all.end());
    state.counters["slowest_slice_us"] = static_cast<double>(slowest[slowest.size() / 2]) / 1e3;
    state.counters["all_slices_us"] = static_cast<double>(all[all.size() / 2]) / 1e3;
    static const char* const names[] = {"predictor layer's gates", "joint's encoder projection",
                                        "joint's predictor projection", "joint's output layer"};
    state.SetLabel(std::string(names[product]) + ", " + (half ? "fp16" : "fp32") + " weights, " +
                   std::to_string(layout.slices()) + " slices");
}
BENCHMARK(BM_FewRowSlices)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Whether one thread's slice of the real predictor's fp16 weights (its bytes over the pool's
// threads) stays in a core's cache from one pass to the next, on each processor this process may
// use: the calling thread moves to each in turn and times passes over the slice, warm, against
// passes over an eighth of it, which every core's second-level cache holds. Reports, per processor,
// the median pass over the slice (cpuN_slice_us) and its time per byte over the eighth's
// (cpuN_ratio: near 1 where the slice stays cached; 2 and more where it is fetched again from
// further out on every pass), then the least and largest ratio. The fixed slices of the decoder
// steps assume the first; a shared or virtual machine may give a thread less of the cache.
void BM_SliceStaysInCache(benchmark::State& state) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        state.SkipWithError("no affinity");
        return;
    }
    const Size& size = kSizes[1];
    const std::size_t predictor = static_cast<std::size_t>(2 * 4 * size.hidden * 2 * size.hidden) * 2;
    const std::size_t slice = predictor / static_cast<std::size_t>(compute::ThreadPool::instance().size()) / 256 * 256;
    const std::size_t small = slice / 8 / 256 * 256;
    platform::PageMemory memory = platform::allocateOnLargePages(slice);
    std::memset(memory.get(), 1, slice);
    // The median of 101 passes after 20 to warm, in nanoseconds.
    auto medianPass = [&](std::size_t bytes) {
        std::int64_t sum = 0;
        for (int pass = 0; pass < 20; ++pass) sum += sumBlocks(memory.get(), bytes / 256, pass % 2 != 0);
        std::vector<std::int64_t> times;
        for (int pass = 0; pass < 101; ++pass) {
            const std::int64_t start = steadyNanoseconds();
            sum += sumBlocks(memory.get(), bytes / 256, pass % 2 != 0);
            times.push_back(steadyNanoseconds() - start);
        }
        benchmark::DoNotOptimize(sum);
        std::nth_element(times.begin(), times.begin() + 50, times.end());
        return static_cast<double>(times[50]);
    };
    std::vector<std::pair<int, std::pair<double, double>>> found;  // processor, (slice, eighth)
    for (auto _ : state) {
        found.clear();
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
            found.push_back({cpu, {medianPass(slice), medianPass(small)}});
        }
        sched_setaffinity(0, sizeof allowed, &allowed);
    }
    double least = 1e30, largest = 0;
    for (const auto& [cpu, times] : found) {
        const double ratio = times.first / static_cast<double>(slice) / (times.second / static_cast<double>(small));
        state.counters["cpu" + std::to_string(cpu) + "_slice_us"] = times.first / 1e3;
        state.counters["cpu" + std::to_string(cpu) + "_ratio"] = ratio;
        least = std::min(least, ratio);
        largest = std::max(largest, ratio);
    }
    state.counters["least_ratio"] = least;
    state.counters["largest_ratio"] = largest;
    state.counters["slice_KB"] = static_cast<double>(slice) / 1024;
    state.SetLabel("fp16 predictor slice, warm, on each processor");
}
BENCHMARK(BM_SliceStaysInCache)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto peak = bench::measureFmaPeak();
    std::printf("load average: %s; FMA peak (fp32, %d threads): %.0f GFLOP/s\n", benchsupport::loadAverage().c_str(),
                peak.threads, peak.gflops);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average at end: %s; peak resident memory %.0f MiB\n", benchsupport::loadAverage().c_str(),
                benchsupport::peakResidentMiB());
    return 0;
}
