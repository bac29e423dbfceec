// Stacks of lstm layers joined into one node at load (each layer's x the y of the one before): which
// layers are joined and which are left apart, and that the joined step gives exactly (bit for bit) what
// the layers give one by one, in every output of every layer, on the first and later predictions, on
// one thread and on many. Also the phased fixed-split jobs the joined step runs on: no task of a phase
// starts before every task of the phase before has finished, whoever ran it, a stalled thread included.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "TestSupport.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace coreml::test {
namespace {

using mil::DataType;

mil::Value randomTensor(DataType type, std::vector<std::int64_t> shape, float scale, unsigned seed) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = uniform(random);
    return BundleWriter::tensor(type, std::move(shape), values);
}

// What sets a stack apart from the plain case.
enum class Variant {
    plain,
    noInitialStates,       // no initial_h and initial_c: zeros
    firstReverse,          // layer 0 runs backwards
    firstBidirectional,    // layer 0 runs both ways (y twice as wide)
    firstPeepholes,        // layer 0 has peepholes
    firstClipped,          // layer 0 clips its cells
    secondStateFromFirst,  // layer 1's initial_h is layer 0's last h
    readerBetween,         // an operation between the layers reads layer 0's y
    xThroughRelu,          // layer 1's x is relu(layer 0's y)
};

struct Stack {
    const char* name;
    DataType type;
    std::vector<std::int64_t> hidden;  // per layer
    std::int64_t steps, batch, input;
    Variant variant = Variant::plain;
    std::vector<std::string> labels;  // the executor's nodes with fusion on
};

// Inputs x [S, B, I] and h_l, c_l [B, H_l]; outputs the last layer's y, every layer's h and c, and
// layer 0's y again through an operation after the stack (its value must still be made).
struct StackModel {
    std::string text;
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
    std::vector<std::string> outputs;
};

StackModel stackModel(const TempDir& dir, const Stack& s, const std::string& name) {
    BundleWriter writer;
    auto& f = writer.function();
    const DataType t = s.type;
    StackModel made;
    auto array = [&](const std::string& input, std::vector<std::int64_t> shape, unsigned seed) {
        auto a = std::make_shared<MLMultiArray>(
            shape, t == DataType::fp16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> uniform(-0.9, 0.9);
        for (std::int64_t i = 0; i < a->count(); ++i) a->set(i, Number(uniform(random)));
        made.inputs[input] = a;
    };
    auto x = f.input("x", t, {s.steps, s.batch, s.input});
    array("x", {s.steps, s.batch, s.input}, 1);
    BundleWriter::Var firstY;
    std::vector<BundleWriter::Var> lastH;
    std::int64_t width = s.input;
    for (std::size_t l = 0; l < s.hidden.size(); ++l) {
        const std::string n = std::to_string(l);
        const std::int64_t H = s.hidden[l];
        const auto seed = static_cast<unsigned>(10 * l);
        const bool bidirectional = l == 0 && s.variant == Variant::firstBidirectional;
        BundleWriter::Args args = {
            {"bias", f.constant("b" + n, randomTensor(t, {4 * H}, 0.3f, seed + 1))},
            {"direction", BundleWriter::string(l == 0 && s.variant == Variant::firstReverse ? "reverse"
                                               : bidirectional                              ? "bidirectional"
                                                                                            : "forward")},
            {"output_sequence", BundleWriter::boolean(l % 2 == 0)},
            {"weight_hh", f.constant("whh" + n, randomTensor(t, {4 * H, H}, 0.3f, seed + 2))},
            {"weight_ih", f.constant("wih" + n, randomTensor(t, {4 * H, width}, 0.3f, seed + 3))},
            {"x", x}};
        if (bidirectional) {
            args.push_back({"bias_back", f.constant("bb" + n, randomTensor(t, {4 * H}, 0.3f, seed + 4))});
            args.push_back({"weight_hh_back", f.constant("whhb" + n, randomTensor(t, {4 * H, H}, 0.3f, seed + 5))});
            args.push_back(
                {"weight_ih_back", f.constant("wihb" + n, randomTensor(t, {4 * H, width}, 0.3f, seed + 6))});
        }
        if (l == 0 && s.variant == Variant::firstPeepholes)
            args.push_back({"peephole", f.constant("p" + n, randomTensor(t, {3 * H}, 0.3f, seed + 7))});
        if (l == 0 && s.variant == Variant::firstClipped)
            args.push_back({"clip", BundleWriter::scalar(t, 0.25)});
        const std::int64_t stateWidth = bidirectional ? 2 * H : H;
        if (s.variant != Variant::noInitialStates) {
            if (l == 1 && s.variant == Variant::secondStateFromFirst) {
                args.push_back({"initial_h", lastH.back()});
            } else {
                args.push_back({"initial_h", f.input("h" + n, t, {s.batch, stateWidth})});
                array("h" + n, {s.batch, stateWidth}, 2 + seed);
            }
            args.push_back({"initial_c", f.input("c" + n, t, {s.batch, stateWidth})});
            array("c" + n, {s.batch, stateWidth}, 3 + seed);
        }
        auto outs = f.opMulti("lstm", args, {"y" + n, "h_out" + n, "c_out" + n});
        x = outs[0];
        if (l == 0) firstY = outs[0];
        if (l == 0 && s.variant == Variant::readerBetween) {
            f.output(f.op("relu", {{"x", outs[0]}}, "between"));
            made.outputs.push_back("between");
        }
        if (l == 0 && s.variant == Variant::xThroughRelu) x = f.op("relu", {{"x", outs[0]}}, "activated");
        lastH.push_back(outs[1]);
        for (std::size_t o = 1; o < 3; ++o) {
            f.output(outs[o]);
            made.outputs.push_back(outs[o].name);
        }
        width = stateWidth;
    }
    f.output(x);
    made.outputs.push_back(x.name);
    f.output(f.op("add", {{"x", firstY}, {"y", firstY}}, "first_twice"));
    made.outputs.push_back("first_twice");
    made.text = writer.programText();
    writer.writeCompiled(dir / (name + ".mlmodelc"));
    return made;
}

std::vector<std::string> labelsOf(const TempDir& dir, const std::string& name, const std::string& text) {
    auto program = std::make_shared<mil::Program>(mil::parseProgram(text));
    auto graph = exec::Graph::build(program, program->functions.front(), (dir / (name + ".mlmodelc")).string(),
                                    "model.mil");
    std::vector<std::string> out;
    for (const auto& node : graph->nodes()) out.push_back(node.label());
    return out;
}

std::shared_ptr<MLModel> loadWithFusion(const TempDir& dir, const std::string& name, bool fusion) {
    foundation_test::ScopedEnvironment setting("SONARIC_COREML_FUSION",
                                               fusion ? std::nullopt : std::optional<std::string>("0"));
    return MLModel::load(dir / (name + ".mlmodelc"));
}

std::vector<std::uint16_t> bitsOf(const MLMultiArray& array) {
    std::vector<std::uint16_t> out(array.storageByteLength() / 2);
    std::memcpy(out.data(), array.dataPointer(), out.size() * 2);
    return out;
}

using Outputs = std::map<std::string, std::vector<std::uint16_t>>;

Outputs run(const MLModel& model, const StackModel& m, const std::map<std::string, std::shared_ptr<MLMultiArray>>& in) {
    const auto result = predict(model, in);
    Outputs out;
    for (const auto& name : m.outputs) {
        const auto array = result->multiArray(name);
        if (!array) {
            ADD_FAILURE() << "no output " << name;
            continue;
        }
        out[name] = bitsOf(*array);
    }
    return out;
}

std::vector<Stack> stacks() {
    const DataType f32 = DataType::fp32, f16 = DataType::fp16;
    const std::vector<std::string> apart = {"lstm", "lstm", "add"};
    return {
        // Joined: odd widths (a last block of 8 units; 23 units: a block of 7), one row and the most rows
        // the few-row step takes, widths that give the threads uneven numbers of unit blocks, fp16
        // values (the link between the layers rounded as layer 0's y keeps it) and fp32, three layers.
        {"fp32 two layers of 40", f32, {40, 40}, 1, 1, 24, Variant::plain, {"lstm+lstm", "add"}},
        {"fp16 two layers of 200, 8 rows", f16, {200, 200}, 1, 8, 64, Variant::plain, {"lstm+lstm", "add"}},
        {"fp32 layers of 200 and 23, 3 rows", f32, {200, 23}, 1, 3, 64, Variant::plain, {"lstm+lstm", "add"}},
        {"fp16 three layers of 520, 144, 200", f16, {520, 144, 200}, 1, 2, 48, Variant::plain,
         {"lstm+lstm+lstm", "add"}},
        {"fp32 three layers without initial states", f32, {144, 200, 40}, 1, 1, 32, Variant::noInitialStates,
         {"lstm+lstm+lstm", "add"}},
        {"fp16 640 units", f16, {640, 640}, 1, 1, 640, Variant::plain, {"lstm+lstm", "add"}},
        // Joined at load, but a step the joined kernel leaves to the layers one by one.
        {"fp32 two steps", f32, {200, 200}, 2, 1, 64, Variant::plain, {"lstm+lstm", "add"}},
        {"fp16 nine rows", f16, {200, 40}, 1, 9, 32, Variant::plain, {"lstm+lstm", "add"}},
        // Left apart.
        {"reverse first layer", f32, {200, 200}, 1, 1, 64, Variant::firstReverse, apart},
        {"bidirectional first layer", f32, {40, 40}, 1, 1, 24, Variant::firstBidirectional, apart},
        {"peepholes in the first layer", f32, {200, 200}, 1, 1, 64, Variant::firstPeepholes, apart},
        {"clipped first layer", f16, {200, 200}, 1, 1, 64, Variant::firstClipped, apart},
        {"second layer's state from the first", f32, {200, 200}, 1, 1, 64, Variant::secondStateFromFirst, apart},
        {"the first layer's y read between the layers", f32, {200, 200}, 1, 1, 64, Variant::readerBetween,
         {"lstm", "relu", "lstm", "add"}},
        {"an operation between y and x", f16, {200, 200}, 1, 1, 64, Variant::xThroughRelu,
         {"lstm", "relu", "lstm", "add"}},
    };
}

TEST(LstmStack, JoinsTheLayersItShouldAndLeavesTheOthersApart) {
    for (const auto& s : stacks()) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const auto m = stackModel(dir, s, "Stack");
        foundation_test::ScopedEnvironment setting("SONARIC_COREML_FUSION", std::nullopt);
        EXPECT_EQ(labelsOf(dir, "Stack", m.text), s.labels);
    }
}

TEST(LstmStack, JoinedLayersGiveTheBitsOfTheLayersOneByOne) {
    for (const auto& s : stacks()) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const auto m = stackModel(dir, s, "Stack");
        const auto joined = loadWithFusion(dir, "Stack", true);
        const auto apart = loadWithFusion(dir, "Stack", false);
        const Outputs expected = run(*apart, m, m.inputs);
        // The first prediction, a later one (the slices walked the other way), and one of other values.
        EXPECT_EQ(run(*joined, m, m.inputs), expected);
        EXPECT_EQ(run(*joined, m, m.inputs), expected);
        auto other = m.inputs;
        for (auto& [name, array] : other) {
            auto changed = std::make_shared<MLMultiArray>(array->shape(), array->dataType());
            for (std::int64_t i = 0; i < array->count(); ++i)
                changed->set(i, Number(0.5 - array->get(i).doubleValue()));
            array = changed;
        }
        EXPECT_EQ(run(*joined, m, other), run(*apart, m, other));
        // On the calling thread alone.
        {
            compute::ThreadPool single(1);
            const compute::ThreadPool::Binding binding(&single);
            EXPECT_EQ(run(*joined, m, m.inputs), expected);
        }
        // From several threads at once (most find the pool busy and run on their own thread).
        std::atomic<int> mismatches{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&] {
                for (int call = 0; call < 5; ++call)
                    if (run(*joined, m, m.inputs) != expected) ++mismatches;
            });
        for (auto& t : callers) t.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

// ---- phased fixed-split jobs

// Slices of uneven task counts (some empty) per phase.
std::vector<std::vector<std::int64_t>> phaseCuts(int slices, int phases) {
    std::vector<std::vector<std::int64_t>> cuts;
    for (int p = 0; p < phases; ++p) {
        std::vector<std::int64_t> first(static_cast<std::size_t>(slices) + 1, 0);
        for (int s = 0; s < slices; ++s)
            first[static_cast<std::size_t>(s) + 1] = first[static_cast<std::size_t>(s)] + (s + p) % 4;
        cuts.push_back(std::move(first));
    }
    return cuts;
}

TEST(PhasedFixedSplitJobs, EveryTaskRunsOnceAndNoPhaseStartsBeforeThePreviousHasFinished) {
    const int slices = compute::maxThreads();
    for (const int phases : {1, 2, 3, compute::kMaxTaskPhases + 2}) {
        SCOPED_TRACE(::testing::Message() << phases << " phases");
        const auto cuts = phaseCuts(slices, phases);
        std::vector<const std::int64_t*> firsts;
        std::vector<std::int64_t> base = {0};
        for (const auto& c : cuts) {
            firsts.push_back(c.data());
            base.push_back(base.back() + c.back());
        }
        const std::int64_t total = base.back();
        auto phaseOf = [&](std::int64_t task) {
            int p = 0;
            while (task >= base[static_cast<std::size_t>(p) + 1]) ++p;
            return p;
        };
        std::atomic<int> wrong{0};
        auto job = [&](bool backwards, compute::ThreadPool* pool) {
            const compute::ThreadPool::Binding binding(pool);
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(total));
            std::vector<std::atomic<int>> finished(static_cast<std::size_t>(phases));
            compute::parallelFixedTaskPhases(slices, firsts, backwards, std::int64_t{1} << 30,
                                             [&](std::int64_t task, std::int64_t end, int worker) {
                                                 const int p = phaseOf(task);
                                                 if (end != task + 1 || worker < 0 || worker >= slices) ++wrong;
                                                 if (p > 0 && finished[static_cast<std::size_t>(p) - 1].load() !=
                                                                  base[static_cast<std::size_t>(p)] -
                                                                      base[static_cast<std::size_t>(p) - 1])
                                                     ++wrong;
                                                 runs[static_cast<std::size_t>(task)].fetch_add(1);
                                                 finished[static_cast<std::size_t>(p)].fetch_add(1);
                                             });
            for (auto& r : runs)
                if (r.load() != 1) ++wrong;
        };
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&, t] {
                for (int call = 0; call < 100; ++call) job((call + t) % 2 == 1, nullptr);
            });
        for (auto& t : callers) t.join();
        // A pool smaller than the split (a caller's share of the threads), and the caller alone.
        compute::ThreadPool small(2), single(1);
        job(true, &small);
        job(false, &single);
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(PhasedFixedSplitJobs, AThreadStalledInAPhaseHoldsBackTheNextAndItsOtherTasksAreTakenOver) {
    if (compute::maxThreads() < 2) GTEST_SKIP() << "one thread";
    // Two slices of 6 tasks in each of two phases. The thread of slice 1 stalls in its first task of
    // phase 0 until everything else of phase 0 is done: the other thread must take the rest of its
    // slice, and must not start phase 1 before the stalled task is done. The stall ends on what the
    // other thread did, not after a while, so a machine busy enough to keep that thread off its core
    // for longer cannot make the count wrong.
    const std::int64_t perSlice = 6;
    const std::vector<std::int64_t> cut = {0, perSlice, 2 * perSlice};
    const std::vector<const std::int64_t*> firsts = {cut.data(), cut.data()};
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "backwards " << backwards);
        std::atomic<bool> stalledDone{false};
        std::atomic<int> stalled{0}, early{0}, done{0};
        std::vector<int> ranBy(4 * perSlice, -1);
        compute::parallelFixedTaskPhases(
            2, firsts, backwards, std::int64_t{1} << 30, [&](std::int64_t task, std::int64_t, int worker) {
                const std::int64_t ownFirst = backwards ? 2 * perSlice - 1 : perSlice;
                if (worker == 1 && task == ownFirst) {
                    ++stalled;
                    // Bounded: a split that never hands the tasks over fails below rather than hanging.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (done.load() < 2 * perSlice - 1 && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    stalledDone = true;
                } else {
                    // Work long enough for the other thread to wake and take its slice.
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
                if (task >= 2 * perSlice && stalled.load() > 0 && !stalledDone.load()) ++early;
                ranBy[static_cast<std::size_t>(task)] = worker;
                ++done;
            });
        EXPECT_EQ(done.load(), 4 * perSlice);
        EXPECT_EQ(early.load(), 0);
        if (stalled.load() == 1) {
            int takenFromSlice1 = 0;
            for (std::int64_t t = perSlice; t < 2 * perSlice; ++t) takenFromSlice1 += ranBy[static_cast<std::size_t>(t)] == 0;
            EXPECT_EQ(takenFromSlice1, perSlice - 1);
        }
    }
}

}  // namespace
}  // namespace coreml::test
