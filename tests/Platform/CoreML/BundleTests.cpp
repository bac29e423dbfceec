// Bundles on disk: the writer, the loader's checks and errors, descriptions from the program and its
// metadata, packages and their compilation.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ExamplePrograms.hpp"
#include "Platform/CoreML/Bundle/BundleLoader.hpp"
#include "Platform/CoreML/Bundle/ProtoWire.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using mil::DataType;
using testing::floatArray;
using testing::halfArray;

// Parent directories are created first, so cases can write into a bundle directory that does not
// exist yet.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reading through the loader's own reader, with its size limit, shows the tests each file as the
// loader sees it.
std::string readText(const fs::path& path) {
    return bundle::readTextFile(path, bundle::maximumProgramTextBytes);
}

// The linear layer y = x·Wᵀ + b with W = [[1,0,0,0],[0,1,0,0],[.5,.5,.5,.5]], b = [0, 1, -1].
void buildLinear(BundleWriter& writer, DataType type) {
    auto& f = writer.function();
    auto x = f.input("x", type, {1, 4});
    // With x = [1, 2, 3, 4] this gives y = [1, 2 + 1, 0.5 × 10 − 1] = [1, 3, 4], the values later
    // tests expect.
    auto w = f.constant("w", BundleWriter::tensor(type, {3, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0.5, 0.5, 0.5, 0.5}));
    auto b = f.constant("b", BundleWriter::tensor(type, {3}, {0, 1, -1}));
    f.output(f.op("linear", {{"bias", b}, {"weight", w}, {"x", x}}, "y"));
}

// The wire format the package reader and the ONNX export of the benchmarks write: a varint takes one
// more byte at each 7-bit boundary, and a nested message's length prefix grows the same way.
TEST(ProtoWireTest, VarintsAndLengthsGrowAtEachSevenBitBoundary) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> encoded;  // after the tag byte 0x08 (field 1, varint)
    };
    // Each byte carries seven bits, lowest first, with the top bit set on every byte but the last.
    // 300 = 2 × 128 + 44 gives 44 | 0x80 = 0xAC, then 0x02; 2^64 − 1 needs ten bytes.
    const std::vector<Case> cases = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {(std::uint64_t{1} << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {std::uint64_t{1} << 21, {0x80, 0x80, 0x80, 0x01}},
        {~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        bundle::ProtoWriter writer;
        writer.varint(1, c.value);
        std::vector<std::uint8_t> expected{0x08};
        expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
        EXPECT_EQ(writer.data(), expected) << c.value;
        // Reading back shows the decoder consumes exactly the written bytes: one field, then
        // next() returns false.
        bundle::ProtoReader reader(writer.data());
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.varint(), c.value);
        EXPECT_FALSE(reader.next());
    }
    // A negative int64 is ten bytes, as every protobuf writer encodes it.
    bundle::ProtoWriter negative;
    negative.int64(1, -1);
    // 11 bytes: the one-byte tag plus ten bytes for -1 taken as a 64-bit unsigned value.
    EXPECT_EQ(negative.data().size(), 11u);
    // Field numbers from 16 take a two-byte tag.
    bundle::ProtoWriter wideTag;
    wideTag.varint(16, 1);
    // The tag is 16 × 8 = 128, which takes two varint bytes, 0x80 0x01, followed by the value 1.
    EXPECT_EQ(wideTag.data(), (std::vector<std::uint8_t>{0x80, 0x01, 0x01}));

    // Nested messages whose bodies are 127 and 128 bytes: one and two length bytes.
    for (std::size_t body : {std::size_t{127}, std::size_t{128}, std::size_t{16384}}) {
        // The inner message is one bytes field: its tag, its length prefix and the payload.
        const std::size_t payload = body <= 129 ? body - 2 : body - 3;
        bundle::ProtoWriter inner, outer, outermost;
        inner.bytes(2, std::vector<std::uint8_t>(payload, 0xAB));
        ASSERT_EQ(inner.data().size(), body);
        outer.message(5, inner);
        outer.string(6, "x");
        outermost.message(7, outer);
        const std::size_t prefix = body < 128 ? 1 : body < 16384 ? 2 : 3;
        // Tag, prefix and body, plus three bytes for field 6: its tag, the length 1 and "x". For a
        // body of 128: 1 + 2 + 128 + 3 = 134.
        EXPECT_EQ(outer.data().size(), 1 + prefix + body + 3) << body;
        // This is the first prefix byte: the body length itself below 128, otherwise its low seven
        // bits with the continuation bit set.
        EXPECT_EQ(outer.data()[1], body < 128 ? body : (body & 0x7F) | 0x80) << body;
        bundle::ProtoReader top(outermost.data());
        ASSERT_TRUE(top.next());
        EXPECT_EQ(top.field(), 7u);
        // message() reads only the nested bytes, so bottom.next() stops at the inner message's end
        // while middle goes on to field 6.
        bundle::ProtoReader middle = top.message();
        ASSERT_TRUE(middle.next());
        EXPECT_EQ(middle.field(), 5u);
        bundle::ProtoReader bottom = middle.message();
        ASSERT_TRUE(bottom.next());
        EXPECT_EQ(bottom.bytes().size(), payload);
        EXPECT_FALSE(bottom.next());
        ASSERT_TRUE(middle.next());
        EXPECT_EQ(middle.string(), "x");
        EXPECT_FALSE(middle.next());
        EXPECT_FALSE(top.next());
    }
    // Fixed-width values are little-endian; packed varints carry their byte count.
    bundle::ProtoWriter fixed;
    fixed.fixed32(2, 0x3F800000u);
    // One tag and one byte count cover all three values; the count is 1 + 2 + 3 = 6 bytes for 1,
    // 128 and 16384.
    fixed.packedVarints(8, {1, 128, 16384});
    EXPECT_EQ(fixed.data(), (std::vector<std::uint8_t>{0x15, 0x00, 0x00, 0x80, 0x3F, 0x42, 0x06, 0x01, 0x80, 0x01, 0x80,
                                                       0x80, 0x01}));
}

TEST(BundleWriterTest, WritesARealBundleInAFewLines) {
    TempDir dir;
    BundleWriter writer;
    // fp16 here, so the output and the declared input below are Float16.
    buildLinear(writer, DataType::fp16);
    writer.setUserMetadata("sample_rate", "16000");
    writer.setAuthor("tests");
    const auto path = writer.writeCompiled(dir / "Linear.mlmodelc");
    EXPECT_TRUE(fs::exists(path / "model.mil"));
    EXPECT_TRUE(fs::exists(path / "weights" / "weight.bin"));  // the 12-element weight goes to the file
    EXPECT_TRUE(fs::exists(path / "metadata.json"));
    EXPECT_TRUE(fs::exists(path / "coremldata.bin"));
    const std::string text = readText(path / "model.mil");
    // The 12-element weight is written as a reference to weight.bin at offset 64, not as an inline
    // literal.
    EXPECT_NE(text.find("BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))"),
              std::string::npos);
    EXPECT_NE(text.find("tensor<fp16, [3]>([0x0p+0, 0x1p+0, -0x1p+0])"), std::string::npos);  // the bias stays inline
    EXPECT_NE(text.find("tensor<fp16, [1, 3]> y = linear(bias = b, weight = w, x = x)[name = string(\"y\")];"),
              std::string::npos);

    auto model = MLModel::load(path);
    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputDescriptions().size(), 1u);
    EXPECT_EQ(description.inputDescriptions()[0].multiArrayConstraint->dataType, MLMultiArrayDataType::Float16);
    EXPECT_EQ(description.outputDescriptions()[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(description.metadata().creatorDefined->at("sample_rate"), "16000");
    EXPECT_EQ(description.metadata().author, "tests");
    // An fp32 array is accepted for the fp16 input; the output keeps the program's fp16 type, and
    // [1, 3, 4] is exact there.
    auto y = predict(*model, {{"x", floatArray({1, 4}, {1, 2, 3, 4})}})->multiArray("y");
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::Float16);
    EXPECT_EQ(y->floatValues(), (std::vector<float>{1, 3, 4}));

    // The metadata describes the features the way the platform's tools do.
    const auto metadata = nlohmann::json::parse(readText(path / "metadata.json"));
    ASSERT_TRUE(metadata.is_array());
    EXPECT_EQ(metadata[0]["modelType"]["name"], "MLModelType_mlProgram");
    EXPECT_EQ(metadata[0]["inputSchema"][0]["formattedType"], "MultiArray (Float16 1 \u00D7 4)");
    EXPECT_EQ(metadata[0]["inputSchema"][0]["shape"], "[1, 4]");
    // The histogram counts each op under its opset-prefixed name; the program has one linear.
    EXPECT_EQ(metadata[0]["mlProgramOperationTypeHistogram"]["Ios18.linear"], 1);
    // No setSpecificationVersion call was made, and the written version is 9.
    EXPECT_EQ(metadata[0]["specificationVersion"], 9);

    // An existing destination is never overwritten or merged into.
    expectModelError([&] { writer.writeCompiled(path); });
}

TEST(BundleWriterTest, OlderSpecificationsUseTheTypedLiteralSyntax) {
    TempDir dir;
    BundleWriter writer;
    // Version 7 switches the text to program(1.0), ios16 functions and typed literals such as
    // tensor<string, []>(...).
    writer.setSpecificationVersion(7);
    buildLinear(writer, DataType::fp32);
    const std::string text = writer.programText();
    EXPECT_TRUE(text.starts_with("program(1.0)\n"));
    EXPECT_NE(text.find("func main<ios16>"), std::string::npos);
    EXPECT_NE(text.find("name = tensor<string, []>(\"w\")"), std::string::npos);
    EXPECT_NE(text.find("offset = tensor<uint64, []>(64)"), std::string::npos);
    // The old syntax also loads and computes the same [1, 3, 4].
    auto model = MLModel::load(writer.writeCompiled(dir / "Old.mlmodelc"));
    EXPECT_EQ(predict(*model, {{"x", floatArray({1, 4}, {1, 2, 3, 4})}})->multiArray("y")->floatValues(),
              (std::vector<float>{1, 3, 4}));
}

TEST(BundleWriterTest, FunctionAttributesAndAnalyticsAreWrittenOnRequest) {
    TempDir dir;
    BundleWriter writer;
    buildLinear(writer, DataType::fp32);
    writer.function().setAttribute("FlexibleShapeInformation", BundleWriter::string("first"));
    writer.function().setAttribute("FlexibleShapeInformation", BundleWriter::string("shapes"));  // replaced
    // Only with this flag does the bundle get analytics/coremldata.bin.
    writer.setWritesAnalytics(true);
    const auto path = writer.writeCompiled(dir / "Flexible.mlmodelc");
    const std::string text = readText(path / "model.mil");
    EXPECT_NE(text.find(") [FlexibleShapeInformation = string(\"shapes\")] {"), std::string::npos) << text;
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(path / "analytics" / "coremldata.bin"));
    // The attribute is kept by the parser and does not disturb loading or prediction.
    auto model = MLModel::load(path);
    EXPECT_EQ(predict(*model, {{"x", floatArray({1, 4}, {1, 2, 3, 4})}})->multiArray("y")->floatValues(),
              (std::vector<float>{1, 3, 4}));

    // A writer given neither an attribute nor analytics writes neither, checked against the bundle
    // above.
    BundleWriter plain;
    buildLinear(plain, DataType::fp32);
    const auto plainPath = plain.writeCompiled(dir / "Plain.mlmodelc");
    EXPECT_FALSE(fs::exists(plainPath / "analytics"));
    EXPECT_EQ(readText(plainPath / "model.mil").find("FlexibleShapeInformation"), std::string::npos);
}

TEST(BundleWriterTest, HandWrittenProgramsWithWeights) {
    TempDir dir;
    BundleWriter writer;
    std::vector<double> weights(160), bias(10);
    // (i × 7 % 13 − 6) / 8 gives multiples of 1/8 from -0.75 to 0.75, exact in fp16; bias runs
    // from -1.25 to 1 in quarters.
    for (int i = 0; i < 160; ++i) weights[static_cast<std::size_t>(i)] = ((i * 7) % 13 - 6) / 8.0;
    for (int i = 0; i < 10; ++i) bias[static_cast<std::size_t>(i)] = (i - 5) / 4.0;
    writer.setSpecificationVersion(7);
    // addWeight stores the tensor in weight.bin and returns the literal that refers to it; the
    // first record lands at offset 64.
    const std::string w = writer.addWeight(BundleWriter::tensor(DataType::fp16, {10, 16}, weights));
    const std::string b = writer.addWeight(BundleWriter::tensor(DataType::fp16, {10}, bias));
    EXPECT_NE(w.find("offset = tensor<uint64, []>(64)"), std::string::npos);
    // 448 = 64 + a 64-byte record header + 160 fp16 values × 2 bytes.
    EXPECT_NE(b.find("offset = tensor<uint64, []>(448)"), std::string::npos);
    // Text given this way replaces the text the writer would generate from its functions.
    writer.setProgramText(kLinearSoftmaxProgram);
    const auto path = writer.writeCompiled(dir / "Softmax.mlmodelc");
    EXPECT_EQ(readText(path / "model.mil"), kLinearSoftmaxProgram);  // kept verbatim
    // 532 = 448 + a 64-byte header + 10 fp16 values × 2 bytes.
    EXPECT_EQ(fs::file_size(path / "weights" / "weight.bin"), 532u);

    auto model = MLModel::load(path);
    std::vector<float> x(16);
    // x cycles through -2, -1, 0, 1, 2.
    for (int i = 0; i < 16; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i % 5) - 2.0f;
    auto probs = predict(*model, {{"x", floatArray({1, 16}, x)}})->multiArray("probs");
    EXPECT_EQ(probs->dataType(), MLMultiArrayDataType::Float32);
    // Reference: the fp16 program computed in double precision with fp16 rounding at op boundaries.
    std::vector<double> logits(10);
    for (int o = 0; o < 10; ++o) {
        double sum = bias[static_cast<std::size_t>(o)];
        for (int i = 0; i < 16; ++i)
            sum += weights[static_cast<std::size_t>(o * 16 + i)] * x[static_cast<std::size_t>(i)];
        // Each logit is rounded to fp16, as the fp16 linear op hands it on to softmax.
        logits[static_cast<std::size_t>(o)] = halfToFloat(floatToHalf(static_cast<float>(sum)));
    }
    // Subtracting the largest logit before exp mirrors softmax; the 2e-3 tolerance covers the fp16
    // rounding inside it.
    double maximum = *std::max_element(logits.begin(), logits.end()), total = 0;
    for (double l : logits) total += std::exp(l - maximum);
    const auto actual = probs->floatValues();
    for (int o = 0; o < 10; ++o)
        EXPECT_NEAR(actual[static_cast<std::size_t>(o)],
                    std::exp(logits[static_cast<std::size_t>(o)] - maximum) / total, 2e-3);
}

// Vectors of the weight file (biases, normalisation scales) are read from the file into the model's
// own memory at load; everything else is used where the file is mapped. Either way each constant must
// hold exactly its record's data: the cases below fill several blocks of read vectors, one ends a
// block exactly, and some lie just past the size read or have more than one dimension.
TEST(BundleLoaderTest, EveryConstantOfTheWeightFileHoldsItsOwnRecord) {
    TempDir dir;
    BundleWriter writer;
    // A scalar shape, exact 16384- and 16385-element sizes, a matrix and an fp16 vector sit among
    // vectors of 5000, with one more vector after them.
    const struct {
        const char* name;
        DataType dataType;
        std::vector<std::int64_t> shape;
    } cases[] = {
        {"tiny", DataType::fp32, {3}},
        {"a", DataType::fp32, {5000}},
        {"b", DataType::fp32, {5000}},
        {"c", DataType::fp32, {5000}},
        {"fills_a_block", DataType::fp32, {16384}},
        {"past_the_size", DataType::fp32, {16385}},
        {"matrix", DataType::fp32, {2, 3}},
        {"scalar", DataType::fp32, {}},
        {"half", DataType::fp16, {7}},
        {"after", DataType::fp32, {9}},
    };
    // Each constant is multiplied by the input one, or by one16 for fp16, so it comes out
    // unchanged as an output of its own type.
    std::string program = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> one, tensor<fp16, [1]> one16) {\n";
    std::string outputs;
    std::vector<std::vector<float>> expected;
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const auto& item = cases[c];
        std::int64_t count = 1;
        for (auto d : item.shape) count *= d;
        std::vector<double> values(static_cast<std::size_t>(count));
        // Distinct in every constant and from place to place, exact in the constant's element type.
        const int steps = item.dataType == DataType::fp16 ? 64 : 512;
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] =
                static_cast<double>(c + 1) + static_cast<double>(i % steps) / static_cast<double>(steps);
        expected.emplace_back(values.begin(), values.end());
        const std::string literal = writer.addWeight(BundleWriter::tensor(item.dataType, item.shape, values));
        // The text before the literal's first '(' is its tensor type, which declares the const.
        const std::string type = literal.substr(0, literal.find('('));
        const std::string name = item.name;
        std::string outType = type;
        // The scalar constant times the [1] input gives a [1] output holding just the constant's
        // value.
        if (item.shape.empty()) outType = "tensor<fp32, [1]>";
        program += "            " + type + " " + name + "_c = const()[name = string(\"" + name +
                   "_c\"), val = " + literal + "];\n";
        program += "            " + outType + " " + name + " = mul(x = " + name +
                   "_c, y = " + (item.dataType == DataType::fp16 ? "one16" : "one") + ")[name = string(\"" + name +
                   "\")];\n";
        outputs += (outputs.empty() ? "" : ", ") + name;
    }
    program += "        } -> (" + outputs + ");\n}\n";
    writer.setProgramText(program);
    auto model = MLModel::load(writer.writeCompiled(dir / "Vectors.mlmodelc"));
    // A second prediction shows the values read at load are unchanged by the first.
    for (int run = 0; run < 2; ++run) {
        auto results = predict(*model, {{"one", floatArray({1}, {1})}, {"one16", halfArray({1}, {1})}});
        for (std::size_t c = 0; c < std::size(cases); ++c)
            EXPECT_EQ(results->multiArray(cases[c].name)->floatValues(), expected[c]) << cases[c].name;
    }
}

// A program may name one record again and again: the copies read stay within the file's length, and
// the constants past that are used where the file is mapped, with the same data.
TEST(BundleLoaderTest, ARecordNamedManyTimesHoldsTheSameDataEverywhere) {
    TempDir dir;
    BundleWriter writer;
    std::vector<double> values(300);
    // Values from -150.5 to 148.5, exact in fp32.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) - 150.5;
    const std::string literal = writer.addWeight(BundleWriter::tensor(DataType::fp32, {300}, values));
    std::string program = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> one) {\n";
    std::string outputs;
    // Twelve consts share one literal, so one record is named twelve times.
    constexpr int kNames = 12;
    for (int n = 0; n < kNames; ++n) {
        const std::string name = "v" + std::to_string(n);
        program += "            tensor<fp32, [300]> " + name + "_c = const()[name = string(\"" + name +
                   "_c\"), val = " + literal + "];\n";
        program += "            tensor<fp32, [300]> " + name + " = mul(x = " + name + "_c, y = one)[name = string(\"" +
                   name + "\")];\n";
        outputs += (outputs.empty() ? "" : ", ") + name;
    }
    program += "        } -> (" + outputs + ");\n}\n";
    writer.setProgramText(program);
    auto model = MLModel::load(writer.writeCompiled(dir / "Repeated.mlmodelc"));
    auto results = predict(*model, {{"one", floatArray({1}, {1})}});
    const std::vector<float> expected(values.begin(), values.end());
    for (int n = 0; n < kNames; ++n)
        EXPECT_EQ(results->multiArray("v" + std::to_string(n))->floatValues(), expected) << n;
}

TEST(BundleLoaderTest, WeightFilesAreReadOffTheProgramText) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"none", "program(1.0) { func main() { } }", {}},
        {"typed literal",
         R"(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))",
         {"@model_path/weights/weight.bin"}},
        {"offset first", R"(BLOBFILE(offset = uint64(64), path = string("w/a.bin")))", {"w/a.bin"}},
        {"each once, in the order first named",
         R"(BLOBFILE(path = string("b.bin"), offset = uint64(64)) BLOBFILE(path = string("a.bin"), offset = uint64(0))
            BLOBFILE(path = string("b.bin"), offset = uint64(128)))",
         {"b.bin", "a.bin"}},
        {"escaped quotation mark", R"(BLOBFILE(path = string("a\"b.bin"), offset = uint64(64)))", {"a\"b.bin"}},
        {"unterminated",
         "BLOBFILE(path = string(\"a.bin\"), offset = uint64(64)) BLOBFILE(path = string(\"b.bin",
         {"a.bin"}},
        {"keyword at the end", "BLOBFILE", {}},
    };
    // Each distinct path is listed once, in first-mention order. A backslash-escaped quotation
    // mark is unescaped, an unterminated reference is dropped while earlier ones stay, and a bare
    // keyword gives nothing.
    for (const auto& c : cases) EXPECT_EQ(bundle::weightFilesNamedIn(c.text), c.paths) << c.name;
}

TEST(BundleLoaderTest, MissingFilesAreThoseTheLoadWouldNotFind) {
    TempDir dir;
    // writeCompiled never writes over an existing bundle, so each call writes a bundle under a new
    // name.
    const auto fresh = [&](const std::string& name) {
        BundleWriter writer;
        buildLinear(writer, DataType::fp32);
        return writer.writeCompiled(dir / name);
    };
    const std::vector<std::string> weight{"@model_path/weights/weight.bin"};
    const auto complete = fresh("Complete.mlmodelc");
    EXPECT_TRUE(MLModel::missingBundleFiles(complete).empty());
    fs::remove(complete / "metadata.json");
    EXPECT_TRUE(MLModel::missingBundleFiles(complete).empty()) << "the loader does without metadata";
    EXPECT_NO_THROW(MLModel::load(complete));

    const auto noWeights = fresh("NoWeights.mlmodelc");
    fs::remove(noWeights / "weights" / "weight.bin");
    // The missing weight file is reported as the program names it, @model_path prefix included.
    EXPECT_EQ(MLModel::missingBundleFiles(noWeights), weight);
    EXPECT_ANY_THROW(MLModel::load(noWeights));

    const auto noProgram = fresh("NoProgram.mlmodelc");
    fs::remove(noProgram / "model.mil");
    EXPECT_EQ(MLModel::missingBundleFiles(noProgram), std::vector<std::string>{"model.mil"});
    // A directory that does not exist at all reports just model.mil.
    EXPECT_EQ(MLModel::missingBundleFiles(dir / "Nothing.mlmodelc"), std::vector<std::string>{"model.mil"});

    // A weight path leaving the bundle is never there, whatever lies outside.
    const auto leaving = fresh("Leaving.mlmodelc");
    std::string text = readText(leaving / "model.mil");
    const std::string inside = "@model_path/weights/weight.bin";
    // The path now points into a sibling bundle where the file does exist, yet it is still
    // reported missing and the load still fails.
    text.replace(text.find(inside), inside.size(), "@model_path/../Complete.mlmodelc/weights/weight.bin");
    writeText(leaving / "model.mil", text);
    EXPECT_EQ(MLModel::missingBundleFiles(leaving),
              std::vector<std::string>{"@model_path/../Complete.mlmodelc/weights/weight.bin"});
    EXPECT_ANY_THROW(MLModel::load(leaving));
}

// A weight file cut short loses its last records first. The check reads the record lying furthest
// into the file, whichever of the program's references names it and whatever their order: a file
// that still holds its first records whole is missing as long as the last one is not whole.
TEST(BundleLoaderTest, AWeightFileShortOfItsFurthestRecordIsMissing) {
    TempDir dir;
    const std::vector<std::string> weight{"@model_path/weights/weight.bin"};
    // Parses the number after "offset = uint64(" in a literal from addWeight.
    const auto offsetIn = [](const std::string& literal) {
        const std::string key = "offset = uint64(";
        const std::size_t at = literal.find(key) + key.size();
        return static_cast<std::uintmax_t>(std::stoull(literal.substr(at, literal.find(')', at) - at)));
    };
    // The records in the order the program names them: in the file's order, and the furthest one
    // named between the others (so that neither the first nor the last reference is the one).
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {1, 2, 0}};
    for (const auto& order : orders) {
        BundleWriter writer;
        std::vector<std::string> literals;
        // Three 300-element fp32 records filled with 1, 2 and 3, so output v2 must read 3.0 when
        // the file is whole.
        for (int r = 0; r < 3; ++r)
            literals.push_back(writer.addWeight(
                BundleWriter::tensor(DataType::fp32, {300}, std::vector<double>(300, static_cast<double>(r + 1)))));
        const std::uintmax_t second = offsetIn(literals[1]);
        const std::uintmax_t furthest = offsetIn(literals[2]);
        ASSERT_LT(offsetIn(literals[0]), second);
        ASSERT_LT(second, furthest);
        std::string program = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> one) {\n";
        std::string outputs;
        for (const int r : order) {
            const std::string name = "v" + std::to_string(r);
            program += "            tensor<fp32, [300]> " + name + "_c = const()[name = string(\"" + name +
                       "_c\"), val = " + literals[static_cast<std::size_t>(r)] + "];\n";
            program += "            tensor<fp32, [300]> " + name + " = mul(x = " + name + "_c, y = one)[name = string(\"" +
                       name + "\")];\n";
            outputs += (outputs.empty() ? "" : ", ") + name;
        }
        program += "        } -> (" + outputs + ");\n}\n";
        writer.setProgramText(program);

        const struct {
            const char* name;
            std::function<std::uintmax_t(std::uintmax_t size)> length;
            bool complete;
        } cuts[] = {
            {"whole", [](std::uintmax_t size) { return size; }, true},
            {"short of the furthest record's last byte", [](std::uintmax_t size) { return size - 1; }, false},
            {"the furthest record's header without its data", [&](std::uintmax_t) { return furthest + 64; }, false},
            {"cut inside the furthest record's header", [&](std::uintmax_t) { return furthest + 32; }, false},
            {"cut where the furthest record starts", [&](std::uintmax_t) { return furthest; }, false},
            {"cut where the second record starts", [&](std::uintmax_t) { return second; }, false},
        };
        for (const auto& cut : cuts) {
            SCOPED_TRACE(::testing::Message() << cut.name << ", named in the order " << order[0] << order[1]
                                              << order[2]);
            // The name combines the order's first record with the cut's index in cuts, so each
            // writeCompiled gets a new destination.
            const std::string name = std::string("Cut") + std::to_string(order[0]) + std::to_string(&cut - cuts);
            const fs::path bundle = writer.writeCompiled(dir / (name + ".mlmodelc"));
            const fs::path file = bundle / "weights" / "weight.bin";
            // Truncating the written weight file simulates a file cut short.
            fs::resize_file(file, cut.length(fs::file_size(file)));
            // Only the whole file counts as present; even the cut at the second record, which
            // leaves record 0 whole, reports the file missing.
            EXPECT_EQ(MLModel::missingBundleFiles(bundle), cut.complete ? std::vector<std::string>{} : weight);
            if (cut.complete) {
                const auto results = predict(*MLModel::load(bundle), {{"one", floatArray({1}, {1})}});
                EXPECT_EQ(results->multiArray("v2")->floatValues(), std::vector<float>(300, 3.0f));
            } else {
                EXPECT_ANY_THROW(MLModel::load(bundle)) << "the load fails on what the check calls missing";
            }
        }
    }
}

TEST(BundleLoaderTest, RefusesWhatIsNotAnMLProgramBundle) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    // Each case builds one kind of wrong bundle at its path, with a fragment its load error must
    // contain.
    const Case cases[] = {
        {"Missing.mlmodelc", [](const fs::path&) {}, "no such model bundle"},
        {"File.mlmodelc", [](const fs::path& p) { writeText(p, "x"); }, "must be a directory"},
        {"Network.mlmodelc", [](const fs::path& p) { writeText(p / "model.espresso.net", "{}"); },
         "compiled Core ML model of type 'neuralNetwork' is not supported"},
        {"Package.mlmodelc", [](const fs::path& p) { writeText(p / "Manifest.json", "{}"); },
         "uncompiled model package"},
        {"Empty.mlmodelc", [](const fs::path& p) { fs::create_directories(p); },
         "not an ML Program bundle (it has no model.mil)"},
        {"Pipeline.mlmodelc",
         [](const fs::path& p) {
             writeText(p / "metadata.json", R"([{"modelType": {"name": "MLModelType_pipeline"}}])");
             writeText(p / "model.mil", kAccumulatorProgram);
         },
         "of type 'MLModelType_pipeline' is not supported"},
        {"BadMetadata.mlmodelc",
         [](const fs::path& p) {
             writeText(p / "metadata.json", "[{");
             writeText(p / "model.mil", kAccumulatorProgram);
         },
         "metadata.json: the file is not valid JSON"},
        {"Garbage.mlmodelc", [](const fs::path& p) { writeText(p / "model.mil", "program(1.3) { func"); },
         "model.mil:1:20"},
        {"NoWeights.mlmodelc", [](const fs::path& p) { writeText(p / "model.mil", kLinearProgram); },
         "Cannot open weight file"},
        {"Escape.mlmodelc",
         [](const fs::path& p) {
             std::string text = kLinearProgram;
             // 19 is the length of "@model_path/weights", replaced by a path climbing out of the
             // bundle.
             text.replace(text.find("@model_path/weights"), 19, "@model_path/../../../etc");
             writeText(p / "model.mil", text);
         },
         "points outside the model bundle"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        c.make(path);
        const auto error = expectModelError([&] { MLModel::load(path); });
        EXPECT_NE(error.errorDescription().find(c.expected), std::string::npos)
            << c.name << ": " << error.errorDescription();
    }
}

TEST(BundleLoaderTest, UnsupportedOperationsAreListedAllAtOnce) {
    TempDir dir;
    BundleWriter writer;
    writer.setProgramText(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> a = relu(x = x)[name = string("a")];
            tensor<fp32, [1, 4]> b = custom_layer(x = a)[name = string("b")];
            tensor<fp32, [1, 4]> c = classify(x = b)[name = string("c")];
            tensor<fp32, [1, 4]> d = custom_layer(x = c)[name = string("d")];
        } -> (d);
}
)");
    const auto path = writer.writeCompiled(dir / "Custom.mlmodelc");
    const auto error = expectModelError([&] { MLModel::load(path); });
    EXPECT_NE(error.errorDescription().find("unsupported MIL ops in"), std::string::npos) << error.errorDescription();
    EXPECT_NE(error.errorDescription().find("custom_layer (line 5, output 'b'), classify (line 6, output 'c')"),
              std::string::npos)
        << error.errorDescription();
}

TEST(BundleLoaderTest, ConstantsMustMatchTheirDeclaredTypes) {
    TempDir dir;
    const auto error = expectModelError([&] {
        loadProgram(dir, R"(program(1.3) { func main<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [3]> c = const()[val = tensor<fp32, [2]>([1, 2])];
            tensor<fp32, [2]> y = add(x = x, y = c);
        } -> (y); })");
    });
    // The const is declared [3], but its literal holds two values.
    EXPECT_NE(error.errorDescription().find("const 'c' is declared fp32 [3] but its value is fp32 [2]"),
              std::string::npos);
    // An argument naming a variable that is never defined.
    expectModelError([&] {
        loadProgram(dir, R"(program(1.3) { func main<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = add(x = x, y = undefined_name);
        } -> (y); })",
                    {}, "B");
    });
    // An output naming a variable the function never defines.
    expectModelError([&] {
        loadProgram(dir, R"(program(1.3) { func main<ios18>(tensor<fp32, [2]> x) {
        } -> (nothing); })",
                    {}, "C");
    });
    // softmax with its axis bound to a tensor input.
    expectModelError([&] {
        loadProgram(dir, R"(program(1.3) { func main<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = softmax(axis = x, x = x);
        } -> (y); })",
                    {}, "D");
    });
}

TEST(BundleLoaderTest, DescriptionsComeFromTheSignatureAndTheMetadata) {
    TempDir dir;
    BundleWriter writer;
    auto& f = writer.function();
    // -1 marks a size known only at run time.
    auto audio = f.input("audio", DataType::fp32, {1, -1});
    auto lengths = f.input("lengths", DataType::int32, {1});
    auto mel = f.input("mel", DataType::fp16, {1, 80, -1});
    auto y =
        f.op("mul", {{"x", audio}, {"y", BundleWriter::scalar(DataType::fp32, 2)}}, "scaled", DataType::fp32, {1, -1});
    auto flag = f.op("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", lengths}}, "length_out");
    auto m = f.op("relu", {{"x", mel}}, "mel_out", DataType::fp16, {1, 80, -1});
    f.output(m);
    f.output(y);
    f.output(flag);
    // The first enumerated shape becomes the input's default shape, which the check on audio's
    // shape confirms.
    writer.setEnumeratedShapes("audio", {{1, 160}, {1, 320}});
    // One range per dimension; only mel's last dimension varies, from 1 to 3000.
    writer.setShapeRange("mel", {{1, 1}, {80, 80}, {1, 3000}});
    writer.setFeatureDescription("audio", "16 kHz samples");
    writer.setUserMetadata("vocab_size", "1024");
    writer.setShortDescription("a test model");
    auto model = MLModel::load(writer.writeCompiled(dir / "Flexible.mlmodelc"));
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputDescriptions().size(), 3u);
    EXPECT_EQ(d.inputDescriptions()[0].name, "audio");
    EXPECT_EQ(d.inputDescriptions()[0].shortDescription, "16 kHz samples");
    const auto& audioConstraint = *d.inputDescriptionsByName().at("audio").multiArrayConstraint;
    EXPECT_EQ(audioConstraint.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
    EXPECT_EQ(audioConstraint.shapeConstraint.enumeratedShapes,
              (std::vector<std::vector<std::int64_t>>{{1, 160}, {1, 320}}));
    EXPECT_EQ(audioConstraint.shape, (std::vector<std::int64_t>{1, 160}));
    const auto& melConstraint = *d.inputDescriptionsByName().at("mel").multiArrayConstraint;
    EXPECT_EQ(melConstraint.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    EXPECT_EQ(melConstraint.shapeConstraint.sizeRangeForDimension[2], (MLSizeRange{1, 3000}));
    EXPECT_EQ(melConstraint.dataType, MLMultiArrayDataType::Float16);
    EXPECT_EQ(d.inputDescriptionsByName().at("lengths").multiArrayConstraint->dataType, MLMultiArrayDataType::Int32);
    // Outputs in the order the program returns them; sizes known only at run time show as 0.
    ASSERT_EQ(d.outputDescriptions().size(), 3u);
    EXPECT_EQ(d.outputDescriptions()[0].name, "mel_out");
    EXPECT_EQ(d.outputDescriptions()[1].name, "scaled");
    EXPECT_EQ(d.outputDescriptions()[1].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(d.outputDescriptions()[2].multiArrayConstraint->shape, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(d.metadata().description, "a test model");
    EXPECT_EQ(d.metadata().creatorDefined->at("vocab_size"), "1024");

    auto run = [&](std::vector<std::int64_t> audioShape, std::vector<std::int64_t> melShape) {
        auto a = std::make_shared<MLMultiArray>(audioShape, MLMultiArrayDataType::Float32);
        // mel is fed as fp32 although the input is declared fp16.
        auto me = std::make_shared<MLMultiArray>(melShape, MLMultiArrayDataType::Float32);
        return predict(*model, {{"audio", a}, {"lengths", testing::int32Array({1}, {3})}, {"mel", me}});
    };
    // 320 is an enumerated size, and 7 lies within mel's range.
    EXPECT_EQ(run({1, 320}, {1, 80, 7})->multiArray("scaled")->shape(), (std::vector<std::int64_t>{1, 320}));
    EXPECT_EQ(run({1, 160}, {1, 80, 3000})->multiArray("mel_out")->shape(), (std::vector<std::int64_t>{1, 80, 3000}));
    // 200 is not among the enumerated sizes 160 and 320.
    auto error = expectModelError([&] { run({1, 200}, {1, 80, 7}); });
    EXPECT_NE(error.errorDescription().find(
                  "MultiArray shape (1 x 200) of input 'audio' does not match the shape one of (1 x 160), (1 x 320)"),
              std::string::npos)
        << error.errorDescription();
    // 3001 is one past the range's upper bound of 3000.
    error = expectModelError([&] { run({1, 160}, {1, 80, 3001}); });
    EXPECT_NE(error.errorDescription().find("(1...1 x 80...80 x 1...3000)"), std::string::npos)
        << error.errorDescription();
    // Leaving out lengths and mel fails on lengths.
    error = expectModelError([&] { predict(*model, {{"audio", floatArray({1, 160}, std::vector<float>(160))}}); });
    EXPECT_NE(error.errorDescription().find("Feature lengths is required but not specified."), std::string::npos);
}

TEST(BundleLoaderTest, FunctionsAreChosenByName) {
    TempDir dir;
    BundleWriter writer;
    // Two functions, computing x × 2 and x × 3, in one bundle.
    for (const auto& [name, factor] : {std::pair<std::string, double>{"double", 2}, {"triple", 3}}) {
        auto& f = writer.function(name);
        auto x = f.input("x", DataType::fp32, {2});
        f.output(f.op("mul", {{"x", x}, {"y", BundleWriter::scalar(DataType::fp32, factor)}}, "y"));
    }
    // With no function named in the configuration, the load uses triple.
    writer.setDefaultFunction("triple");
    const auto path = writer.writeCompiled(dir / "Multi.mlmodelc");
    auto x = floatArray({2}, {1, 2});
    auto byDefault = MLModel::load(path);
    EXPECT_EQ(byDefault->modelDescription().functionName(), "triple");
    EXPECT_EQ(predict(*byDefault, {{"x", x}})->multiArray("y")->floatValues(), (std::vector<float>{3, 6}));
    MLModelConfiguration configuration;
    configuration.functionName = "double";
    // The compute units are kept in the model's configuration; the result is the same [2, 4].
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    auto chosen = MLModel::load(path, configuration);
    EXPECT_EQ(chosen->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(predict(*chosen, {{"x", x}})->multiArray("y")->floatValues(), (std::vector<float>{2, 4}));
    configuration.functionName = "quadruple";
    const auto error = expectModelError([&] { MLModel::load(path, configuration); });
    EXPECT_NE(error.errorDescription().find("no function named 'quadruple' (functions: double, triple)"),
              std::string::npos)
        << error.errorDescription();
}

TEST(PackageTest, PackagesCompileIntoLoadableBundles) {
    TempDir dir;
    BundleWriter writer;
    buildLinear(writer, DataType::fp16);
    writer.setUserMetadata("com.github.apple.coremltools.version", "fixture");
    // A package keeps the protobuf model file and the weights under Data, with a Manifest.json at
    // its root.
    const auto package = writer.writePackage(dir / "Linear.mlpackage");
    EXPECT_TRUE(fs::exists(package / "Manifest.json"));
    EXPECT_TRUE(fs::exists(package / "Data" / "com.apple.CoreML" / "model.mlmodel"));
    EXPECT_TRUE(fs::exists(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin"));
    // Loading the package itself is refused with a pointer to compiling it.
    expectModelError([&] { MLModel::load(package); });

    // compileModel returns the destination path it wrote.
    const auto compiled = MLModel::compileModel(package, dir / "Linear.mlmodelc");
    EXPECT_EQ(compiled, dir / "Linear.mlmodelc");
    // The compiled program text matches what the writer would write directly.
    EXPECT_EQ(readText(compiled / "model.mil"), writer.programText());
    auto model = MLModel::load(compiled);
    EXPECT_EQ(predict(*model, {{"x", floatArray({1, 4}, {1, 2, 3, 4})}})->multiArray("y")->floatValues(),
              (std::vector<float>{1, 3, 4}));
    EXPECT_EQ(model->modelDescription().metadata().creatorDefined->at("com.github.apple.coremltools.version"),
              "fixture");
    // Compiling a compiled bundle gives it back unchanged.
    EXPECT_EQ(MLModel::compileModel(compiled), compiled);
    // Without a destination the bundle goes to a fresh temporary directory.
    const auto temporary = MLModel::compileModel(package);
    // The temporary bundle is named after the package, with .mlmodelc in place of .mlpackage.
    EXPECT_EQ(temporary.filename(), "Linear.mlmodelc");
    EXPECT_TRUE(fs::exists(temporary / "model.mil"));
    // The parent is the fresh temporary directory, removed here so the test leaves nothing behind.
    fs::remove_all(temporary.parent_path());
}

TEST(PackageTest, OlderSpecificationsAndStatesSurviveTheProtobufForm) {
    TempDir dir;
    BundleWriter writer;
    // Version 9 with a program that holds a state; the state description must survive compilation.
    writer.setSpecificationVersion(9);
    writer.setProgramText(kAccumulatorProgram);
    const auto compiled = MLModel::compileModel(writer.writePackage(dir / "Acc.mlpackage"), dir / "Acc.mlmodelc");
    EXPECT_EQ(readText(compiled / "model.mil"), kAccumulatorProgram);
    auto model = MLModel::load(compiled);
    ASSERT_EQ(model->modelDescription().stateDescriptions().size(), 1u);

    BundleWriter old;
    // Version 7 must come back as the same program(1.0) text the writer produces.
    old.setSpecificationVersion(7);
    buildLinear(old, DataType::fp32);
    const auto oldCompiled = MLModel::compileModel(old.writePackage(dir / "Old.mlpackage"), dir / "Old.mlmodelc");
    const std::string text = readText(oldCompiled / "model.mil");
    EXPECT_TRUE(text.starts_with("program(1.0)"));
    EXPECT_NE(text.find("func main<ios16>"), std::string::npos);
    EXPECT_EQ(text, old.programText());
}

TEST(PackageTest, BrokenPackagesAreRefusedAndLeaveNothingBehind) {
    TempDir dir;
    BundleWriter writer;
    buildLinear(writer, DataType::fp16);
    const auto package = writer.writePackage(dir / "P.mlpackage");
    const fs::path weights = package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin";
    {
        // Damage the weight record's sentinel.
        std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 64 is where the record referenced at offset 64 starts.
        file.seekp(64);
        file.put('\0');
    }
    auto error = expectModelError([&] { MLModel::compileModel(package, dir / "P.mlmodelc"); });
    EXPECT_NE(error.errorDescription().find("invalid weight references"), std::string::npos)
        << error.errorDescription();
    EXPECT_NE(error.errorDescription().find("op 'w' attribute 'val'"), std::string::npos) << error.errorDescription();
    EXPECT_NE(error.errorDescription().find("invalid sentinel at offset 64"), std::string::npos);
    // A failed compile leaves neither the destination nor a ".partial" working directory.
    EXPECT_FALSE(fs::exists(dir / "P.mlmodelc"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

    // A model file that is not an ML Program.
    const fs::path model = package / "Data" / "com.apple.CoreML" / "model.mlmodel";
    // A model file with a field 500 and no field 502, the field the reference package below puts
    // its program in.
    bundle::ProtoWriter network;
    network.int64(1, 4);
    network.bytes(500, std::vector<std::uint8_t>{});
    std::ofstream(model, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(network.data().data()),
               static_cast<std::streamsize>(network.data().size()));
    error = expectModelError([&] { MLModel::compileModel(package, dir / "P.mlmodelc"); });
    EXPECT_NE(error.errorDescription().find("neural network"), std::string::npos) << error.errorDescription();
    // Truncated protobuf.
    std::ofstream(model, std::ios::binary | std::ios::trunc) << "\x08\x09\x12\xFF\x01";
    error = expectModelError([&] { MLModel::compileModel(package, dir / "P.mlmodelc"); });
    EXPECT_NE(error.errorDescription().find("Malformed model file"), std::string::npos) << error.errorDescription();
    // A manifest whose root entry is missing, and no model at the usual place either.
    fs::remove(model);
    // The root identifier "x" has no entry, and the model file is gone from the usual place too.
    writeText(package / "Manifest.json",
              R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {}, "rootModelIdentifier": "x"})");
    error = expectModelError([&] { MLModel::compileModel(package, dir / "P.mlmodelc"); });
    EXPECT_NE(error.errorDescription().find("no entry for its root model 'x'"), std::string::npos)
        << error.errorDescription();
    // A format version other than 1.0.0 is refused by number.
    writeText(package / "Manifest.json", R"({"fileFormatVersion": "2.0.0"})");
    error = expectModelError([&] { MLModel::compileModel(package, dir / "P.mlmodelc"); });
    EXPECT_NE(error.errorDescription().find("unsupported package format version 2.0.0"), std::string::npos);
    // After every failure above, the destination was still never created.
    EXPECT_FALSE(fs::exists(dir / "P.mlmodelc"));
}

// The one-layer example package, encoded field by field as the platform's converter writes it, compiles
// to exactly the text the platform's compiler prints.
TEST(PackageTest, CompilesTheReferencePackageToTheReferenceText) {
    using bundle::ProtoWriter;
    // A value type holding a tensor type: the data type code, the rank when there are dimensions,
    // and each dimension as a constant.
    auto tensorType = [](std::int64_t dataType, std::vector<std::uint64_t> dims) {
        ProtoWriter tensor;
        tensor.int64(1, dataType);
        if (!dims.empty()) tensor.int64(2, static_cast<std::int64_t>(dims.size()));
        for (auto d : dims) {
            ProtoWriter constant, dimension;
            constant.varint(1, d);
            dimension.message(1, constant);
            tensor.message(3, dimension);
        }
        ProtoWriter valueType;
        valueType.message(1, tensor);
        return valueType;
    };
    // A named value: the name, then its tensor type.
    auto named = [&](const std::string& name, std::int64_t dataType, std::vector<std::uint64_t> dims) {
        ProtoWriter n;
        n.string(1, name);
        n.message(2, tensorType(dataType, std::move(dims)));
        return n;
    };
    // A scalar string value, given both as a typed immediate and as its text.
    auto stringValue = [&](const std::string& text) {
        ProtoWriter strings, tensor, immediate, value;
        strings.string(1, text);
        tensor.message(4, strings);
        immediate.message(1, tensor);
        value.message(2, tensorType(2, {}));
        value.message(3, immediate);
        return value;
    };
    // A map entry is a message with the key in field 1 and the value in field 2.
    auto mapEntry = [](const std::string& key, const ProtoWriter& value) {
        ProtoWriter entry;
        entry.string(1, key);
        entry.message(2, value);
        return entry;
    };
    auto feature = [](const std::string& name, std::vector<std::int64_t> shape) {
        ProtoWriter array, type, f;
        array.packedVarints(1, shape);
        array.int64(2, 65552);
        type.message(5, array);
        f.string(1, name);
        f.message(3, type);
        return f;
    };
    ProtoWriter description, metadata, userEntry;
    // The input goes in field 1, the output in field 10 and the metadata in field 100.
    description.message(1, feature("x", {1, 4}));
    description.message(10, feature("y", {1, 3}));
    userEntry.string(1, "com.github.apple.coremltools.version");
    userEntry.string(2, "fixture");
    metadata.message(100, userEntry);
    description.message(100, metadata);

    ProtoWriter wOp, bOp, linearOp;
    {
        ProtoWriter blob, value;
        // w is stored in weight.bin at offset 64, the byte where the record is written below.
        blob.string(1, "@model_path/weights/weight.bin");
        blob.varint(2, 64);
        value.message(2, tensorType(10, {3, 4}));
        value.message(5, blob);
        wOp.string(1, "const");
        wOp.message(3, named("w", 10, {3, 4}));
        wOp.message(5, mapEntry("name", stringValue("w")));
        wOp.message(5, mapEntry("val", value));
    }
    {
        ProtoWriter bytes, tensor, immediate, value;
        // b is given inline, as raw bytes.
        bytes.bytes(1, std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x3C, 0x00, 0xBC});
        tensor.message(7, bytes);
        immediate.message(1, tensor);
        value.message(2, tensorType(10, {3}));
        value.message(3, immediate);
        bOp.string(1, "const");
        bOp.message(3, named("b", 10, {3}));
        bOp.message(5, mapEntry("name", stringValue("b")));
        bOp.message(5, mapEntry("val", value));
    }
    {
        linearOp.string(1, "linear");
        // Each argument binds one of linear's parameter names to a variable name.
        for (const auto& [parameter, variable] :
             {std::pair<std::string, std::string>{"bias", "b"}, {"weight", "w"}, {"x", "x"}}) {
            ProtoWriter binding, argument;
            binding.string(1, variable);
            argument.message(1, binding);
            linearOp.message(2, mapEntry(parameter, argument));
        }
        linearOp.message(3, named("y", 10, {1, 3}));
        linearOp.message(5, mapEntry("name", stringValue("linear_0")));
    }
    ProtoWriter block, function, program, buildInfo, model;
    block.string(2, "y");
    block.message(3, wOp);
    block.message(3, bOp);
    block.message(3, linearOp);
    function.message(1, named("x", 10, {1, 4}));
    // The function names its opset and keys its block by that same name.
    function.string(2, "CoreML8");
    function.message(3, mapEntry("CoreML8", block));
    program.int64(1, 1);
    program.message(2, mapEntry("main", function));
    {
        ProtoWriter dictType, keyValue, pair, dictionary, immediate;
        dictType.message(1, tensorType(2, {}));
        dictType.message(2, tensorType(2, {}));
        ProtoWriter valueType;
        valueType.message(4, dictType);
        pair.message(1, stringValue("coremltools-version"));
        pair.message(2, stringValue("fixture"));
        dictionary.message(1, pair);
        immediate.message(4, dictionary);
        buildInfo.message(2, valueType);
        buildInfo.message(3, immediate);
    }
    program.message(4, mapEntry("buildInfo", buildInfo));
    // The model message: a version, the description and the program in field 502.
    model.int64(1, 9);
    model.message(2, description);
    model.message(502, program);

    TempDir dir;
    const fs::path data = dir / "Linear.mlpackage" / "Data" / "com.apple.CoreML";
    fs::create_directories(data / "weights");
    std::ofstream(data / "model.mlmodel", std::ios::binary)
        .write(reinterpret_cast<const char*>(model.data().data()), static_cast<std::streamsize>(model.data().size()));
    // 24 bytes, the 12 two-byte values of the 3 × 4 weight, copied to byte 128.
    const std::uint8_t weightData[] = {0x00, 0x3C, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0x3C,
                                       0,    0,    0, 0, 0x00, 0x38, 0x00, 0x38, 0x00, 0x38, 0x00, 0x38};
    // 152 = 128 + 24: a file header, a record header at byte 64, and the data at byte 128.
    std::vector<std::uint8_t> weightFile(152, 0);
    weightFile[0] = 1;
    weightFile[4] = 2;
    const std::uint8_t record[] = {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 128};
    std::memcpy(weightFile.data() + 64, record, sizeof record);
    std::memcpy(weightFile.data() + 128, weightData, sizeof weightData);
    std::ofstream(data / "weights" / "weight.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(weightFile.data()), static_cast<std::streamsize>(weightFile.size()));
    writeText(dir / "Linear.mlpackage" / "Manifest.json", R"({
    "fileFormatVersion": "1.0.0",
    "itemInfoEntries": {
        "00000000-0000-4000-8000-000000000001": {"author": "com.apple.CoreML", "description": "CoreML Model Specification",
                                                 "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
        "00000000-0000-4000-8000-000000000002": {"author": "com.apple.CoreML", "description": "CoreML Model Weights",
                                                 "name": "weights", "path": "com.apple.CoreML/weights"}
    },
    "rootModelIdentifier": "00000000-0000-4000-8000-000000000001"
})");
    const auto compiled = MLModel::compileModel(dir / "Linear.mlpackage", dir / "Linear.mlmodelc");
    EXPECT_EQ(readText(compiled / "model.mil"), kLinearProgram);
    // The weight file is copied unchanged, all 152 bytes.
    EXPECT_EQ(fs::file_size(compiled / "weights" / "weight.bin"), 152u);
    const std::string coremldata = readText(compiled / "coremldata.bin");
    ASSERT_GE(coremldata.size(), 0x53u);
    EXPECT_EQ(std::memcmp(coremldata.data() + 0x24, "generic", 7), 0);
    std::uint64_t payload = 0;
    std::memcpy(&payload, coremldata.data() + 0x4B, 8);
    EXPECT_EQ(payload, 87u);  // the package's own description bytes
    EXPECT_EQ(coremldata.size(), 0x53u + 87u + 16u);
    auto loaded = MLModel::load(compiled);
    // The hand-encoded package computes the same [1, 3, 4] as the bundles from buildLinear.
    EXPECT_EQ(predict(*loaded, {{"x", halfArray({1, 4}, {1, 2, 3, 4})}})->multiArray("y")->floatValues(),
              (std::vector<float>{1, 3, 4}));
}

}  // namespace
}  // namespace coreml::test
