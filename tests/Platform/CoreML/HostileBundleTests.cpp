// Bundles made to hurt the loader: deep metadata, files that are FIFOs, devices or links leading out
// of the bundle. Each must give a clear model error, quickly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/CoreML/Half.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using mil::DataType;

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

}  // namespace
}  // namespace coreml::test
