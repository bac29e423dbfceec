// The shared synthesis runtime: input builders, timed predictions with failures sorted from
// cancellations, output readers that honour strides and types, and the chunk loop's cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace synthesis_runtime_tests {

using namespace sonaric;
using namespace sonaric::SynthesisRuntime;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

struct Failure : std::runtime_error {
    Failure(std::string stage, std::exception_ptr underlying)
        : std::runtime_error("stage " + stage), underlying(std::move(underlying)) {}
    std::exception_ptr underlying;
};

TEST(SynthesisRuntimeTest, BuildersFillContiguousArraysAndRefuseWrongCounts) {
    const std::vector<std::int64_t> shape{1, 2, 3};
    const std::vector<std::int32_t> ids{1, -2, 3, 4, 5, std::numeric_limits<std::int32_t>::max()};
    auto array = makeInt32MultiArray(ids, shape);
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ(array->shape(), shape);
    EXPECT_EQ(int32Values(*array), ids);
    const std::vector<float> floats{0.5f, -1.0f, 2.0f, 3.5f, 4.0f, -0.0f};
    auto f = makeFloat32MultiArray(floats, shape);
    EXPECT_EQ(f->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(floatValues(*f), floats);
    // An empty shape axis takes no values; a count that differs is refused.
    EXPECT_EQ(makeFloat32MultiArray({}, std::vector<std::int64_t>{1, 0})->count(), 0);
    EXPECT_THROW(makeInt32MultiArray(std::vector<std::int32_t>(5), shape), platform::PlatformError);
    EXPECT_THROW(makeFloat32MultiArray(std::vector<float>(7), shape), platform::PlatformError);
    EXPECT_THROW(makeFloat32MultiArray({}, std::vector<std::int64_t>{-1}), platform::PlatformError);
}

TEST(SynthesisRuntimeTest, ReadersFollowStridesAndTypesAndRefuseWhatIsNotThere) {
    // A 2 × 2 view with padded rows: row-major reading skips the padding.
    std::vector<float> storage{1, 2, 99, 3, 4, 99};
    coreml::MLMultiArray padded(storage.data(), {2, 2}, MLMultiArrayDataType::Float32, {3, 1});
    EXPECT_EQ(floatValues(padded), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(holdsFloatingPoint(padded));
    auto half = ct::halfArray({3}, {0.5f, -2.0f, 65504.0f});
    EXPECT_EQ(floatValues(*half), (std::vector<float>{0.5f, -2.0f, 65504.0f}));
    EXPECT_TRUE(holdsFloatingPoint(*half));
    EXPECT_FALSE(holdsFloatingPoint(*ct::int32Array({1}, {1})));

    // Int32 reading: strided storage, truncation of floats, refusal of what does not fit.
    std::vector<std::int32_t> ints{7, 0, 8, 0};
    coreml::MLMultiArray stridedInts(ints.data(), {2}, MLMultiArrayDataType::Int32, {2});
    EXPECT_EQ(int32Values(stridedInts), (std::vector<std::int32_t>{7, 8}));
    EXPECT_EQ(int32Values(*ct::floatArray({3}, {2.7f, -2.7f, 0.0f})), (std::vector<std::int32_t>{2, -2, 0}));
    EXPECT_THROW(int32Values(*ct::floatArray({2}, {1.0f, std::nanf("")})), platform::PlatformError);
    EXPECT_THROW(int32Values(*ct::floatArray({1}, {3e9f})), platform::PlatformError);

    coreml::MLDictionaryFeatureProvider outputs(coreml::MLDictionaryFeatureProvider::Dictionary{
        {"audio", coreml::MLFeatureValue(half)}, {"text", coreml::MLFeatureValue(std::string("x"))}});
    EXPECT_EQ(outputArray(outputs, "audio"), half);
    EXPECT_EQ(outputArray(outputs, "text"), nullptr);
    EXPECT_EQ(outputArray(outputs, "missing"), nullptr);
}

std::shared_ptr<coreml::MLModel> doubler(std::function<void()> during = {}) {
    return ct::makeScriptedModel(ct::describe({ct::arrayFeature("x", MLMultiArrayDataType::Float32, {2})},
                                              {ct::arrayFeature("y", MLMultiArrayDataType::Float32, {2})}),
                                 [during](const ct::ScriptInputs& inputs, coreml::MLState*) {
                                     if (during) during();
                                     auto x = ct::values(*inputs.multiArray("x"));
                                     return ct::ScriptOutputs{{"y", ct::floatArray({2}, {x[0] * 2, x[1] * 2})}};
                                 });
}

TEST(SynthesisRuntimeTest, TimedPredictionsReturnOutputsAndSortFailures) {
    const std::vector<std::int64_t> shape{2};
    const FeatureArrays inputs{{"x", makeFloat32MultiArray(std::vector<float>{1.5f, -3}, shape)}};
    auto result = predictTimed(*doubler(), inputs);
    EXPECT_GE(result.milliseconds, 0.0);
    EXPECT_EQ(floatValues(*outputArray(*result.outputs, "y")), (std::vector<float>{3, -6}));

    const auto wrap = [](std::exception_ptr e) { return Failure("vocoder", e); };
    // A model failure is wrapped, keeping the underlying error.
    auto failing = doubler([] { throw std::runtime_error("boom"); });
    try {
        predictTimed(*failing, inputs, wrap);
        FAIL();
    } catch (const Failure& f) {
        EXPECT_STREQ(f.what(), "stage vocoder");
        EXPECT_THROW(std::rethrow_exception(f.underlying), std::runtime_error);
    }
    // A missing input is the model layer's error, wrapped the same way.
    EXPECT_THROW(predictTimed(*doubler(), FeatureArrays{}, wrap), Failure);
    // A cancellation passes through as it is.
    auto cancelled = doubler([] { throw platform::CancellationError(); });
    EXPECT_THROW(predictTimed(*cancelled, inputs, wrap), platform::CancellationError);
}

TEST(SynthesisRuntimeTest, ChunkLoopChecksCancellationWhereAsked) {
    struct Case {
        CancellationPoint point;
        bool cancelBeforeStart;
        int expectedChunks;
    };
    // Cancelled before the loop: "before each" runs nothing, "between" runs the first chunk.
    // Cancelled during chunk 1 (index 1): both stop before chunk 2.
    const Case cases[] = {{CancellationPoint::beforeEachChunk, true, 0},
                          {CancellationPoint::betweenChunks, true, 1},
                          {CancellationPoint::beforeEachChunk, false, 2},
                          {CancellationPoint::betweenChunks, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.point));
        std::atomic<int> ran{0};
        std::atomic<bool> go{!c.cancelBeforeStart};
        platform::Task<> task([&] {
            while (!go.load()) platform::Task<>::yield();
            forEachChunk(4, c.point, [&](std::size_t index) {
                ++ran;
                if (index == 1) {
                    // The test cancels from outside while chunk 1 runs.
                    while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
                }
            });
        });
        if (c.cancelBeforeStart) {
            task.cancel();
            go = true;
        } else {
            while (ran.load() < 2) platform::Task<>::yield();
            task.cancel();
        }
        EXPECT_THROW(task.value(), platform::CancellationError);
        EXPECT_EQ(ran.load(), c.expectedChunks);
    }
    // Outside a task nothing is cancelled and every chunk runs.
    int count = 0;
    forEachChunk(3, CancellationPoint::beforeEachChunk, [&](std::size_t) { ++count; });
    EXPECT_EQ(count, 3);
}

}  // namespace synthesis_runtime_tests
