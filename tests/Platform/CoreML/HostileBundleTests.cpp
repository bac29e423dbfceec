// Bundles made to hurt the loader: deep metadata, files that are FIFOs, devices or links leading out
// of the bundle. Each must give a clear model error, quickly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Bundle/BundleLoader.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "TestSupport.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

namespace coreml::test {
namespace {

using mil::DataType;
using testing::floatArray;
using testing::int32Array;
// The limits are settings read when a prediction starts.
using ScopedSetting = foundation_test::ScopedEnvironment;

std::string program(const std::string& inputs, const std::string& body, const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios18>(" + inputs + ") {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

// one_hot whose width is an input: a few bytes of program asking for n * 8 * 4 bytes.
const std::string kOneHot =
    program("tensor<int32, [8]> i, tensor<int32, [1]> n",
            "        tensor<fp32, [8, ?]> y = one_hot(indices = i, one_hot_vector_size = n);", "y");

// A loop whose condition never turns false.
const std::string kEndless = program("tensor<fp32, [1]> x", R"(
        int32 zero = const()[val = int32(0)];
        int32 count, tensor<fp32, [1]> y = while_loop(loop_vars = (zero, x))
            (int32 i, tensor<fp32, [1]> v) {
                bool go = greater_equal(x = i, y = int32(0));
            } -> (go)
            (int32 i, tensor<fp32, [1]> v) {
                int32 next = mul(x = i, y = int32(1));
                tensor<fp32, [1]> w = add(x = v, y = fp32(1));
            } -> (next, w);)",
                                     "count, y");

// A loop that doubles its state every turn.
const std::string kGrowing = program("tensor<fp32, [1]> x", R"(
        int32 zero = const()[val = int32(0)];
        int32 count, tensor<fp32, [?]> y = while_loop(loop_vars = (zero, x))
            (int32 i, tensor<fp32, [?]> v) {
                bool go = less(x = i, y = int32(100));
            } -> (go)
            (int32 i, tensor<fp32, [?]> v) {
                tensor<fp32, [?]> w = concat(axis = int32(0), values = (v, v));
                int32 next = add(x = i, y = int32(1));
            } -> (next, w);)",
                                     "count, y");

// A real bundle with a weight file: y = x·Wᵀ.
fs::path writeLinearBundle(const TempDir& dir, const std::string& name = "Linear.mlmodelc") {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 4});
    auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {3, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1}));
    f.output(f.op("linear", {{"weight", w}, {"x", x}}, "y"));
    return writer.writeCompiled(dir / name);
}

void expectLoadFails(const fs::path& bundle, const std::string& expected) {
    const auto error = expectModelError([&] { MLModel::load(bundle); });
    EXPECT_NE(error.errorDescription().find(expected), std::string::npos) << error.errorDescription();
}

TEST(HostileBundle, DeeplyNestedMetadataIsRefusedWithoutExhaustingTheStack) {
    TempDir dir;
    const auto bundle = writeLinearBundle(dir);
    for (const std::size_t depth : {10'000, 100'000}) {
        std::ofstream(bundle / "metadata.json", std::ios::trunc)
            << std::string(depth, '[') + "{}" + std::string(depth, ']');
        expectLoadFails(bundle, "nested");
    }
    // Nesting within the limit still loads.
    std::ofstream(bundle / "metadata.json", std::ios::trunc)
        << R"([{"userDefinedMetadata": {"deep": )" + std::string(100, '[') + std::string(100, ']') + "}}]";
    EXPECT_NO_THROW(MLModel::load(bundle));
}

TEST(HostileBundle, FilesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    struct Case {
        const char* file;
        bool fifo;  // else a symbolic link to /dev/zero
        const char* expected;
    };
    for (const Case c : {Case{"model.mil", true, "regular file"}, Case{"weights/weight.bin", true, "regular file"},
                         Case{"metadata.json", true, "regular file"}, Case{"model.mil", false, "regular file"},
                         Case{"weights/weight.bin", false, "outside"}}) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " fifo" : " /dev/zero"));
        const auto bundle = writeLinearBundle(dir, std::string("Bundle") + (c.fifo ? "F" : "Z") +
                                                       std::to_string(std::hash<std::string>{}(c.file)) + ".mlmodelc");
        fs::remove(bundle / c.file);
        if (c.fifo)
            ASSERT_EQ(::mkfifo((bundle / c.file).c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", bundle / c.file);
        expectLoadFails(bundle, c.expected);
    }
}

// Sparse files cost no disk and claim any size: each file of a bundle has its limit, and one over it
// is refused before anything is read or mapped.
TEST(HostileBundle, FilesOverTheirLimitAreRefusedBeforeTheyAreRead) {
    TempDir dir;
    struct Case {
        const char* file;
        std::uintmax_t limit;
    };
    for (const Case c :
         {Case{"model.mil", bundle::maximumProgramTextBytes}, Case{"metadata.json", bundle::maximumMetadataBytes},
          Case{"weights/weight.bin", bundle::WeightFile::maximumFileBytes}}) {
        SCOPED_TRACE(c.file);
        const auto bundle =
            writeLinearBundle(dir, "Sparse" + std::to_string(std::hash<std::string>{}(c.file)) + ".mlmodelc");
        test_support::plantHostileFile(test_support::HostileFile::oversizedSparse, bundle / c.file, c.limit);
        expectLoadFails(bundle, "larger than " + std::to_string(c.limit) + " bytes");
    }
}

TEST(HostileBundle, AWeightFileLinkedFromOutsideTheBundleIsRefused) {
    TempDir dir;
    const auto bundle = writeLinearBundle(dir);
    const auto weights = bundle / "weights" / "weight.bin";
    // Inside the bundle a link is fine.
    fs::rename(weights, bundle / "weight-data.bin");
    fs::create_symlink("../weight-data.bin", weights);
    EXPECT_NO_THROW(MLModel::load(bundle));
    // Outside it is not, although the bytes are the same.
    fs::rename(bundle / "weight-data.bin", dir / "outside.bin");
    fs::remove(weights);
    fs::create_symlink(dir / "outside.bin", weights);
    expectLoadFails(bundle, "outside");
    // The bundle itself may be reached through a link.
    fs::remove(weights);
    fs::rename(dir / "outside.bin", weights);
    fs::create_symlink(bundle, dir / "Alias.mlmodelc");
    EXPECT_NO_THROW(MLModel::load(dir / "Alias.mlmodelc"));
}

TEST(HostileBundle, OutputsBeyondTheMemoryLimitFailNamingTheOpAndTheSize) {
    TempDir dir;
    const auto indices = int32Array({8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // The limit is a setting (by default half the machine's memory), read when the model loads.
    std::shared_ptr<MLModel> model;
    {
        ScopedSetting limit("SONARIC_COREML_MEMORY_LIMIT", "1M");
        model = loadProgram(dir, kOneHot);
    }
    // Within the limit it runs.
    auto small = predict(*model, {{"i", indices}, {"n", int32Array({1}, {8})}});
    EXPECT_EQ(small->multiArray("y")->shape(), (std::vector<std::int64_t>{8, 8}));
    EXPECT_NO_THROW(predict(*model, {{"i", indices}, {"n", int32Array({1}, {1000})}}));
    // Past it the prediction fails, though the setting was gone by then: the model keeps what it read.
    const auto error = expectModelError([&] { predict(*model, {{"i", indices}, {"n", int32Array({1}, {100000})}}); });
    for (const char* part :
         {"op 'one_hot'", "needs 3200000 bytes", "memory limit of 1048576 bytes", "SONARIC_COREML_MEMORY_LIMIT"})
        EXPECT_NE(error.errorDescription().find(part), std::string::npos) << error.errorDescription();
    // The model still works afterwards.
    EXPECT_NO_THROW(predict(*model, {{"i", indices}, {"n", int32Array({1}, {8})}}));
    // Loaded under the default, the same prediction runs.
    auto unbounded = loadProgram(dir, kOneHot, {}, "Default");
    EXPECT_EQ(predict(*unbounded, {{"i", indices}, {"n", int32Array({1}, {100000})}})->multiArray("y")->shape(),
              (std::vector<std::int64_t>{8, 100000}));
}

// A program whose inputs fix every shape has its values' memory planned when it loads; past the
// limit, the load still succeeds without taking that memory, and the prediction reports the limit.
TEST(HostileBundle, AStaticProgramOverTheMemoryLimitLoadsAndItsPredictionFails) {
    TempDir dir;
    const std::string text = program("tensor<fp32, [512, 1024]> x", R"(
        tensor<fp32, [512, 1024]> a = add(x = x, y = x);
        tensor<fp32, [512, 1024]> y = mul(x = a, y = a);)",
                                     "y");
    std::vector<float> values(512 * 1024, 0.5f);
    {
        ScopedSetting limit("SONARIC_COREML_MEMORY_LIMIT", "1M");
        std::shared_ptr<MLModel> model;
        ASSERT_NO_THROW(model = loadProgram(dir, text));
        const auto error = expectModelError([&] { predict(*model, {{"x", floatArray({512, 1024}, values)}}); });
        EXPECT_NE(error.errorDescription().find("memory limit of 1048576 bytes"), std::string::npos)
            << error.errorDescription();
    }
    auto model = loadProgram(dir, text, {}, "Within");
    const auto y = predict(*model, {{"x", floatArray({512, 1024}, values)}})->multiArray("y")->floatValues();
    EXPECT_EQ(y.front(), 1.0f);
    EXPECT_EQ(y.back(), 1.0f);
}

TEST(HostileBundle, LoopsAreBoundedInTurnsAndInMemory) {
    TempDir dir;
    {
        ScopedSetting turns("SONARIC_COREML_MAX_LOOP_ITERATIONS", "1000");
        auto model = loadProgram(dir, kEndless, {}, "Endless");
        const auto error = expectModelError([&] { predict(*model, {{"x", floatArray({1}, {0})}}); });
        EXPECT_NE(error.errorDescription().find("op 'while_loop'"), std::string::npos) << error.errorDescription();
        EXPECT_NE(error.errorDescription().find("did not end within 1000 iterations"), std::string::npos)
            << error.errorDescription();
    }
    ScopedSetting limit("SONARIC_COREML_MEMORY_LIMIT", "4M");
    auto model = loadProgram(dir, kGrowing, {}, "Growing");
    const auto error = expectModelError([&] { predict(*model, {{"x", floatArray({1}, {1})}}); });
    EXPECT_NE(error.errorDescription().find("memory limit of 4194304 bytes"), std::string::npos)
        << error.errorDescription();
}

TEST(HostileBundle, APredictionIsCancelledThroughItsTask) {
    TempDir dir;
    auto model = loadProgram(dir, kEndless);
    std::atomic<bool> started{false};
    auto input = std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", floatArray({1}, {0})}});
    platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>> task([&] {
        started = true;
        return model->prediction(*input);
    });
    while (!started) std::this_thread::yield();
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    // The asynchronous prediction stops the same way.
    auto async = model->predictionAsync(input);
    async.cancel();
    EXPECT_THROW(async.value(), platform::CancellationError);
}

}  // namespace
}  // namespace coreml::test
