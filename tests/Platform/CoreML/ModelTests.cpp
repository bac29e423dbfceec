// Predictions: inputs and their conversions, output backings (also aliasing inputs), batches,
// asynchronous and concurrent predictions, states shared across functions, and scripted models.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ExamplePrograms.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Executor/Executor.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using mil::DataType;
using testing::floatArray;
using testing::halfArray;
using testing::int32Array;

// h_out = tanh(W·[x, h_in]) and y = sum(h_out): a tiny recurrent step whose state output a caller
// backs with the state input's own array.
std::shared_ptr<MLModel> recurrentStep(const TempDir& dir) {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 2});
    auto h = f.input("h_in", DataType::fp32, {1, 2});
    auto joined =
        f.op("concat", {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{x, h}}}, "joined");
    auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {2, 4}, {0.5, -0.25, 1, 0, 0, 1, -0.5, 0.25}));
    auto pre = f.op("linear", {{"weight", w}, {"x", joined}}, "pre");
    auto hOut = f.op("tanh", {{"x", pre}}, "h_out");
    auto y = f.op("reduce_sum", {{"x", hOut}}, "y");
    f.output(hOut);
    f.output(y);
    return MLModel::load(writer.writeCompiled(dir / "Step.mlmodelc"));
}

std::vector<float> stepReference(const std::vector<float>& x, const std::vector<float>& h) {
    const float in[4] = {x[0], x[1], h[0], h[1]};
    const float w[2][4] = {{0.5f, -0.25f, 1, 0}, {0, 1, -0.5f, 0.25f}};
    std::vector<float> out(2);
    for (int o = 0; o < 2; ++o) {
        float s = 0;
        for (int i = 0; i < 4; ++i) s += w[o][i] * in[i];
        out[static_cast<std::size_t>(o)] = std::tanh(s);
    }
    return out;
}

void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 1e-6f) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << i;
}

TEST(PredictionTest, InputsOfAnyTypeAndLayoutAreConverted) {
    TempDir dir;
    auto model = recurrentStep(dir);
    const auto expected = stepReference({1, 2}, {0.5f, -0.5f});
    // Float16 and strided Double arrays for a Float32 model.
    auto x = halfArray({1, 2}, {1, 2});
    auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2}, MLMultiArrayDataType::Double,
                                            std::vector<std::int64_t>{8, 4});
    h->set(0, 0.5);
    h->set(1, -0.5);
    auto out = predict(*model, {{"x", x}, {"h_in", h}});
    expectNear(out->multiArray("h_out")->floatValues(), expected, 1e-3f);
    EXPECT_EQ(out->featureNames(), (std::set<std::string>{"h_out", "y"}));
    // Wrong feature types and shapes are refused before anything runs.
    auto error = expectModelError([&] {
        model->prediction(MLDictionaryFeatureProvider(MLDictionaryFeatureProvider::Dictionary{
            {"x", MLFeatureValue(std::int64_t{3})}, {"h_in", MLFeatureValue(h)}}));
    });
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(MLModelErrorCode::featureType));
    error = expectModelError([&] { predict(*model, {{"x", floatArray({2, 1}, {1, 2})}, {"h_in", h}}); });
    EXPECT_NE(error.errorDescription().find("MultiArray shape (2 x 1) of input 'x' does not match the shape (1 x 2)"),
              std::string::npos)
        << error.errorDescription();
}

TEST(PredictionTest, ScalarInputsAndOutputsAreOneElementArrays) {
    TempDir dir;
    auto model = loadProgram(dir, R"(program(1.3) { func main<ios18>(fp32 scale, tensor<fp32, [2]> x) {
            tensor<fp32, [2]> scaled = mul(x = x, y = scale);
            fp32 y = reduce_sum(x = scaled);
        } -> (y); })");
    const auto& input = model->modelDescription().inputDescriptionsByName().at("scale");
    EXPECT_EQ(input.multiArrayConstraint->shape, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(model->modelDescription().outputDescriptions()[0].multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1}));
    auto y = predict(*model, {{"scale", floatArray({1}, {3})}, {"x", floatArray({2}, {1, 2})}})->multiArray("y");
    EXPECT_EQ(y->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(y->floatValues(), (std::vector<float>{9}));
}

// Each input reaches its own place, each output (backed or not) its own name, and an operation's
// values and results theirs, whatever their number: one, up to and past the four a node holds in
// place, and past the eight a prediction holds without allocating. x_i are joined by one concat, split
// again into z_i by one split, and y_i = z_i + x_(i+1).
TEST(PredictionTest, EveryInputOutputAndBindingReachesItsPlaceWhateverTheirNumber) {
    TempDir dir;
    for (const int count : {1, 4, 5, 8, 9, 12}) {
        SCOPED_TRACE(count);
        const std::string width = std::to_string(count);
        std::string inputs, joined, split, body, outputs;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i), next = std::to_string((i + 1) % count);
            inputs += (i ? ", " : "") + std::string("tensor<fp32, [1]> x") + n;
            joined += (i ? ", x" : "x") + n;
            split += (i ? ", " : "") + std::string("tensor<fp32, [1]> z") + n;
            body += "            tensor<fp32, [1]> y" + n + " = add(x = z" + n + ", y = x" + next + ");\n";
            outputs += (i ? ", y" : "y") + n;
        }
        const std::string text = "program(1.3) { func main<ios18>(" + inputs + ") {\n" + "            tensor<fp32, [" +
                                 width + "]> joined = concat(axis = int32(0), values = (" + joined + "));\n" +
                                 "            " + split + " = split(axis = int32(0), num_splits = int32(" + width +
                                 "), x = joined);\n" + body + "        } -> (" + outputs + "); }";
        auto model = loadProgram(dir, text, {}, "Many" + width);
        std::map<std::string, std::shared_ptr<MLMultiArray>> features;
        for (int i = 0; i < count; ++i)
            features["x" + std::to_string(i)] = floatArray({1}, {static_cast<float>(1 << i)});
        const auto last = floatArray({1}, {0});
        MLPredictionOptions options;
        options.setOutputBackings({{"y" + std::to_string(count - 1), last}});
        const auto out = predict(*model, features, options);
        for (int i = 0; i < count; ++i) {
            const auto expected = static_cast<float>((1 << i) + (1 << ((i + 1) % count)));
            EXPECT_EQ(out->multiArray("y" + std::to_string(i))->floatValues(), (std::vector<float>{expected})) << i;
        }
        EXPECT_EQ(out->multiArray("y" + std::to_string(count - 1)), last);
        features.erase("x" + std::to_string(count - 1));
        const auto error = expectModelError([&] { predict(*model, features); });
        EXPECT_NE(error.errorDescription().find("Feature x" + std::to_string(count - 1) + " is required"),
                  std::string::npos)
            << error.errorDescription();
    }
}

TEST(PredictionTest, OutputBackingsReceiveTheOutputsEvenWhenTheyAliasInputs) {
    TempDir dir;
    auto model = recurrentStep(dir);
    auto x = floatArray({1, 2}, {1, 2});
    auto h = floatArray({1, 2}, {0.5f, -0.5f});
    auto sum = floatArray({1}, {0});
    // The decoder pattern: the new state is written into the array that holds the old one.
    auto options = std::make_shared<MLPredictionOptions>();
    options->setOutputBackings({{"h_out", h}, {"y", sum}});
    std::vector<float> state = {0.5f, -0.5f};
    for (int step = 0; step < 3; ++step) {
        state = stepReference({1, 2}, state);
        auto out = predict(*model, {{"x", x}, {"h_in", h}}, *options);
        EXPECT_EQ(out->multiArray("h_out"), h);
        EXPECT_EQ(out->multiArray("y"), sum);
        expectNear(h->floatValues(), state);
        EXPECT_NEAR(sum->floatValues()[0], state[0] + state[1], 1e-6f);
    }
    // Backings of another element type or layout are converted into.
    auto halfBacking = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2}, MLMultiArrayDataType::Float16);
    auto padded = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2}, MLMultiArrayDataType::Float32,
                                                 std::vector<std::int64_t>{16, 8});
    MLPredictionOptions converting;
    converting.setOutputBackings({{"h_out", halfBacking}});
    predict(*model, {{"x", x}, {"h_in", floatArray({1, 2}, {0, 0})}}, converting);
    expectNear(halfBacking->floatValues(), stepReference({1, 2}, {0, 0}), 1e-3f);
    converting.setOutputBackings({{"h_out", padded}});
    predict(*model, {{"x", x}, {"h_in", floatArray({1, 2}, {0, 0})}}, converting);
    expectNear(padded->floatValues(), stepReference({1, 2}, {0, 0}));
    // A backing that cannot hold the output is refused, and nothing is written into it.
    auto tooSmall = floatArray({1}, {42});
    MLPredictionOptions refused;
    refused.setOutputBackings({{"h_out", tooSmall}});
    const auto error = expectModelError([&] { predict(*model, {{"x", x}, {"h_in", h}}, refused); });
    EXPECT_NE(error.errorDescription().find("The output backing of 'h_out' holds 1 elements"), std::string::npos);
    EXPECT_EQ(tooSmall->floatValues()[0], 42.0f);
}

TEST(PredictionTest, BatchAndAsynchronousPredictions) {
    TempDir dir;
    auto model = recurrentStep(dir);
    std::vector<std::shared_ptr<MLFeatureProvider>> providers;
    for (int i = 0; i < 3; ++i)
        providers.push_back(
            std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"x", floatArray({1, 2}, {static_cast<float>(i), 1})}, {"h_in", floatArray({1, 2}, {0, 0})}}));
    auto results = model->predictions(MLArrayBatchProvider(providers));
    ASSERT_EQ(results->count(), 3);
    for (int i = 0; i < 3; ++i) {
        auto h = results->features(i)->featureValue("h_out")->multiArrayValue();
        expectNear(h->floatValues(), stepReference({static_cast<float>(i), 1}, {0, 0}));
    }
    expectModelError([&] { results->features(3); });

    auto input = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"x", floatArray({1, 2}, {1, 2})}, {"h_in", floatArray({1, 2}, {0, 0})}});
    auto task = model->predictionAsync(input);
    expectNear(task.value()->multiArray("h_out")->floatValues(), stepReference({1, 2}, {0, 0}));
    auto failing = model->predictionAsync(std::make_shared<MLDictionaryFeatureProvider>());
    expectModelError([&] { failing.value(); });
    // Started inside a cancelled task, the prediction does not run.
    platform::Task<bool> parent([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        try {
            model->predictionAsync(input).value();
            return false;
        } catch (const platform::CancellationError&) {
            return true;
        }
    });
    parent.cancel();
    EXPECT_TRUE(parent.value());
}

// Each calling thread keeps a free context of its own: one thread, a few, and more threads than
// there are such places (some share one, the rest go through the shared pool or take another's),
// in several rounds of new threads, so that contexts outlive the threads that used them.
TEST(PredictionTest, ConcurrentPredictionsOnOneModelAreIndependent) {
    TempDir dir;
    auto model = recurrentStep(dir);
    for (const int count : {1, 6, 21, 6}) {
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    const float a = static_cast<float>(t) * 0.1f, b = static_cast<float>(i % 7) * 0.2f;
                    auto out =
                        predict(*model, {{"x", floatArray({1, 2}, {a, b})}, {"h_in", floatArray({1, 2}, {b, a})}});
                    const auto expected = stepReference({a, b}, {b, a});
                    const auto actual = out->multiArray("h_out")->floatValues();
                    if (std::fabs(actual[0] - expected[0]) > 1e-6f || std::fabs(actual[1] - expected[1]) > 1e-6f)
                        ++mismatches;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(mismatches.load(), 0) << count;
    }
}

// A context made for a new calling thread starts with the plans other contexts made, so that its
// first prediction runs on one; a plan still follows shapes that depend on the values: the positions
// of the non-zero elements of one input shape differ in number from input to input. One thread plans
// the shape first, then rounds of new threads predict side by side (making contexts of their own)
// on inputs with none, one, some and all elements set, each checked against what it holds.
TEST(PredictionTest, NewContextsStartWithThePlansMadeAndFollowValueDependentShapes) {
    TempDir dir;
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 8});
    f.output(f.op("non_zero", {{"x", x}}, "positions", DataType::int32, {-1, 2}));
    f.output(f.op("reduce_sum", {{"x", x}}, "sum"));
    auto model = MLModel::load(writer.writeCompiled(dir / "Positions.mlmodelc"));
    const std::vector<std::vector<float>> inputs{{0, 0, 0, 0, 0, 0, 0, 0},
                                                 {0, 0, 0, 0, 0, 0, 0, 2},
                                                 {1, 0, 0, 3, 0, 0, 5, 0},
                                                 {0, 4, 4, 0, 4, 4, 0, 4},
                                                 {1, 2, 3, 4, 5, 6, 7, 8}};
    const auto matches = [&](std::size_t which) {
        const auto out = predict(*model, {{"x", floatArray({1, 8}, inputs[which])}});
        std::vector<float> expected;
        float sum = 0;
        for (std::size_t i = 0; i < inputs[which].size(); ++i) {
            sum += inputs[which][i];
            if (inputs[which][i] != 0) expected.insert(expected.end(), {0.0f, static_cast<float>(i)});
        }
        const auto positions = out->multiArray("positions");
        return positions && positions->count() == static_cast<std::int64_t>(expected.size()) &&
               positions->floatValues() == expected && out->multiArray("sum")->floatValues()[0] == sum;
    };
    ASSERT_TRUE(matches(2));
    for (const int count : {1, 6, 21}) {
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    if (!matches(static_cast<std::size_t>(t + i) % inputs.size())) ++mismatches;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0) << count;
    }
}

constexpr std::int64_t kLargeWidth = 32768;  // 128 KB of fp32: kept when let go

// "large" = x + x, 128 KB (an output large enough to be kept), and "small" = sum(x), of a static
// [1, kLargeWidth] input (a program planned at load).
std::shared_ptr<MLModel> largeAndSmallOutputs(const TempDir& dir, const std::string& name) {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, kLargeWidth});
    f.output(f.op("add", {{"x", x}, {"y", x}}, "large"));
    f.output(f.op("reduce_sum", {{"x", x}}, "small"));
    return MLModel::load(writer.writeCompiled(dir / (name + ".mlmodelc")));
}

std::shared_ptr<MLMultiArray> largeInput(int seed) {
    std::vector<float> values(static_cast<std::size_t>(kLargeWidth));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((static_cast<int>(i) * 7 + seed * 13) % 101) * 0.125f - 3.0f;
    return floatArray({1, kLargeWidth}, values);
}

// Threads predicting side by side on the inputs `largeInput(seed)` (seed in [0, large.size())),
// each holding its last result while it makes the next: how many results did not hold their own
// prediction's values ("large", "small"), or handed out an array another holder still had.
int wrongWhileHolding(const MLModel& model, int threadCount, int rounds, const std::vector<std::vector<float>>& large,
                      const std::vector<std::vector<float>>& small) {
    const int inputs = static_cast<int>(large.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            std::shared_ptr<MLDictionaryFeatureProvider> held;
            int heldSeed = 0;
            for (int i = 0; i < rounds; ++i) {
                const int seed = (t + i) % inputs;
                auto out = predict(model, {{"x", largeInput(seed)}});
                if (out->multiArray("large")->floatValues() != large[static_cast<std::size_t>(seed)] ||
                    out->multiArray("small")->floatValues() != small[static_cast<std::size_t>(seed)])
                    ++wrong;
                if (held && (held->multiArray("large")->dataPointer() == out->multiArray("large")->dataPointer() ||
                             held->multiArray("small")->dataPointer() == out->multiArray("small")->dataPointer() ||
                             held->multiArray("large")->floatValues() != large[static_cast<std::size_t>(heldSeed)] ||
                             held->multiArray("small")->floatValues() != small[static_cast<std::size_t>(heldSeed)]))
                    ++wrong;
                held = std::move(out);
                heldSeed = seed;
            }
        });
    for (auto& thread : threads) thread.join();
    return wrong.load();
}

// Output arrays come back when their holder lets go and serve a later prediction (large ones any
// caller's, small ones the next prediction on the same context). Threads predicting side by side, each holding its last
// result while it makes the next: no result is handed out while another holder still has it, and
// every one holds its own prediction's values, large and small.
TEST(PredictionTest, HeldOutputsAreNeverReusedAndConcurrentResultsMatchSequentialOnes) {
    TempDir dir;
    auto model = largeAndSmallOutputs(dir, "Outputs");
    const auto inputOf = largeInput;
    constexpr int kThreads = 4, kInputs = 6;
    std::vector<std::vector<float>> large, small;
    for (int seed = 0; seed < kInputs; ++seed) {
        auto out = predict(*model, {{"x", inputOf(seed)}});
        large.push_back(out->multiArray("large")->floatValues());
        small.push_back(out->multiArray("small")->floatValues());
    }
    EXPECT_EQ(wrongWhileHolding(*model, kThreads, 60, large, small), 0);
}

// Working memory and outputs made ahead for callers predicting side by side change no result: a
// program planned at load (static shapes, a large output that is kept and a small one) prepared for
// none, one, four and more callers than a model keeps contexts for (and again: nothing more is
// made), and a program not planned yet (its shapes follow the values), which has nothing to prepare;
// threads then predict at once, each holding its last outputs while it makes the next (also while
// another thread prepares for more callers), and every output holds its own prediction's values and
// is never another holder's.
TEST(PredictionTest, PredictionsPreparedForSideBySideCallersGiveTheResultsOfOneCaller) {
    TempDir dir;
    const auto inputOf = largeInput;
    constexpr int kInputs = 5;
    for (const std::size_t callers : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{40}}) {
        SCOPED_TRACE(callers);
        auto model = largeAndSmallOutputs(dir, "Prepared" + std::to_string(callers));
        model->prepareConcurrentPredictions(callers);
        model->prepareConcurrentPredictions(callers);
        std::vector<std::vector<float>> large, small;
        for (int seed = 0; seed < kInputs; ++seed) {
            std::vector<float> doubled = inputOf(seed)->floatValues();
            float sum = 0;
            for (float& v : doubled) {
                sum += v;
                v += v;
            }
            large.push_back(doubled);
            const auto out = predict(*model, {{"x", inputOf(seed)}});
            EXPECT_EQ(out->multiArray("large")->floatValues(), doubled) << seed;
            small.push_back(out->multiArray("small")->floatValues());
            EXPECT_NEAR(small.back()[0], sum, 1e-2f * std::fabs(sum) + 1e-2f) << seed;
        }
        const int threadCount = static_cast<int>(std::max<std::size_t>(callers, 2));
        EXPECT_EQ(wrongWhileHolding(*model, threadCount, 12, large, small), 0);
        // Prepared again for more callers while others predict (another manager installing the
        // same models meanwhile): the predictions are unaffected.
        std::atomic<bool> done{false};
        std::thread preparer([&] {
            for (std::size_t more = callers + 1; !done.load(); more = more % 20 + 1)
                model->prepareConcurrentPredictions(more);
        });
        EXPECT_EQ(wrongWhileHolding(*model, threadCount, 12, large, small), 0);
        done.store(true);
        preparer.join();
    }
    // Shapes that follow the values: nothing is planned at load, so nothing is made ahead.
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 8});
    f.output(f.op("non_zero", {{"x", x}}, "positions", DataType::int32, {-1, 2}));
    auto positions = MLModel::load(writer.writeCompiled(dir / "Positions.mlmodelc"));
    positions->prepareConcurrentPredictions(4);
    const auto out = predict(*positions, {{"x", floatArray({1, 8}, {0, 3, 0, 0, 0, 0, 0, 1})}});
    EXPECT_EQ(out->multiArray("positions")->floatValues(), (std::vector<float>{0, 1, 0, 7}));
}

// The first prediction of a shape runs without a plan and gives each value's memory back after its
// last reader: a value read again late through a view (v, by w) and an output nobody reads (s1) must
// not confuse that, and later predictions on the plan agree. A program whose inputs have static
// shapes is planned when it loads instead, so that its first prediction runs on the plan: the same
// program with a flexible input runs the first one without.
TEST(PredictionTest, ThePredictionWithoutAPlanKeepsValuesUntilTheirLastReader) {
    TempDir dir;
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 8});
    auto a = f.op("add", {{"x", x}, {"y", x}}, "a");
    auto v = f.op("reshape", {{"shape", BundleWriter::int32s({2, 4})}, {"x", a}}, "v");
    auto halves = f.opMulti("split",
                            {{"axis", BundleWriter::scalar(DataType::int32, 0)},
                             {"num_splits", BundleWriter::scalar(DataType::int32, 2)},
                             {"x", v}},
                            {"s0", "s1"});
    auto t = f.op("exp", {{"x", halves[0]}}, "t");
    auto u = f.op("mul", {{"x", t}, {"y", t}}, "u");
    auto w = f.op("reshape", {{"shape", BundleWriter::int32s({1, 8})}, {"x", v}}, "w");
    auto y = f.op("concat", {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{u, w}}}, "y");
    f.output(y);
    const fs::path planned = writer.writeCompiled(dir / "Lifetimes.mlmodelc");
    // The same program, its input declared with a flexible width.
    const fs::path flexible = dir / "Flexible.mlmodelc";
    fs::copy(planned, flexible, fs::copy_options::recursive);
    std::string text = platform::FileIO::readRegularFile(planned / "model.mil", 1 << 20);
    const std::string declared = "tensor<fp32, [1, 8]> x";
    ASSERT_NE(text.find(declared), std::string::npos);
    text.replace(text.find(declared), declared.size(), "tensor<fp32, [1, ?]> x");
    platform::FileIO::writeFile(flexible / "model.mil", text);
    for (const fs::path& bundle : {planned, flexible}) {
        SCOPED_TRACE(bundle.filename().string());
        auto model = MLModel::load(bundle);
        for (int round = 0; round < 3; ++round) {
            std::vector<float> in(8), expected;
            for (int i = 0; i < 8; ++i) in[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i + round);
            for (int i = 0; i < 4; ++i) expected.push_back(std::exp(4 * in[static_cast<std::size_t>(i)]));
            for (int i = 0; i < 8; ++i) expected.push_back(2 * in[static_cast<std::size_t>(i)]);
            const auto out = predict(*model, {{"x", floatArray({1, 8}, in)}})->multiArray("y");
            EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{1, 12}));
            expectNear(out->floatValues(), expected, 1e-5f);
        }
    }
}

// Slices run from the plan where only the sliced tensor is computed (its values never shape the
// output), and are inferred again at every prediction where their bounds are computed: a row of x
// with constant bounds, and a block of x whose size is an input. Predictions with changing values,
// sizes and widths of x (a plan per width) each give their own slices, the earlier results held by
// the caller unchanged.
TEST(PredictionTest, SlicesFollowTheValuesAndShapesOfEachPrediction) {
    TempDir dir;
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {3, -1});
    auto size = f.input("size", DataType::int32, {2});
    f.output(f.op("slice_by_index",
                  {{"begin", BundleWriter::int32s({1, 0})},
                   {"end", BundleWriter::int32s({2, 0})},
                   {"end_mask", BundleWriter::bools({false, true})},
                   {"squeeze_mask", BundleWriter::bools({true, false})},
                   {"x", x}},
                  "row", DataType::fp32, {-1}));
    f.output(f.op("slice_by_size", {{"begin", BundleWriter::int32s({0, 1})}, {"size", size}, {"x", x}}, "block",
                  DataType::fp32, {-1, -1}));
    auto model = MLModel::load(writer.writeCompiled(dir / "Slices.mlmodelc"));
    struct Case {
        std::int64_t width;
        std::vector<std::int32_t> size;
    };
    const std::vector<Case> cases{{4, {3, 3}}, {4, {1, 2}}, {4, {2, -1}}, {6, {3, 5}}, {6, {1, 1}}, {4, {3, 3}}};
    struct Held {
        std::shared_ptr<MLDictionaryFeatureProvider> out;
        std::vector<float> row, block;
    };
    std::vector<Held> held;
    for (int round = 0; round < 2; ++round)
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const Case& k = cases[c];
            SCOPED_TRACE(::testing::Message() << "round " << round << ", case " << c);
            std::vector<float> values(static_cast<std::size_t>(3 * k.width));
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>(i) + 0.25f * static_cast<float>(c) + 100.0f * static_cast<float>(round);
            auto out = predict(
                *model, {{"x", floatArray({3, k.width}, values)}, {"size", int32Array({2}, {k.size[0], k.size[1]})}});
            std::vector<float> row(values.begin() + k.width, values.begin() + 2 * k.width);
            const std::int64_t columns = k.size[1] == -1 ? k.width - 1 : k.size[1];
            std::vector<float> block;
            for (std::int64_t r = 0; r < k.size[0]; ++r)
                for (std::int64_t col = 1; col <= columns; ++col)
                    block.push_back(values[static_cast<std::size_t>(r * k.width + col)]);
            EXPECT_EQ(out->multiArray("row")->floatValues(), row);
            EXPECT_EQ(out->multiArray("row")->shape(), (std::vector<std::int64_t>{k.width}));
            EXPECT_EQ(out->multiArray("block")->floatValues(), block);
            EXPECT_EQ(out->multiArray("block")->shape(), (std::vector<std::int64_t>{k.size[0], columns}));
            held.push_back({out, row, block});
        }
    for (const Held& h : held) {
        EXPECT_EQ(h.out->multiArray("row")->floatValues(), h.row);
        EXPECT_EQ(h.out->multiArray("block")->floatValues(), h.block);
    }
}

TEST(PredictionTest, ChangingInputShapesReplanWithoutMixingResults) {
    TempDir dir;
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, -1});
    auto doubled = f.op("add", {{"x", x}, {"y", x}}, "doubled", DataType::fp32, {1, -1});
    auto y = f.op("softmax", {{"x", doubled}}, "y", DataType::fp32, {1, -1});
    f.output(y);
    auto model = MLModel::load(writer.writeCompiled(dir / "Flexible.mlmodelc"));
    auto run = [&](std::vector<float> v) {
        return predict(*model, {{"x", floatArray({1, static_cast<std::int64_t>(v.size())}, v)}})
            ->multiArray("y")
            ->floatValues();
    };
    for (int round = 0; round < 3; ++round) {
        expectNear(run({0, 0}), {0.5f, 0.5f});
        const auto three = run({0, 0, std::log(2.0f) / 2});
        expectNear(three, {0.25f, 0.25f, 0.5f});
        EXPECT_EQ(run({1}).size(), 1u);
    }
}

// Values computed from constants alone are the same in every prediction: the first prediction keeps
// those that other operations read and later ones copy them in. Kept here: a product of constants read
// through a view, an int32 sum read as a shape, the filled tensor of that shape, and an output computed
// from the product. Every prediction, with the input's width fixed (planned at load) and flexible
// (values allocated as they come), and predictions from several threads on a fresh executor, must
// give the same results.
TEST(PredictionTest, ValuesComputedFromConstantsAloneAreKeptAfterTheFirstPrediction) {
    std::vector<float> a(15), w(20), b(4);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.125f * static_cast<float>(i % 5) - 0.25f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i);
    const auto list = [](const std::vector<float>& v) {
        std::string text;
        for (float f : v) text += (text.empty() ? "" : ", ") + std::to_string(f);
        return text;
    };
    std::vector<float> product(12);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t o = 0; o < 4; ++o) {
            float sum = b[o];
            for (std::size_t k = 0; k < 5; ++k) sum += a[i * 5 + k] * w[o * 5 + k];
            product[i * 4 + o] = sum;
        }
    for (const std::string width : {"12", "?"}) {
        SCOPED_TRACE("input width " + width);
        const std::string text =
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, " + width +
            "]> x) {\n"
            "        tensor<fp32, [3, 5]> a = const()[name = string(\"a\"), val = tensor<fp32, [3, 5]>([" +
            list(a) +
            "])];\n"
            "        tensor<fp32, [4, 5]> w = const()[name = string(\"w\"), val = tensor<fp32, [4, 5]>([" +
            list(w) +
            "])];\n"
            "        tensor<fp32, [4]> b = const()[name = string(\"b\"), val = tensor<fp32, [4]>([" +
            list(b) +
            "])];\n"
            "        tensor<fp32, [3, 4]> p = linear(bias = b, weight = w, x = a)[name = string(\"p\")];\n"
            "        tensor<fp32, [1, 12]> v = reshape(shape = tensor<int32, [2]>([1, 12]), x = p)[name = "
            "string(\"v\")];\n"
            "        tensor<fp32, [1, " +
            width +
            "]> y = add(x = x, y = v)[name = string(\"y\")];\n"
            "        tensor<int32, [2]> s = add(x = tensor<int32, [2]>([1, 2]), y = tensor<int32, [2]>([0, 1]))[name = "
            "string(\"s\")];\n"
            "        tensor<fp32, [1, 3]> f = fill(shape = s, value = fp32(0.25))[name = string(\"f\")];\n"
            "        tensor<fp32, [1, ?]> out = concat(axis = int32(1), values = (y, f))[name = string(\"out\")];\n"
            "        tensor<fp32, [3, 4]> z = mul(x = p, y = fp32(0.5))[name = string(\"z\")];\n"
            "    } -> (out, z);\n}\n";
        auto program = std::make_shared<mil::Program>(mil::parseProgram(text));
        auto graph = exec::Graph::build(program, program->functions.front(), "/nonexistent-bundle", "model.mil");
        const auto check = [&](exec::Executor& executor, int round) {
            std::vector<float> in(12);
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(round) - static_cast<float>(i);
            const std::vector<std::shared_ptr<MLMultiArray>> inputs{floatArray({1, 12}, in)};
            const auto outputs = executor.run(inputs, nullptr, {});
            std::vector<float> expected(15, 0.25f);
            for (std::size_t i = 0; i < 12; ++i) expected[i] = in[i] + product[i];
            expectNear(outputs[0]->floatValues(), expected, 1e-5f);
            std::vector<float> half(product);
            for (float& v : half) v *= 0.5f;
            expectNear(outputs[1]->floatValues(), half, 1e-5f);
        };
        exec::Executor executor(graph);
        executor.validate();
        EXPECT_EQ(executor.constantResultsKept(), 0u);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            check(executor, round);
            EXPECT_EQ(executor.constantResultsKept(), 4u);
        }
        exec::Executor concurrent(graph);
        concurrent.validate();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round) check(concurrent, t * 10 + round);
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(concurrent.constantResultsKept(), 4u);
    }
}

// The graph of a one-function program taking `x` of type `input`, its operations `body`, returning `outputs`.
std::shared_ptr<const exec::Graph> graphOf(const std::string& input, const std::string& body,
                                           const std::string& outputs) {
    auto parsed = std::make_shared<mil::Program>(mil::parseProgram(
        "program(1.3)\n{\n    func main<ios18>(" + input + " x) {\n" + body + "    } -> (" + outputs + ");\n}\n"));
    return exec::Graph::build(parsed, parsed->functions.front(), "/nonexistent-bundle", "model.mil");
}

// A program whose declared input fixes every shape has its constant-derived values computed beside
// the load; with an open input width they are computed by the first prediction. Both give the same
// bits in every prediction (the first included), kept values included, also when predictions start
// at once on several threads right after the load, racing the computation beside it.
TEST(PredictionTest, ConstantDerivedValuesComputedBesideTheLoadMatchThoseOfTheFirstPrediction) {
    const auto build = [](const std::string& width) {
        return graphOf(
            "tensor<fp32, [1, " + width + "]>",
            "        tensor<fp32, [3, 5]> a = const()[name = string(\"a\"), val = tensor<fp32, [3, 5]>([0.5, "
            "-1, 2, 0.25, 3, -2, 1.5, 0.75, -0.5, 1, 4, -3, 0.125, 2.5, -1.25])];\n"
            "        tensor<fp32, [4, 5]> w = const()[name = string(\"w\"), val = tensor<fp32, [4, 5]>([1, 2, "
            "3, 4, 5, -1, 0.5, -0.25, 2, 1, 0.3, 0.7, -1.1, 1.3, -0.9, 2, -2, 1, -1, 0.5])];\n"
            "        tensor<fp32, [3, 4]> p = linear(weight = w, x = a)[name = string(\"p\")];\n"
            "        tensor<fp32, [1, 12]> v = reshape(shape = tensor<int32, [2]>([1, 12]), x = p)[name = "
            "string(\"v\")];\n"
            "        tensor<fp32, [1, 12]> s = sin(x = v)[name = string(\"s\")];\n"
            "        tensor<fp32, [1, 12]> e = mul(x = s, y = v)[name = string(\"e\")];\n"
            "        tensor<fp32, [1, " +
                width +
                "]> y = add(x = x, y = e)[name = string(\"y\")];\n"
                "        tensor<fp32, [3, 4]> q = mul(x = p, y = fp32(0.5))[name = string(\"q\")];\n",
            "y, q");
    };
    const auto inputOf = [](int round) {
        std::vector<float> in(12);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(round) - static_cast<float>(i);
        return in;
    };
    const auto predict = [&](exec::Executor& executor, int round) {
        const std::vector<std::shared_ptr<MLMultiArray>> inputs{floatArray({1, 12}, inputOf(round))};
        const auto outputs = executor.run(inputs, nullptr, {});
        return std::make_pair(outputs[0]->floatValues(), outputs[1]->floatValues());
    };
    exec::Executor open(build("?"));
    open.validate();
    EXPECT_FALSE(open.preparesBesidePredictions());
    std::vector<std::pair<std::vector<float>, std::vector<float>>> expected;
    for (int round = 0; round < 3; ++round) expected.push_back(predict(open, round));
    // p (whose reshape takes its shape from values), e (read with the input) and q (returned)
    EXPECT_EQ(open.constantResultsKept(), 3u);

    const auto fixed = build("12");
    {
        exec::Executor executor(fixed);
        executor.validate();
        EXPECT_TRUE(executor.preparesBesidePredictions());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto got = predict(executor, round);
            EXPECT_EQ(got.first, expected[static_cast<std::size_t>(round)].first);
            EXPECT_EQ(got.second, expected[static_cast<std::size_t>(round)].second);
            EXPECT_EQ(executor.constantResultsKept(), 3u);
        }
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        exec::Executor executor(fixed);
        executor.validate();
        std::vector<std::thread> threads;
        std::atomic<int> mismatches{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round)
                    if (predict(executor, (round + t) % 3) != expected[static_cast<std::size_t>((round + t) % 3)])
                        ++mismatches;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0) << "attempt " << attempt;
    }
    // Released right after the load, while the values may still be being computed.
    for (int attempt = 0; attempt < 8; ++attempt) {
        exec::Executor executor(fixed);
        executor.validate();
    }
}

// A constant-derived node that fails when it runs (a gather whose indices are computed from constants
// and fall outside the table) fails each prediction with the same error, whether its values were to
// be computed beside the load or in the first prediction; the load itself succeeds as before.
TEST(PredictionTest, AFailingConstantDerivedNodeFailsEachPredictionAsBefore) {
    std::vector<std::string> messages;
    for (const std::string width : {"?", "2"}) {
        SCOPED_TRACE("input width " + width);
        exec::Executor executor(graphOf(
            "tensor<fp32, [1, " + width + "]>",
            "        tensor<fp32, [4]> table = const()[name = string(\"table\"), val = tensor<fp32, [4]>([1, 2, 3, "
            "4])];\n"
            "        tensor<int32, [2]> i = add(x = tensor<int32, [2]>([1, 5]), y = tensor<int32, [2]>([0, 2]))[name = "
            "string(\"i\")];\n"
            "        tensor<fp32, [2]> g = gather(axis = int32(0), indices = i, x = table)[name = string(\"g\")];\n"
            "        tensor<fp32, [1, 2]> r = reshape(shape = tensor<int32, [2]>([1, 2]), x = g)[name = "
            "string(\"r\")];\n"
            "        tensor<fp32, [1, " +
                width + "]> y = add(x = x, y = r)[name = string(\"y\")];\n",
            "y"));
        ASSERT_NO_THROW(executor.validate());
        for (int round = 0; round < 2; ++round) {
            const std::vector<std::shared_ptr<MLMultiArray>> inputs{floatArray({1, 2}, {1, 2})};
            try {
                executor.run(inputs, nullptr, {});
                ADD_FAILURE() << "the prediction succeeded";
            } catch (const platform::PlatformError& e) {
                messages.emplace_back(e.what());
            }
        }
        EXPECT_EQ(executor.constantResultsKept(), 0u);
    }
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_NE(messages[0].find("gather"), std::string::npos) << messages[0];
    for (const auto& message : messages) EXPECT_EQ(message, messages[0]);
}

// A long chain of nodes with states of their own (products with constant weights and biases) is
// prepared on several threads at load: the predictions give the chain's values, and where several
// nodes cannot be prepared the load reports the first of them in program order, every time.
TEST(LoadTest, NodesPreparedSideBySideGiveTheChainsValuesAndReportTheFirstFailure) {
    constexpr int kLinks = 48;
    const auto chain = [](std::vector<int> broken) {
        std::string body;
        for (int i = 0; i < kLinks; ++i) {
            const std::string n = std::to_string(i);
            const std::string from = i == 0 ? "x" : "h" + std::to_string(i);
            const bool bad = std::find(broken.begin(), broken.end(), i) != broken.end();
            body += "        tensor<fp32, " + std::string(bad ? "[4]" : "[2, 2]") + "> w" + n +
                    " = const()[name = string(\"w" + n + "\"), val = tensor<fp32, " + (bad ? "[4]" : "[2, 2]") +
                    ">([0.5, 0.25, -0.25, 0.5])];\n";
            body += "        tensor<fp32, [2]> b" + n + " = const()[name = string(\"b" + n +
                    "\"), val = tensor<fp32, [2]>([" + std::to_string(0.01 * i) + ", " + std::to_string(-0.02 * i) +
                    "])];\n";
            body += "        tensor<fp32, [1, 2]> h" + std::to_string(i + 1) + " = linear(bias = b" + n +
                    ", weight = w" + n + ", x = " + from + ")[name = string(\"h" + std::to_string(i + 1) + "\")];\n";
        }
        return graphOf("tensor<fp32, [1, 2]>", body, "h" + std::to_string(kLinks));
    };
    exec::Executor executor(chain({}));
    executor.validate();
    double h[2] = {1.5, -2};
    for (int i = 0; i < kLinks; ++i) {
        const double b0 = static_cast<float>(std::stod(std::to_string(0.01 * i)));
        const double b1 = static_cast<float>(std::stod(std::to_string(-0.02 * i)));
        const double next[2] = {0.5 * h[0] + 0.25 * h[1] + b0, -0.25 * h[0] + 0.5 * h[1] + b1};
        h[0] = next[0];
        h[1] = next[1];
    }
    for (int round = 0; round < 2; ++round) {
        const std::vector<std::shared_ptr<MLMultiArray>> inputs{floatArray({1, 2}, {1.5f, -2})};
        expectNear(executor.run(inputs, nullptr, {})[0]->floatValues(),
                   {static_cast<float>(h[0]), static_cast<float>(h[1])}, 1e-5f);
    }

    for (const std::vector<int>& broken : {std::vector<int>{13, 30}, std::vector<int>{0, 47}, std::vector<int>{47}}) {
        const std::string first = "'h" + std::to_string(broken.front() + 1) + "'";
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE("first broken link " + first + ", attempt " + std::to_string(attempt));
            try {
                chain(broken);
                ADD_FAILURE() << "the graph was built";
            } catch (const platform::PlatformError& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find("the weight must have rank 2"), std::string::npos) << message;
                EXPECT_NE(message.find(first), std::string::npos) << message;
            }
        }
    }
}

// The scratch memory made at load for the largest node (a convolution over many positions, its
// receptive fields laid out as columns) serves the first prediction: fp16 and fp32 programs give the
// same bits in the first and later predictions as the same program planned by its first prediction.
TEST(PredictionTest, ConvolutionsGiveTheSameResultsWithTheirScratchMadeAtLoad) {
    constexpr std::int64_t length = 4000;
    for (const std::string type : {"fp32", "fp16"}) {
        SCOPED_TRACE(type);
        const auto build = [&](bool open) {
            return graphOf("tensor<" + type + ", [1, 3, " + (open ? "?" : std::to_string(length)) + "]>",
                           "        tensor<" + type + ", [4, 3, 3]> w = const()[name = string(\"w\"), val = tensor<" +
                               type +
                               ", [4, 3, 3]>([0.5, -1, 2, 0.25, 3, -2, 1.5, 0.75, -0.5, 1, 4, -3, 0.125, 2.5, -1.25, "
                               "1, 2, 3, 4, 5, -1, 0.5, -0.25, 2, 1, 0.3, 0.7, -1.1, 1.3, -0.9, 2, -2, 1, -1, 0.5, "
                               "0.25])];\n"
                               "        tensor<" +
                               type + ", [4]> b = const()[name = string(\"b\"), val = tensor<" + type +
                               ", [4]>([0.5, -0.5, 1, 0])];\n"
                               "        tensor<" +
                               type + ", [1, 4, " + (open ? "?" : "1999") +
                               "]> c = conv(bias = b, pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), "
                               "weight = w, x = x)[name = string(\"c\")];\n",
                           "c");
        };
        const auto predict = [&](exec::Executor& executor, int round) {
            std::vector<float> in(3 * length);
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float>((static_cast<int>(i) * 7 + round) % 23) * 0.125f - 1.0f;
            const auto array = type == "fp16" ? halfArray({1, 3, length}, in) : floatArray({1, 3, length}, in);
            const std::vector<std::shared_ptr<MLMultiArray>> inputs{array};
            return executor.run(inputs, nullptr, {})[0]->floatValues();
        };
        exec::Executor open(build(true)), fixed(build(false));
        open.validate();
        fixed.validate();
        EXPECT_FALSE(open.preparesBesidePredictions());
        EXPECT_TRUE(fixed.preparesBesidePredictions());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto expected = predict(open, round);
            ASSERT_EQ(expected.size(), 4u * 1999u);
            EXPECT_EQ(predict(fixed, round), expected);
        }
    }
}

// Outputs large enough that their memory serves later predictions once let go: every prediction's
// arrays hold its own values in full (first and last elements included), whether they are new or
// served again, and an array still held is never handed to a later prediction. The bool output is
// converted to Int32 on the way out.
TEST(PredictionTest, LargeOutputsHoldTheirOwnValuesWhenTheirMemoryServesAgain) {
    TempDir dir;
    constexpr std::int64_t n = 20011;  // 80 KB of Float32 and of Int32
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, n});
    f.output(f.op("add", {{"x", x}, {"y", BundleWriter::scalar(DataType::fp32, 1)}}, "y"));
    f.output(f.op("greater", {{"x", x}, {"y", BundleWriter::scalar(DataType::fp32, 0)}}, "positive"));
    auto model = MLModel::load(writer.writeCompiled(dir / "Large.mlmodelc"));
    const auto inputOf = [&](int round) {
        std::vector<float> values(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>((i + round) % 3 == 0 ? -(i + round) : i + round);
        return values;
    };
    const auto check = [&](const MLFeatureProvider& outputs, int round) {
        SCOPED_TRACE(round);
        const std::vector<float> input = inputOf(round);
        std::vector<float> expected(input);
        for (float& v : expected) v += 1;
        EXPECT_EQ(outputs.featureValue("y")->multiArrayValue()->floatValues(), expected);
        const auto positive = outputs.featureValue("positive")->multiArrayValue();
        ASSERT_EQ(positive->dataType(), MLMultiArrayDataType::Int32);
        ASSERT_EQ(positive->count(), n);
        const auto* flags = static_cast<const std::int32_t*>(positive->dataPointer());
        std::int64_t wrong = 0;
        for (std::int64_t i = 0; i < n; ++i)
            if (flags[i] != (input[static_cast<std::size_t>(i)] > 0 ? 1 : 0)) ++wrong;
        EXPECT_EQ(wrong, 0);
    };
    const auto held = predict(*model, {{"x", floatArray({1, n}, inputOf(0))}});
    for (int round = 1; round < 5; ++round) {
        const auto outputs = predict(*model, {{"x", floatArray({1, n}, inputOf(round))}});
        check(*outputs, round);
        EXPECT_NE(outputs->multiArray("y")->dataPointer(), held->multiArray("y")->dataPointer());
    }
    check(*held, 0);
}

// Small outputs (a decoder step's) serve the next prediction once their holder lets go of them, and
// every prediction's arrays hold its own values: fed back as the next step's input (held while that
// step runs), held over several predictions, let go on another thread, or kept after the model is
// gone. The scalar output is a one-element array each time.
TEST(PredictionTest, SmallOutputsServeAgainOnceLetGoAndHoldTheirOwnValues) {
    TempDir dir;
    auto model = recurrentStep(dir);
    const std::vector<float> x{0.25f, -0.5f};
    const auto step = [&](const std::vector<float>& h) {
        return predict(*model, {{"x", floatArray({1, 2}, x)}, {"h_in", floatArray({1, 2}, h)}});
    };
    const auto check = [&](const MLDictionaryFeatureProvider& out, const std::vector<float>& h) {
        const auto expected = stepReference(x, h);
        expectNear(out.multiArray("h_out")->floatValues(), expected);
        EXPECT_EQ(out.multiArray("y")->shape(), (std::vector<std::int64_t>{1}));
        EXPECT_NEAR(out.multiArray("y")->floatValues()[0], expected[0] + expected[1], 1e-6f);
    };
    // Fed back: each step's h_out is the next one's h_in, the caller's array read in place.
    std::vector<float> h{0.0f, 0.0f};
    std::shared_ptr<MLMultiArray> state = floatArray({1, 2}, h);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        auto out = predict(*model, {{"x", floatArray({1, 2}, x)}, {"h_in", state}});
        check(*out, h);
        EXPECT_NE(out->multiArray("h_out")->dataPointer(), state->dataPointer());
        h = out->multiArray("h_out")->floatValues();
        state = out->multiArray("h_out");
    }
    state.reset();
    // Held, then let go: a held array is never written again; one let go serves the next prediction.
    const std::vector<std::vector<float>> states{{0.5f, -1.0f}, {-0.75f, 2.0f}, {1.5f, 0.125f}, {0.0f, -0.25f}};
    auto held = step(states[0]);
    const void* lastLetGo = nullptr;
    for (std::size_t i = 1; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        auto out = step(states[i]);
        check(*out, states[i]);
        EXPECT_NE(out->multiArray("h_out")->dataPointer(), held->multiArray("h_out")->dataPointer());
        EXPECT_NE(out->multiArray("y")->dataPointer(), held->multiArray("y")->dataPointer());
        if (lastLetGo) {
            EXPECT_EQ(out->multiArray("h_out")->dataPointer(), lastLetGo);
        }
        lastLetGo = out->multiArray("h_out")->dataPointer();
    }
    check(*held, states[0]);
    // Let go on another thread, then served again here.
    {
        auto out = step(states[1]);
        const void* memory = out->multiArray("h_out")->dataPointer();
        std::thread([out = std::move(out)]() mutable { out.reset(); }).join();
        auto again = step(states[2]);
        check(*again, states[2]);
        EXPECT_EQ(again->multiArray("h_out")->dataPointer(), memory);
    }
    // Kept after the model is gone: the arrays stay the caller's, and letting go of them then is safe.
    auto kept = step(states[3]);
    model.reset();
    check(*kept, states[3]);
    kept.reset();
    check(*held, states[0]);
}

TEST(StateTest, TheAccumulatorExampleKeepsItsStateAcrossPredictions) {
    TempDir dir;
    auto model = loadProgram(dir, kAccumulatorProgram);
    const auto& states = model->modelDescription().stateDescriptions();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].name, "acc");
    EXPECT_EQ(states[0].type, MLFeatureType::state);
    EXPECT_EQ(states[0].stateConstraint->bufferShape, (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(states[0].stateConstraint->dataType, MLMultiArrayDataType::Float16);
    EXPECT_TRUE(model->modelDescription().inputDescriptionsByName().count("acc") == 0);

    auto state = model->makeState();
    MLDictionaryFeatureProvider twos({{"x", halfArray({1, 4}, {2, 2, 2, 2})}});
    MLDictionaryFeatureProvider fives({{"x", halfArray({1, 4}, {5, 5, 5, 5})}});
    EXPECT_EQ(model->prediction(twos, *state)->multiArray("y")->floatValues(), (std::vector<float>{4, 4, 4, 4}));
    EXPECT_EQ(model->prediction(fives, *state)->multiArray("y")->floatValues(), (std::vector<float>{49, 49, 49, 49}));
    // Separate states are independent; the buffers are readable and writable in place.
    auto other = model->makeState();
    EXPECT_EQ(model->prediction(twos, *other)->multiArray("y")->floatValues(), (std::vector<float>{4, 4, 4, 4}));
    state->withMultiArray("acc", [](MLMultiArray& buffer) {
        EXPECT_EQ(buffer.floatValues(), (std::vector<float>{7, 7, 7, 7}));
        for (std::int64_t i = 0; i < 4; ++i) buffer.set(i, -2.0);
    });
    EXPECT_EQ(model->prediction(twos, *state)->multiArray("y")->floatValues(), (std::vector<float>{0, 0, 0, 0}));
    // A stateful model needs a state; a state is used by one thing at a time.
    expectModelError([&] { model->prediction(twos); });
    expectModelError([&] { state->withMultiArray("acc", [&](MLMultiArray&) { model->prediction(twos, *state); }); });
    expectModelError([&] { state->withMultiArray("missing", [](MLMultiArray&) {}); });
    auto async = model->predictionAsync(std::make_shared<MLDictionaryFeatureProvider>(twos.dictionary()), state);
    EXPECT_EQ(async.value()->multiArray("y")->floatValues(), (std::vector<float>{4, 4, 4, 4}));
}

TEST(StateTest, TwoFunctionsOfOneBundleShareAState) {
    TempDir dir;
    BundleWriter writer;
    {
        auto& prefill = writer.function("prefill");
        auto value = prefill.input("value", DataType::fp16, {2});
        auto cache = prefill.state("cache", DataType::fp16, {2});
        prefill.effect("write_state", {{"data", value}, {"input", cache}});
        prefill.output(prefill.op("identity", {{"x", value}}, "echo"));
    }
    {
        auto& generate = writer.function("generate");
        auto step = generate.input("step", DataType::fp16, {2});
        auto cache = generate.state("cache", DataType::fp16, {2});
        auto current = generate.op("read_state", {{"input", cache}}, "current");
        auto next = generate.op("add", {{"x", current}, {"y", step}}, "next");
        generate.effect("write_state", {{"data", next}, {"input", cache}});
        generate.output(next);
    }
    const auto path = writer.writeCompiled(dir / "Pocket.mlmodelc");
    MLModelConfiguration configuration;
    configuration.functionName = "prefill";
    auto prefill = MLModel::load(path, configuration);
    configuration.functionName = "generate";
    auto generate = MLModel::load(path, configuration);
    auto state = generate->makeState();
    prefill->prediction(MLDictionaryFeatureProvider({{"value", halfArray({2}, {10, 20})}}), *state);
    auto out = generate->prediction(MLDictionaryFeatureProvider({{"step", halfArray({2}, {1, 2})}}), *state);
    EXPECT_EQ(out->multiArray("next")->floatValues(), (std::vector<float>{11, 22}));
    out = generate->prediction(MLDictionaryFeatureProvider({{"step", halfArray({2}, {1, 2})}}), *state);
    EXPECT_EQ(out->multiArray("next")->floatValues(), (std::vector<float>{12, 24}));
    // A state of another shape does not fit.
    MLState wrong({testing::stateFeature("cache", MLMultiArrayDataType::Float16, {3})});
    expectModelError([&] {
        generate->prediction(MLDictionaryFeatureProvider({{"step", halfArray({2}, {1, 2})}}), wrong);
    });
}

TEST(ScriptedModelTest, AJointReturningChosenTokensAndAPredictorCountingCalls) {
    const std::vector<int> tokens = {5, 7, 1024};
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto joint = testing::makeScriptedModel(
        testing::describe({testing::arrayFeature("encoder_step", MLMultiArrayDataType::Float32, {1, 4, 1})},
                          {testing::arrayFeature("token_id", MLMultiArrayDataType::Int32, {1})}),
        [tokens, calls](const testing::ScriptInputs& inputs, MLState*) {
            EXPECT_TRUE(inputs.multiArray("encoder_step"));
            const int call = (*calls)++;
            return testing::ScriptOutputs{
                {"token_id", int32Array({1}, {tokens[static_cast<std::size_t>(call) % tokens.size()]})}};
        });
    auto tokenBacking = int32Array({1}, {0});
    MLPredictionOptions options;
    options.setOutputBackings({{"token_id", tokenBacking}});
    MLDictionaryFeatureProvider step({{"encoder_step", floatArray({1, 4, 1}, {0, 0, 0, 0})}});
    std::vector<float> seen;
    for (int i = 0; i < 4; ++i) {
        joint->prediction(step, options);
        seen.push_back(tokenBacking->floatValues()[0]);
    }
    EXPECT_EQ(seen, (std::vector<float>{5, 7, 1024, 5}));
    // The description is enforced as for a loaded bundle.
    expectModelError([&] {
        joint->prediction(MLDictionaryFeatureProvider({{"encoder_step", floatArray({4}, {0, 0, 0, 0})}}));
    });

    auto predictor = testing::makeScriptedModel(
        testing::describe({testing::arrayFeature("token", MLMultiArrayDataType::Int32, {1})},
                          {testing::arrayFeature("calls", MLMultiArrayDataType::Float32, {1})},
                          {testing::stateFeature("count", MLMultiArrayDataType::Float16, {1})}),
        [](const testing::ScriptInputs&, MLState* state) {
            auto count = state->buffer("count", true);
            count->set(0, count->get(0).floatValue() + 1);
            return testing::ScriptOutputs{{"calls", floatArray({1}, {count->get(0).floatValue()})}};
        });
    auto state = predictor->makeState();
    MLDictionaryFeatureProvider token({{"token", int32Array({1}, {3})}});
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(predictor->prediction(token, *state)->multiArray("calls")->floatValues()[0], static_cast<float>(i));
    state->withMultiArray("count", [](MLMultiArray& count) { EXPECT_EQ(count.get(0).floatValue(), 3.0f); });

    auto incomplete = testing::makeScriptedModel(
        testing::describe({}, {testing::arrayFeature("a", MLMultiArrayDataType::Float32, {1})}),
        [](const testing::ScriptInputs&, MLState*) { return testing::ScriptOutputs{}; });
    const auto error = expectModelError([&] { incomplete->prediction(MLDictionaryFeatureProvider()); });
    EXPECT_NE(error.errorDescription().find("no output 'a'"), std::string::npos);
}

TEST(ConfigurationTest, ComputeUnitsKeepTheirRawValuesAndNames) {
    EXPECT_EQ(rawValue(MLComputeUnits::cpuOnly), 0);
    EXPECT_EQ(rawValue(MLComputeUnits::cpuAndGPU), 1);
    EXPECT_EQ(rawValue(MLComputeUnits::all), 2);
    EXPECT_EQ(rawValue(MLComputeUnits::cpuAndNeuralEngine), 3);
    EXPECT_EQ(name(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_FALSE(name(static_cast<MLComputeUnits>(9)).has_value());
    EXPECT_EQ(computeUnitsFromName("cpuOnly"), MLComputeUnits::cpuOnly);
    MLModelConfiguration defaults;
    EXPECT_EQ(defaults.computeUnits, MLComputeUnits::all);
    EXPECT_FALSE(defaults.allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(defaults.functionName.has_value());
}

// The operation profile, per operation type (SONARIC_COREML_PROFILE=1) or per operation with the
// numbers of repeated layers folded together ("nodes"): calls, wall and processor time, printed when
// the model is released.
TEST(ModelProfile, RowsPerTypeOrPerOperationWithLayersFolded) {
    const std::string program =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [64]> x) {\n"
        "        tensor<fp32, [64]> l0_act = relu(x = x)[name = string(\"l0_act\")];\n"
        "        tensor<fp32, [64]> l12_act = relu(x = l0_act)[name = string(\"l12_act\")];\n"
        "        tensor<fp32, [64]> y = sigmoid(x = l12_act)[name = string(\"y\")];\n"
        "    } -> (y);\n}\n";
    struct Case {
        const char* setting;
        std::vector<std::pair<std::string, int>> rows;  // and its calls per counted prediction
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"1", {{"relu", 2}, {"sigmoid", 1}}, {"l#_act"}},
        {"nodes", {{"relu l#_act", 2}, {"sigmoid y", 1}}, {"l0_act", "l12_act"}},
        {"0", {}, {"relu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ::setenv("SONARIC_COREML_PROFILE", c.setting, 1);
        ::testing::internal::CaptureStderr();
        {
            TempDir dir;
            auto model = loadProgram(dir, program);
            auto x = floatArray({64}, std::vector<float>(64, 0.5f));
            for (int i = 0; i < 3; ++i) predict(*model, {{"x", x}});
        }
        ::unsetenv("SONARIC_COREML_PROFILE");
        std::string text = ::testing::internal::GetCapturedStderr();
        // Columns collapsed to single spaces, so that rows read "type name calls ...".
        std::string squeezed;
        for (char ch : text)
            if (ch != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += ch;
        for (const auto& name : c.absent) EXPECT_EQ(squeezed.find(name), std::string::npos) << text;
        if (c.rows.empty()) continue;
        const auto at = text.find(": ");
        ASSERT_NE(at, std::string::npos) << text;
        const int predictions = std::atoi(text.c_str() + at + 2);
        EXPECT_GE(predictions, 2) << text;
        for (const auto& [row, calls] : c.rows)
            EXPECT_NE(squeezed.find("\n " + row + " " + std::to_string(calls * predictions) + " "), std::string::npos)
                << text;
        EXPECT_NE(text.find("CPU ms/pred."), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace coreml::test
