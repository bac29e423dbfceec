// Weight decompression (constexpr_*), evaluated while the model loads: both parameter placements,
// both generations of the look-up-table and sparse ops, sub-byte weights inline and in the weight
// file, chaining, and malformed weights.

#include <gtest/gtest.h>

#include "OpsReference.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Mil/MilPrinter.hpp"

namespace coreml::test {
namespace {

using mil::DataType;

std::string program(const std::string& body, const std::string& outputs, const std::string& opset = "ios18") {
    // Wraps a body in a parameterless `main` tagged with the given opset, so every value the body
    // computes comes from constants or weights; `outputs` is spliced verbatim into the `-> (...)`
    // list and must name values the body defines.
    return "program(1.3)\n{\n    func main<" + opset + ">() {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

// Loads a program whose text may reference weights added to the writer first.
class WeightedProgram {
public:
    // Stores the tensor in the writer and returns the text that the program body splices in where
    // a literal tensor would go. Every `weight` call must come before `run`, because `run` writes
    // the bundle from whatever the writer holds at that moment.
    std::string weight(DataType type, std::vector<std::int64_t> shape, const std::vector<double>& values) {
        return writer_.addWeight(BundleWriter::tensor(type, std::move(shape), values));
    }
    // Sets the program text, writes the compiled bundle into the object's own temporary directory,
    // loads it and predicts once with no inputs. The loaded model is kept in `model_`, so it stays
    // alive as long as this object.
    std::shared_ptr<MLDictionaryFeatureProvider> run(const std::string& body, const std::string& outputs,
                                                     const std::string& opset = "ios18") {
        writer_.setProgramText(program(body, outputs, opset));
        const auto path = dir_ / "Weighted.mlmodelc";
        writer_.writeCompiled(path);
        model_ = MLModel::load(path);
        return predict(*model_, {});
    }

private:
    TempDir dir_;
    BundleWriter writer_;
    std::shared_ptr<MLModel> model_;
};

// Builds, loads and predicts in one call for programs that need no weight file. The directory and
// model are locals, so only the prediction result leaves the function.
std::shared_ptr<MLDictionaryFeatureProvider> runProgram(const std::string& body, const std::string& outputs,
                                                        const std::string& opset = "ios18") {
    TempDir dir;
    auto model = loadProgram(dir, program(body, outputs, opset));
    return predict(*model, {});
}

// Wraps the body with the single output `y`, so each malformed body must define `y`. Loading must
// throw, and the description must contain both `op '<op>'` and `text`. This checks that the
// failure is reported against the right operation, not just that some error occurred.
void expectLoadError(const std::string& body, const std::string& op, const std::string& text,
                     const std::string& opset = "ios18") {
    TempDir dir;
    const auto error = expectModelError([&] { loadProgram(dir, program(body, "y", opset)); });
    EXPECT_NE(error.errorDescription().find("op '" + op + "'"), std::string::npos) << error.errorDescription();
    EXPECT_NE(error.errorDescription().find(text), std::string::npos) << error.errorDescription();
}

// The first two ops put every parameter in the attribute list, the third uses the parameter list,
// and all three compute (q - zero_point) * scale along `axis`. For example, row 1 of `w` is q =
// [3, 4, 255] with zero point 3 and scale 2, giving [0, 2, 504]. For `s`, (-128 - (-1)) * 0.25 =
// -31.75. In `v`, axis -1 means per column: column 1 gives (2 - 1) * 10 = 10 and (4 - 1) * 10 =
// 30.
TEST(ConstexprOpsTest, AffineDequantizeAndCast) {
    // Older programs put every parameter in the attribute list.
    auto y = runProgram(
        "tensor<fp16, [2, 3]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), quantized_data "
        "= "
        "tensor<uint8, [2, 3]>([0, 5, 10, 3, 4, 255]), scale = tensor<fp16, [2]>([0.5, 2]), zero_point = tensor<uint8, "
        "[2]>([5, 3])];\n"
        "tensor<fp16, [2, 3]> a = identity(x = w);\n"
        "tensor<fp32, [2]> s = constexpr_affine_dequantize()[axis = int32(0), quantized_data = tensor<int8, "
        "[2]>([-128, 127]), "
        "scale = fp32(0.25), zero_point = int8(-1)];\n"
        "tensor<fp32, [2]> b = identity(x = s);\n"
        "tensor<fp32, [2, 2]> v = constexpr_affine_dequantize(axis = int32(-1), quantized_data = tensor<uint8, [2, "
        "2]>([1, 2, 3, 4]), "
        "scale = tensor<fp32, [2]>([1, 10]), zero_point = tensor<fp32, [2]>([0, 1]));\n"
        "tensor<fp32, [2, 2]> c = identity(x = v);\n"
        "tensor<fp32, [3]> h = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, [3]>([0.5, "
        "-2, 65504]));\n"
        "tensor<fp32, [3]> d = identity(x = h);",
        "a, b, c, d", "ios16");
    // The output keeps the fp16 type declared for `w`, so dequantizing does not widen it to fp32.
    EXPECT_EQ(y->multiArray("a")->dataType(), MLMultiArrayDataType::Float16);
    expectValues(*y->multiArray("a"), {2, 3}, {-2.5f, 0, 2.5f, 0, 2, 504});
    expectValues(*y->multiArray("b"), {2}, {-31.75f, 32});
    expectValues(*y->multiArray("c"), {2, 2}, {1, 10, 3, 30});
    // 65504 is the largest finite half value, so it survives the cast to fp32 unchanged.
    expectValues(*y->multiArray("d"), {3}, {0.5f, -2, 65504});
}

// A decompressed weight that only a product reads is handed to it and freed once laid out for the
// product library: later predictions still use the right weights.
TEST(ConstexprOpsTest, DecompressedWeightsHandedToTheirProductStayRight) {
    // `x[r][c] = r - c` for a 12 x 4 input, written as one comma-separated literal.
    std::string rows;
    std::vector<float> want;
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 4; ++c) rows += (rows.empty() ? "" : ", ") + std::to_string(r - c);
    // w = (q - zero point) · scale per output row.
    const float w[2][4] = {{-1, -0.5f, 0, 0.5f}, {6, 4, 2, 0}};
    // Reference for `linear`: y[r][o] is the dot product of input row r and weight row o. For
    // example, row 1 times weight row 1 is 1*6 + 0*4 + (-1)*2 + (-2)*0 = 4.
    for (int r = 0; r < 12; ++r)
        for (int o = 0; o < 2; ++o) {
            float sum = 0;
            for (int c = 0; c < 4; ++c) sum += static_cast<float>(r - c) * w[o][c];
            want.push_back(sum);
        }
    TempDir dir;
    auto model = loadProgram(
        dir, program("tensor<fp32, [12, 4]> x = const()[name = string(\"x\"), val = tensor<fp32, [12, 4]>([" + rows +
                         "])];\n"
                         "tensor<fp32, [2, 4]> w = constexpr_affine_dequantize(axis = int32(0), quantized_data = "
                         "tensor<uint8, [2, 4]>([1, 2, 3, 4, 4, 3, 2, 1]), scale = tensor<fp32, [2]>([0.5, 2]), "
                         "zero_point = tensor<uint8, [2]>([3, 1]));\n"
                         "tensor<fp32, [12, 2]> y = linear(x = x, weight = w);",
                     "y", "ios16"));
    // Predicting twice checks that the second run, made after the decompressed weight was handed
    // over, still gives the same products.
    for (int run = 0; run < 2; ++run) expectValues(*predict(*model, {})->multiArray("y"), {12, 2}, want);
}

// Fed through the table, the decoded indices give: 2-bit [1, 2, 3, 0, 3] into [10, 20, 30, 40]
// yields [20, 30, 40, 10, 40]. The 6-bit indices [5, 63, 0, 33] into the table of `i - 32` yield
// [-27, 31, -32, 1]. In the older op the index width follows from the table length: 4, 16 and 64
// entries mean 2, 4 and 6 bits.
TEST(ConstexprOpsTest, OlderLookUpTablesReadPackedIndices) {
    // Packed bit streams, least significant bits first: 2-bit [1, 2, 3, 0, 3] -> 0x39 0x03;
    // 4-bit [3, 1, 15] -> 0x13 0x0F; 6-bit [5, 63, 0, 33] -> 0xC5 0x0F 0x84.
    std::string table;  // 64 int8 entries, -32 ... 31
    // Entry k holds k - 32, so every 6-bit index maps to a distinct int8 value, and a misread
    // index shows up as a wrong number.
    for (int i = 0; i < 64; ++i) table += (i ? ", " : "") + std::to_string(i - 32);
    // The sparse mask 41 is 0b101001, which sets bits 0, 3 and 5, so the three nonzero values land
    // at those positions of the six-element output.
    auto y = runProgram(
        "tensor<fp16, [5]> w2 = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([57, 3]), "
        "lut = tensor<fp16, [4]>([10, 20, 30, 40]), shape = tensor<uint32, [1]>([5])];\n"
        "tensor<fp16, [5]> a = identity(x = w2);\n"
        "tensor<fp32, [3, 1]> w4 = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([19, 15]), "
        "lut = tensor<fp32, [16]>([0, 1.5, 3, 4.5, 6, 7.5, 9, 10.5, 12, 13.5, 15, 16.5, 18, 19.5, 21, 22.5]), "
        "shape = tensor<uint32, [2]>([3, 1])];\n"
        "tensor<fp32, [3, 1]> b = identity(x = w4);\n"
        "tensor<int8, [2, 2]> w6 = constexpr_lut_to_dense()[indices = tensor<uint8, [3]>([197, 15, 132]), "
        "lut = tensor<int8, [64]>([" +
            table +
            "]), shape = tensor<uint32, [2]>([2, 2])];\n"
            "tensor<int8, [2, 2]> c = identity(x = w6);\n"
            "tensor<fp16, [6]> s = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([41]), "
            "nonzero_data = tensor<fp16, [3]>([1, 2, 3]), shape = tensor<uint32, [1]>([6])];\n"
            "tensor<fp16, [6]> d = identity(x = s);",
        "a, b, c, d", "ios16");
    expectValues(*y->multiArray("a"), {5}, {20, 30, 40, 10, 40});
    expectValues(*y->multiArray("b"), {3, 1}, {4.5f, 1.5f, 22.5f});
    EXPECT_EQ(y->multiArray("c")->dataType(), MLMultiArrayDataType::Int8);
    expectValues(*y->multiArray("c"), {2, 2}, {-27, 31, -32, 1});
    expectValues(*y->multiArray("d"), {6}, {1, 0, 0, 2, 0, 3});
}

// The lut shape [groups along axis 0, groups along axis 1, entries, vector size] decides which
// table each element uses. With `rowTables` each row has its own table, so row 1 maps [2, 2, 7, 0]
// to [20, 20, 70, 0]. With `columnTables`, columns 2-3 use the second table, so row 0's indices 3
// and 1 become 30 and 10.
TEST(ConstexprOpsTest, GroupedAndVectorTablesFromTheWeightFile) {
    WeightedProgram p;
    // A uint3 index addresses 8 entries, which matches the 8 entries per table in both luts below.
    const std::string indices = p.weight(DataType::uint3, {2, 4}, {0, 7, 3, 1, 2, 2, 7, 0});
    const std::string rowTables =
        p.weight(DataType::fp16, {2, 1, 8, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 0, 10, 20, 30, 40, 50, 60, 70});
    const std::string columnTables =
        p.weight(DataType::fp16, {1, 2, 8, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 0, 10, 20, 30, 40, 50, 60, 70});
    // With vector_axis set, each 1-bit index expands into a 3-element vector along that axis:
    // index 0 becomes [1, 2, 3] and index 1 becomes [4, 5, 6]. Along axis 1, row 0 (indices 1, 0)
    // becomes [4, 5, 6, 1, 2, 3]. Along axis -2, the same index fills three consecutive rows of
    // its column instead.
    auto y = p.run(
        "tensor<fp16, [2, 4]> r = constexpr_lut_to_dense(indices = " + indices + ", lut = " + rowTables +
            ");\n"
            "tensor<fp16, [2, 4]> a = identity(x = r);\n"
            "tensor<fp16, [2, 4]> c = constexpr_lut_to_dense(indices = " +
            indices + ", lut = " + columnTables +
            ");\n"
            "tensor<fp16, [2, 4]> b = identity(x = c);\n"
            "tensor<fp32, [2, 6]> v1 = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([1, 0, 0, 1]), lut = "
            "tensor<fp32, [1, 1, 2, 3]>([1, 2, 3, 4, 5, 6]), vector_axis = int32(1));\n"
            "tensor<fp32, [2, 6]> d = identity(x = v1);\n"
            "tensor<fp32, [6, 2]> v0 = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([1, 0, 0, 1]), lut = "
            "tensor<fp32, [1, 1, 2, 3]>([1, 2, 3, 4, 5, 6]), vector_axis = int32(-2));\n"
            "tensor<fp32, [6, 2]> e = identity(x = v0);",
        "a, b, d, e");
    expectValues(*y->multiArray("a"), {2, 4}, {0, 7, 3, 1, 20, 20, 70, 0});
    expectValues(*y->multiArray("b"), {2, 4}, {0, 7, 30, 10, 2, 2, 70, 0});
    expectValues(*y->multiArray("d"), {2, 6}, {4, 5, 6, 1, 2, 3, 1, 2, 3, 4, 5, 6});
    expectValues(*y->multiArray("e"), {6, 2}, {4, 1, 5, 2, 6, 3, 1, 4, 2, 5, 3, 6});
}

// The mask has four set bits for the four int4 values, so `s` is [[-8, 0, 7], [0, -1, 3]]. The
// per-column scale [1, 10, 0.5] then gives -8, 3.5, -10 and 1.5.
TEST(ConstexprOpsTest, SparseAndBlockwiseOpsChain) {
    WeightedProgram p;
    const std::string mask = p.weight(DataType::uint1, {2, 3}, {1, 0, 1, 0, 1, 1});
    const std::string values = p.weight(DataType::int4, {4}, {-8, 7, -1, 3});
    // The ops below compute (data - offset) * scale block by block. The block size is the data
    // shape divided by the parameter shape: for `q` that is [1, 2], so row 1's columns 2-3 give (7
    // - 2) * 4 = 20 and (8 - 2) * 4 = 24.
    auto y = p.run(
        // Sparse int4 values stay packed int4 until a block-wise scale turns them into floats.
        "tensor<int4, [2, 3]> s = constexpr_sparse_to_dense(mask = " + mask + ", nonzero_data = " + values +
            ");\n"
            "tensor<fp32, [2, 3]> w = constexpr_blockwise_shift_scale(data = s, scale = tensor<fp32, [1, 3]>([1, 10, "
            "0.5]));\n"
            "tensor<fp32, [2, 3]> a = identity(x = w);\n"
            "tensor<fp16, [2, 4]> q = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([1, 2, 3, 4, 5, 6, "
            "7, 8]), "
            "offset = tensor<int8, [2, 2]>([1, 0, 0, 2]), scale = tensor<fp16, [2, 2]>([1, 2, 3, 4]));\n"
            "tensor<fp16, [2, 4]> b = identity(x = q);\n"
            "tensor<uint1, [2, 2]> m, tensor<fp32, [3]> d = constexpr_sparse_blockwise_shift_scale(data_mask = "
            "tensor<uint1, [2, 2]>([1, 0, 1, 1]), "
            "nonzero_data = tensor<int8, [3]>([4, -2, 6]), offset = tensor<fp32, [2, 1]>([0, 1]), scale = tensor<fp32, "
            "[2, 1]>([0.5, 2]));\n"
            "tensor<fp32, [2, 2]> sd = constexpr_sparse_to_dense(mask = m, nonzero_data = d);\n"
            "tensor<fp32, [2, 2]> c = identity(x = sd);\n"
            "tensor<uint1, [3]> lm, tensor<fp32, [2]> ld = constexpr_lut_to_sparse(indices_mask = tensor<uint1, "
            "[3]>([0, 1, 1]), "
            "indices_nonzero_data = tensor<uint2, [2]>([3, 1]), lut = tensor<fp32, [1, 4, 1]>([0, 10, 20, 30]));\n"
            "tensor<fp32, [3]> ls = constexpr_sparse_to_dense(mask = lm, nonzero_data = ld);\n"
            "tensor<fp32, [3]> e = identity(x = ls);\n"
            "tensor<uint1, [1, 4]> vm, tensor<fp32, [2]> vd = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [1, "
            "2]>([0, 1]), "
            "indices_nonzero_data = tensor<uint1, [1]>([1]), lut = tensor<fp32, [1, 1, 2, 2]>([1, 2, 3, 4]), "
            "vector_axis = int32(1));\n"
            "tensor<fp32, [1, 4]> vs = constexpr_sparse_to_dense(mask = vm, nonzero_data = vd);\n"
            "tensor<fp32, [1, 4]> f = identity(x = vs);",
        "a, b, c, e, f");
    expectValues(*y->multiArray("a"), {2, 3}, {-8, 0, 3.5f, 0, -10, 1.5f});
    expectValues(*y->multiArray("b"), {2, 4}, {0, 1, 6, 8, 15, 18, 20, 24});
    // Each nonzero value takes the block of its dense position: 4 sits in row 0 and becomes (4 -
    // 0) * 0.5 = 2, while -2 and 6 sit in row 1 and become (-2 - 1) * 2 = -6 and (6 - 1) * 2 = 10.
    expectValues(*y->multiArray("c"), {2, 2}, {2, 0, -6, 10});
    expectValues(*y->multiArray("e"), {3}, {0, 30, 10});
    // Index 1 selects the vector [3, 4], and both the mask and the data are widened along
    // vector_axis, so the second set mask bit covers output positions 2 and 3.
    expectValues(*y->multiArray("f"), {1, 4}, {0, 0, 3, 4});
}

// Weights large enough to be decompressed in pieces on several cores, with the parameters' axis or
// groups away from the last axis and rows longer than one piece: every element against the
// element-by-element definition (fp32 arithmetic, one rounding to the output type).
TEST(ConstexprOpsTest, LargeWeightsDecompressLikeTheDefinition) {
    WeightedProgram p;
    // C = 2500 makes each channel row long, and axis = 1 puts the per-channel parameters away from
    // the last axis.
    const std::int64_t A = 3, B = 4, C = 2500;
    std::vector<double> q(static_cast<std::size_t>(A * B * C));
    // The values cycle through -128..127, so every int8 value occurs and the neighbouring elements
    // differ.
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<double>(static_cast<int>(i * 7919 % 256) - 128);
    const std::string qWeight = p.weight(DataType::int8, {A, B, C}, q);
    // Must match the zero_point literal in the program below, element for element.
    const float zero[4] = {-3, 0, 7, 1};
    // uint4 data [4, 6, 2100] in groups [2, 3, 3]: blocks of 2 x 2 x 700.
    const std::int64_t D = 4, E = 6, F = 2100, GD = 2, GE = 3, GF = 3;
    std::vector<double> u(static_cast<std::size_t>(D * E * F));
    // Values stay in 0..15, the uint4 range.
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<double>(i * 31 % 16);
    const std::string uWeight = p.weight(DataType::uint4, {D, E, F}, u);
    std::vector<double> gScale, gOffset;
    for (int g = 0; g < GD * GE * GF; ++g) {
        gScale.push_back(0.25 * (g + 1));
        // Offsets 0..4 fit uint4, and scales 0.25 * (g + 1) are exact in fp32.
        gOffset.push_back(g % 5);
    }
    const std::string sWeight = p.weight(DataType::fp32, {GD, GE, GF}, gScale);
    const std::string oWeight = p.weight(DataType::uint4, {GD, GE, GF}, gOffset);
    auto y = p.run("tensor<fp16, [3, 4, 2500]> w = constexpr_affine_dequantize(quantized_data = " + qWeight +
                       ", scale = tensor<fp16, [4]>([0.5, 0.0625, 3, 0.1]), zero_point = tensor<int8, [4]>([-3, 0, 7, "
                       "1]), axis = int32(1));\n"
                       "tensor<fp16, [3, 4, 2500]> a = identity(x = w);\n"
                       "tensor<fp32, [4, 6, 2100]> v = constexpr_blockwise_shift_scale(data = " +
                       uWeight + ", scale = " + sWeight + ", offset = " + oWeight +
                       ");\n"
                       "tensor<fp32, [4, 6, 2100]> b = identity(x = v);",
                   "a, b");
    const auto a = y->multiArray("a")->floatValues();
    ASSERT_EQ(a.size(), q.size());
    // The program's scale is fp16, so the expected values use the half-rounded scales. For
    // instance, 0.1 is not exact in half, and comparing against 0.1f would fail.
    const float halfScale[4] = {halfToFloat(floatToHalf(0.5f)), halfToFloat(floatToHalf(0.0625f)),
                                halfToFloat(floatToHalf(3.0f)), halfToFloat(floatToHalf(0.1f))};
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Channel along axis 1 of [3, 4, 2500]. For example, i = 7600 gives 7600 / 2500 = 3, then
        // 3 % 4 = 3.
        const auto c = static_cast<std::size_t>(static_cast<std::int64_t>(i) / C % B);
        // Computed in fp32 and rounded once to half, matching the definition. The comparison is
        // exact, so any extra rounding step in the library fails here.
        const float expected = halfToFloat(floatToHalf(halfScale[c] * (static_cast<float>(q[i]) - zero[c])));
        ASSERT_EQ(a[i], expected) << "element " << i;
    }
    const auto b = y->multiArray("b")->floatValues();
    ASSERT_EQ(b.size(), u.size());
    for (std::int64_t d = 0; d < D; ++d)
        for (std::int64_t e = 0; e < E; ++e)
            for (std::int64_t f = 0; f < F; ++f) {
                const auto i = static_cast<std::size_t>((d * E + e) * F + f);
                // The divisors 2, 2 and 700 are the block size, D / GD, E / GE and F / GF. For
                // example, d = 3, e = 5, f = 1500 gives group (1 * 3 + 2) * 3 + 2 = 17.
                const auto g = static_cast<std::size_t>((d / 2 * GE + e / 2) * GF + f / 700);
                const float expected =
                    static_cast<float>(gScale[g]) * (static_cast<float>(u[i]) - static_cast<float>(gOffset[g]));
                ASSERT_EQ(b[i], expected) << d << " " << e << " " << f;
            }
}

TEST(ConstexprOpsTest, MalformedWeightsFailTheLoad) {
    // A 5-entry table matches no index width.
    expectLoadError(
        "tensor<fp16, [5]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([57, 3]), lut = tensor<fp16, "
        "[5]>([1, 2, 3, 4, 5]), "
        "shape = tensor<uint32, [1]>([5])];",
        "constexpr_lut_to_dense", "not one of 2, 4, 16, 64 or 256", "ios16");
    // Nine 2-bit indices need 18 bits, which is 3 bytes, but only 2 are given.
    expectLoadError(
        "tensor<fp16, [9]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([57, 3]), lut = tensor<fp16, "
        "[4]>([1, 2, 3, 4]), "
        "shape = tensor<uint32, [1]>([9])];",
        "constexpr_lut_to_dense", "need 3", "ios16");
    // A uint2 index addresses exactly 4 entries, but this table has 8.
    expectLoadError(
        "tensor<fp16, [2]> y = constexpr_lut_to_dense(indices = tensor<uint2, [2]>([1, 2]), lut = tensor<fp16, [1, 8, "
        "1]>([0, 0, 0, 0, 0, 0, 0, 0]));",
        "constexpr_lut_to_dense", "uint2 indices need 4");
    // Mask 41 has 3 set bits but only 2 values are supplied.
    expectLoadError(
        "tensor<fp16, [6]> y = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([41]), nonzero_data = "
        "tensor<fp16, [2]>([1, 2]), "
        "shape = tensor<uint32, [1]>([6])];",
        "constexpr_sparse_to_dense", "3 set bits for 2 values", "ios16");
    // Scale shape [1, 3] cannot split an axis of length 4 into equal blocks.
    expectLoadError(
        "tensor<fp32, [2, 4]> y = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([1, 2, 3, 4, 5, 6, 7, "
        "8]), "
        "scale = tensor<fp32, [1, 3]>([1, 2, 3]));",
        "constexpr_blockwise_shift_scale", "does not divide");
    // `y` is well formed, and the error must come from `z`, whose fp16 [2] source casts to fp32
    // [2] while `z` is declared as [3].
    expectLoadError(
        "tensor<fp32, [3]> y = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, [3]>([1, 2, "
        "3]));\n"
        "tensor<fp32, [3]> z = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, [2]>([1, "
        "2]));",
        "constexpr_cast", "computes fp32 [2] for 'z', but the program declares fp32 [3]");
    // Every input of a load-time operation must be a constant.
    TempDir dir;
    // The source here is a function input rather than a constant, so the op cannot be evaluated
    // while the model loads.
    const auto error = expectModelError([&] {
        loadProgram(dir,
                    "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [2]> x) {\n"
                    "        tensor<fp32, [2]> y = constexpr_cast(output_dtype = string(\"fp32\"), source_val = x);\n"
                    "    } -> (y);\n}\n");
    });
    EXPECT_NE(error.errorDescription().find("must be a constant"), std::string::npos) << error.errorDescription();
}

}  // namespace
}  // namespace coreml::test
