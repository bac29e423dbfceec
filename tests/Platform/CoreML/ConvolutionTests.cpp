// conv and conv_transpose against numpy references (reference/convolution.json), and their errors.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

CORE_ML_REFERENCE_SUITE(ConvolutionReference, "convolution.json");

std::vector<float> randomFloats(std::size_t n, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(n);
    // Values the program text carries exactly (std::to_string keeps six decimals).
    for (auto& x : v) x = std::round(uniform(random) * 64.0f) / 64.0f;
    return v;
}

std::string convProgram(const std::string& x, const std::string& w, const std::string& args,
                        const std::string& op = "conv", const std::string& out = "tensor<fp32, [1, 2, ?]>") {
    return "program(1.3)\n{\n    func main<ios18>(" + x + " x) {\n            " + w + "\n            " + out +
           " y = " + op + "(" + args + ")[name = string(\"y\")];\n        } -> (y);\n}\n";
}

TEST(ConvolutionErrors, InvalidGeometryFailsTheLoadNamingTheProblem) {
    const std::string w232 =
        "tensor<fp32, [2, 3, 2]> w = const()[val = tensor<fp32, [2, 3, 2]>([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])];";
    const std::string w222 =
        "tensor<fp32, [2, 2, 2]> w = const()[val = tensor<fp32, [2, 2, 2]>([1, 2, 3, 4, 5, 6, 7, 8])];";
    struct Case {
        const char* name;
        std::string program;
        const char* message;
    } cases[] = {
        {"input channels", convProgram("tensor<fp32, [1, 2, 5]>", w232, "weight = w, x = x"), "input channels"},
        {"pad type", convProgram("tensor<fp32, [1, 2, 5]>", w222, "pad_type = string(\"mirror\"), weight = w, x = x"),
         "pad_type"},
        {"kernel too long", convProgram("tensor<fp32, [1, 2, 1]>", w222, "weight = w, x = x"),
         "larger than the padded input"},
        {"pad length",
         convProgram("tensor<fp32, [1, 2, 5]>", w222,
                     "pad = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), weight = w, x = x"),
         "'pad' needs 2"},
        {"negative pad",
         convProgram("tensor<fp32, [1, 2, 5]>", w222,
                     "pad = tensor<int32, [2]>([-1, 0]), pad_type = string(\"custom\"), weight = w, x = x"),
         "negative"},
        {"zero stride",
         convProgram("tensor<fp32, [1, 2, 5]>", w222, "strides = tensor<int32, [1]>([0]), weight = w, x = x"),
         "strides must be positive"},
        {"groups", convProgram("tensor<fp32, [1, 2, 5]>", w222, "groups = int32(3), weight = w, x = x"), "groups"},
        {"rank", convProgram("tensor<fp32, [2, 5]>", w222, "weight = w, x = x"), "rank 3 to 5"},
        {"integer input", convProgram("tensor<int32, [1, 2, 5]>", w222, "weight = w, x = x"),
         "unsupported element type"},
        {"transpose over-cropped",
         convProgram("tensor<fp32, [1, 2, 2]>", w222,
                     "pad = tensor<int32, [2]>([3, 3]), pad_type = string(\"custom\"), weight = w, x = x",
                     "conv_transpose"),
         "crops more"},
        {"bias size",
         convProgram("tensor<fp32, [1, 2, 5]>",
                     w222 + "\n            tensor<fp32, [3]> b = const()[val = tensor<fp32, [3]>([1, 2, 3])];",
                     "bias = b, weight = w, x = x"),
         "bias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto error = expectModelError([&] { loadProgram(dir, c.program); });
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

// Direct convolution in double precision: x [N, C, *D], weight [C_out, C / groups, *K], explicit
// padding (before, after per spatial dimension).
struct ConvCase {
    const char* name;
    std::vector<std::int64_t> x, kernel;
    std::int64_t cout, groups;
    std::vector<std::int64_t> strides, dilations, pad;
    bool bias;
};

std::vector<float> referenceConv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>& b, std::vector<std::int64_t>& outShape) {
    const std::size_t spatial = c.kernel.size();
    // Right-align the spatial dimensions in three slots.
    std::int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1}, pb[3] = {},
                 out[3] = {1, 1, 1};
    for (std::size_t i = 0; i < spatial; ++i) {
        const std::size_t slot = 3 - spatial + i;
        in[slot] = c.x[2 + i];
        k[slot] = c.kernel[i];
        s[slot] = c.strides[i];
        d[slot] = c.dilations[i];
        pb[slot] = c.pad[2 * i];
        out[slot] = (in[slot] + c.pad[2 * i] + c.pad[2 * i + 1] - (k[slot] - 1) * d[slot] - 1) / s[slot] + 1;
    }
    const std::int64_t n = c.x[0], cin = c.x[1], cg = cin / c.groups, cog = c.cout / c.groups;
    outShape = {n, c.cout};
    for (std::size_t i = 0; i < spatial; ++i) outShape.push_back(out[3 - spatial + i]);
    std::vector<float> y;
    for (std::int64_t b0 = 0; b0 < n; ++b0)
        for (std::int64_t co = 0; co < c.cout; ++co)
            for (std::int64_t o0 = 0; o0 < out[0]; ++o0)
                for (std::int64_t o1 = 0; o1 < out[1]; ++o1)
                    for (std::int64_t o2 = 0; o2 < out[2]; ++o2) {
                        double sum = c.bias ? b[static_cast<std::size_t>(co)] : 0.0;
                        for (std::int64_t ci = 0; ci < cg; ++ci)
                            for (std::int64_t k0 = 0; k0 < k[0]; ++k0)
                                for (std::int64_t k1 = 0; k1 < k[1]; ++k1)
                                    for (std::int64_t k2 = 0; k2 < k[2]; ++k2) {
                                        const std::int64_t i0 = o0 * s[0] + k0 * d[0] - pb[0];
                                        const std::int64_t i1 = o1 * s[1] + k1 * d[1] - pb[1];
                                        const std::int64_t i2 = o2 * s[2] + k2 * d[2] - pb[2];
                                        if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2])
                                            continue;
                                        const std::int64_t channel = (co / cog) * cg + ci;
                                        const double xv = x[static_cast<std::size_t>(
                                            (((b0 * cin + channel) * in[0] + i0) * in[1] + i1) * in[2] + i2)];
                                        const double wv = w[static_cast<std::size_t>(
                                            (((co * cg + ci) * k[0] + k0) * k[1] + k1) * k[2] + k2)];
                                        sum += xv * wv;
                                    }
                        y.push_back(static_cast<float>(sum));
                    }
    return y;
}

std::string floatList(const std::vector<float>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text;
}

std::string intList(const std::vector<std::int64_t>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text;
}

// The constants (weights, bias) of case `c` in element type `type`, and the convolution's arguments.
std::pair<std::string, std::string> convOperands(const ConvCase& c, const std::string& type,
                                                 const std::vector<float>& w, const std::vector<float>& b) {
    std::vector<std::int64_t> wShape{c.cout, c.x[1] / c.groups};
    wShape.insert(wShape.end(), c.kernel.begin(), c.kernel.end());
    const std::string wType = "tensor<" + type + ", [" + intList(wShape) + "]>";
    std::string consts = wType + " w = const()[val = " + wType + "([" + floatList(w) + "])];";
    std::string args = "dilations = tensor<int32, [" + std::to_string(c.kernel.size()) + "]>([" + intList(c.dilations) +
                       "]), groups = int32(" + std::to_string(c.groups) + "), pad = tensor<int32, [" +
                       std::to_string(c.pad.size()) + "]>([" + intList(c.pad) +
                       "]), pad_type = string(\"custom\"), strides = tensor<int32, [" +
                       std::to_string(c.kernel.size()) + "]>([" + intList(c.strides) + "]), weight = w, x = x";
    if (c.bias) {
        const std::string bType = "tensor<" + type + ", [" + std::to_string(c.cout) + "]>";
        consts += "\n            " + bType + " b = const()[val = " + bType + "([" + floatList(b) + "])];";
        args = "bias = b, " + args;
    }
    return {consts, args};
}

// Runs case `c` as a one-operation program on `xValues` with the given weights and bias; with `half`,
// the program is fp16 throughout. `outShape` gets the output's shape, `expected` (if given) the
// double-precision reference.
std::shared_ptr<MLMultiArray> runConvCase(const ConvCase& c, const std::vector<float>& xValues,
                                          const std::vector<float>& w, const std::vector<float>& b, bool half,
                                          std::vector<std::int64_t>& outShape, std::vector<float>* expected = nullptr) {
    auto reference = referenceConv(c, xValues, w, b, outShape);
    if (expected) *expected = std::move(reference);
    const std::string type = half ? "fp16" : "fp32";
    const auto [consts, args] = convOperands(c, type, w, b);
    TempDir dir;
    auto model = loadProgram(dir, convProgram("tensor<" + type + ", [" + intList(c.x) + "]>", consts, args, "conv",
                                              "tensor<" + type + ", [" + intList(outShape) + "]>"));
    auto x = std::make_shared<MLMultiArray>(c.x, MLMultiArrayDataType::Float32);
    std::memcpy(x->dataPointer(), xValues.data(), xValues.size() * sizeof(float));
    if (half) x = x->converted(MLMultiArrayDataType::Float16);
    return predict(*model, {{"x", x}})->multiArray("y");
}

// Runs case `c` and checks it against referenceConv; with `half`, the program is fp16 throughout (its
// values are exact in fp16; the result is rounded to it).
void checkAgainstReference(const ConvCase& c, bool half = false) {
    std::int64_t xCount = 1, wCount = c.cout * (c.x[1] / c.groups);
    for (auto d : c.x) xCount *= d;
    for (auto d : c.kernel) wCount *= d;
    const auto xValues = randomFloats(static_cast<std::size_t>(xCount), 1.0f, 21);
    const auto w = randomFloats(static_cast<std::size_t>(wCount), 1.0f, 22);
    const auto b = randomFloats(static_cast<std::size_t>(c.cout), 1.0f, 23);
    std::vector<std::int64_t> outShape;
    std::vector<float> expected;
    const auto y = runConvCase(c, xValues, w, b, half, outShape, &expected);
    if (half) {
        EXPECT_EQ(y->dataType(), MLMultiArrayDataType::Float16);
    }
    expectValues(*y, outShape, expected, half ? 1e-3f : 1e-5f);
}

TEST(Convolution, OneInputChannelPerGroupMatchesADirectReference) {
    // Depthwise convolutions and single-channel first layers run a direct kernel: rows split into
    // stride phases, taps summed along output rows in vector blocks with masked tails, output rows
    // in blocks over the cores. Odd widths give tails shorter than a vector; padding on either side,
    // strides 1 to 3, dilations, channel multipliers, batches and 1-D to 3-D shapes.
    const ConvCase cases[] = {
        {"1-D kernel 9, same-size padding", {1, 3, 21}, {9}, 3, 3, {1}, {1}, {4, 4}, true},
        {"1-D long rows (several vector blocks)", {1, 2, 150}, {5}, 2, 2, {1}, {1}, {2, 2}, true},
        {"1-D stride 2, uneven padding", {1, 2, 35}, {3}, 2, 2, {2}, {1}, {1, 2}, false},
        {"1-D stride 3, dilation 2", {1, 2, 40}, {3}, 2, 2, {3}, {2}, {0, 3}, true},
        {"1-D padding wider than the kernel reach", {1, 1, 5}, {3}, 1, 1, {1}, {1}, {4, 3}, true},
        {"2-D one channel to many, stride 2", {1, 1, 13, 37}, {3, 3}, 6, 1, {2, 2}, {1, 1}, {1, 1, 1, 1}, true},
        {"2-D one channel to many, many rows", {1, 1, 70, 20}, {3, 3}, 4, 1, {1, 1}, {1, 1}, {1, 1, 1, 1}, true},
        {"2-D channel multiplier 3, batch 2", {2, 2, 9, 17}, {3, 3}, 6, 2, {2, 2}, {1, 1}, {1, 1, 1, 1}, true},
        {"2-D depthwise stride 2", {1, 4, 15, 33}, {3, 3}, 4, 4, {2, 2}, {1, 1}, {1, 1, 1, 1}, false},
        {"2-D mixed strides and dilations", {1, 3, 8, 33}, {3, 2}, 3, 3, {1, 2}, {2, 1}, {2, 0, 1, 3}, true},
        {"3-D depthwise", {1, 2, 5, 6, 19}, {3, 2, 3}, 2, 2, {2, 1, 2}, {1, 1, 1}, {1, 1, 0, 1, 1, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checkAgainstReference(c);
    }
}

TEST(Convolution, PointwiseOverManyPositionsMatchesADirectReference) {
    // Pointwise convolutions over many more positions than output channels run as one product with
    // the weights on the left; fewer positions go through the row form. Both, with and without bias,
    // batches of two.
    const ConvCase cases[] = {
        {"2304 positions, 12 channels", {1, 8, 48, 48}, {1, 1}, 12, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, true},
        {"batch of 2, 2400 positions", {2, 5, 40, 60}, {1, 1}, 7, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, false},
        {"1-D, 3000 positions", {1, 6, 3000}, {1}, 9, 1, {1}, {1}, {0, 0}, true},
        {"100 positions", {1, 8, 10, 10}, {1, 1}, 12, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checkAgainstReference(c);
    }
}

TEST(Convolution, HalfPointwiseWeightsAreReadAsStored) {
    // fp16 weights of unit-kernel convolutions stay half (no widened copy): the row form, the
    // weights-on-the-left form, and a strided one that takes the general path.
    const ConvCase cases[] = {
        {"100 positions", {1, 8, 10, 10}, {1, 1}, 12, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, true},
        {"batch of 2, 2400 positions", {2, 5, 40, 60}, {1, 1}, 7, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, false},
        {"1-D stride 2", {1, 6, 41}, {1}, 9, 1, {2}, {1}, {0, 0}, true},
        {"1-D, 3 positions", {1, 20, 3}, {1}, 24, 1, {1}, {1}, {0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checkAgainstReference(c, true);
    }
}

// The raw fp16 values of a half array (NaNs compared by their bits too: both paths narrow the same
// single-precision value).
std::vector<std::uint16_t> halfBits(const MLMultiArray& array) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(array.count()));
    std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(std::uint16_t));
    return out;
}

TEST(Convolution, HalfSingleChannelConvolutionRoundsTheSinglePrecisionResult) {
    // Half data of single-channel convolutions is read and written a row at a time. The result must be
    // exactly the single-precision convolution of the same (fp16-exact) values rounded to half, and,
    // with a folded activation (ReLU, SiLU), the activation of that rounded value rounded again (what
    // the operations one by one store). Edge shapes: one output row, width 1, odd widths whose tails are shorter than a
    // vector, long rows, batches; non-finite inputs at the first, a middle and the last element.
    const ConvCase cases[] = {
        {"one channel to many, stride 2", {1, 1, 13, 37}, {3, 3}, 6, 1, {2, 2}, {1, 1}, {1, 1, 1, 1}, true},
        {"depthwise stride 2, odd width", {1, 4, 15, 33}, {3, 3}, 4, 4, {2, 2}, {1, 1}, {1, 1, 1, 1}, true},
        {"depthwise kernel 9, width 17", {1, 3, 17}, {9}, 3, 3, {1}, {1}, {4, 4}, true},
        {"one output row", {1, 2, 1, 19}, {1, 3}, 2, 2, {1, 1}, {1, 1}, {0, 0, 1, 1}, true},
        {"batch of two, width 1", {2, 3, 5, 1}, {3, 1}, 3, 3, {1, 1}, {1, 1}, {1, 1, 0, 0}, false},
        {"long rows, several vector blocks and a tail", {1, 2, 150}, {5}, 2, 2, {1}, {1}, {2, 2}, true},
        // Output rows narrowed several at a time: blocks of rows in groups, a part-group at the ends.
        {"rows narrowed in groups", {1, 1, 101, 20}, {3, 3}, 4, 1, {1, 1}, {1, 1}, {1, 1, 1, 1}, true},
        {"long rows in groups of three", {1, 1, 400, 150}, {3, 3}, 2, 1, {1, 1}, {1, 1}, {1, 1, 1, 1}, true},
    };
    for (const auto& c : cases)
        for (const std::string activation : {"", "relu", "silu"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + (activation.empty() ? "no activation" : activation));
            std::int64_t xCount = 1, wCount = c.cout * (c.x[1] / c.groups);
            for (auto d : c.x) xCount *= d;
            for (auto d : c.kernel) wCount *= d;
            auto xValues = randomFloats(static_cast<std::size_t>(xCount), 4.0f, 31);
            xValues.front() = std::numeric_limits<float>::quiet_NaN();
            xValues[xValues.size() / 2] = std::numeric_limits<float>::infinity();
            xValues.back() = -std::numeric_limits<float>::infinity();
            const auto w = randomFloats(static_cast<std::size_t>(wCount), 1.0f, 32);
            const auto b = randomFloats(static_cast<std::size_t>(c.cout), 1.0f, 33);
            std::vector<std::int64_t> outShape;
            referenceConv(c, xValues, w, b, outShape);
            const std::string out = intList(outShape);
            auto programOf = [&](const std::string& type) {
                const auto [consts, args] = convOperands(c, type, w, b);
                std::string body =
                    "tensor<" + type + ", [" + out + "]> c = conv(" + args + ")[name = string(\"c\")];\n";
                if (type == "fp32") {
                    // Stored in half, widened again for the activation, which is stored in half too.
                    body += "            tensor<fp16, [" + out +
                            "]> h = cast(dtype = string(\"fp16\"), x = c)[name = string(\"h\")];\n";
                    if (!activation.empty())
                        body += "            tensor<fp32, [" + out +
                                "]> hw = cast(dtype = string(\"fp32\"), x = h)[name = string(\"hw\")];\n"
                                "            tensor<fp32, [" +
                                out + "]> a = " + activation +
                                "(x = hw)[name = string(\"a\")];\n            tensor<fp16, [" + out +
                                "]> y = cast(dtype = string(\"fp16\"), x = a)[name = string(\"y\")];\n";
                    else
                        body += "            tensor<fp16, [" + out + "]> y = identity(x = h)[name = string(\"y\")];\n";
                } else {
                    body += "            tensor<fp16, [" + out +
                            "]> y = " + (activation.empty() ? std::string("identity") : activation) +
                            "(x = c)[name = string(\"y\")];\n";
                }
                return "program(1.3)\n{\n    func main<ios18>(tensor<" + type + ", [" + intList(c.x) +
                       "]> x) {\n            " + consts + "\n            " + body + "        } -> (y);\n}\n";
            };
            auto x = std::make_shared<MLMultiArray>(c.x, MLMultiArrayDataType::Float32);
            std::memcpy(x->dataPointer(), xValues.data(), xValues.size() * sizeof(float));
            TempDir singleDir, halfDir;
            auto single = loadProgram(singleDir, programOf("fp32"));
            auto half = loadProgram(halfDir, programOf("fp16"));
            const auto expected = predict(*single, {{"x", x}})->multiArray("y");
            const auto got = predict(*half, {{"x", x->converted(MLMultiArrayDataType::Float16)}})->multiArray("y");
            ASSERT_EQ(got->dataType(), MLMultiArrayDataType::Float16);
            ASSERT_EQ(got->shape(), outShape);
            const auto expectedBits = halfBits(*expected), gotBits = halfBits(*got);
            EXPECT_EQ(gotBits, expectedBits);
            // The non-finite inputs reach the outputs whose receptive field holds them (ReLU may clamp
            // every one of them to zero).
            std::size_t nonFinite = 0;
            for (float v : got->floatValues()) nonFinite += std::isfinite(v) ? 0 : 1;
            if (activation != "relu") {
                EXPECT_GT(nonFinite, 0u);
            }
        }
}

// Case `c` run as runConvCase does: the output's raw bits (fp32 or fp16).
std::vector<std::uint32_t> convBits(const ConvCase& c, const std::vector<float>& xValues, const std::vector<float>& w,
                                    const std::vector<float>& b, bool half, std::vector<std::int64_t>& outShape) {
    const auto y = runConvCase(c, xValues, w, b, half, outShape);
    std::vector<std::uint32_t> bits(static_cast<std::size_t>(y->count()));
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (half)
            bits[i] = static_cast<const std::uint16_t*>(y->dataPointer())[i];
        else
            std::memcpy(&bits[i], static_cast<const float*>(y->dataPointer()) + i, sizeof(float));
    return bits;
}

TEST(Convolution, FewRowsSplitTheirOutputChannelsWithoutChangingAnyBit) {
    // A single-channel convolution with too few planes and rows to share out (a first layer over one
    // channel of sound: one row) cuts its output channels into blocks, which the workers take in any
    // order, all reading input rows split once beforehand. Every output channel must be bitwise the
    // same channel convolved alone (one channel: never cut), for the first and last channel of every
    // block: channel counts that blocks do not divide, fewer channels than blocks, a batch of two (the
    // second sample's rows split afresh), channel multipliers of three groups (a worker's run of
    // blocks crossing from one group's rows to the next), half data, padding.
    const ConvCase cases[] = {
        {"1-D one row, 37 channels, batch of two", {2, 1, 1600}, {64}, 37, 1, {16}, {1}, {32, 32}, true},
        {"2-D one row, 50 channels", {1, 1, 1, 1203}, {1, 48}, 50, 1, {1, 10}, {1, 1}, {0, 0, 24, 23}, false},
        {"fewer channels than blocks", {1, 1, 4000}, {40}, 3, 1, {4}, {1}, {20, 20}, true},
        {"three groups of 7 channels, dilation 2", {1, 3, 2000}, {33}, 21, 3, {3}, {2}, {5, 7}, true},
    };
    for (const auto& c : cases)
        for (const bool half : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (half ? ", fp16" : ", fp32"));
            std::int64_t xCount = 1, kc = 1;
            for (auto d : c.x) xCount *= d;
            for (auto d : c.kernel) kc *= d;
            const auto xValues = randomFloats(static_cast<std::size_t>(xCount), 1.0f, 41);
            const auto w = randomFloats(static_cast<std::size_t>(c.cout * kc), 1.0f, 42);
            const auto b = randomFloats(static_cast<std::size_t>(c.cout), 1.0f, 43);
            std::vector<std::int64_t> shape;
            const auto whole = convBits(c, xValues, w, b, half, shape);
            const std::int64_t batch = c.x[0], channels = c.x[1], cog = c.cout / c.groups;
            const std::int64_t inPlane = xCount / (batch * channels),
                               outPlane = shape.back() * (shape.size() > 3 ? shape[2] : 1);
            ASSERT_EQ(static_cast<std::int64_t>(whole.size()), batch * c.cout * outPlane);
            for (std::int64_t co = 0; co < c.cout; ++co) {
                // Channel co alone: its group's input channel, its weights and bias.
                ConvCase alone = c;
                alone.x[1] = 1;
                alone.cout = 1;
                alone.groups = 1;
                std::vector<float> x;
                for (std::int64_t n = 0; n < batch; ++n) {
                    const auto first = xValues.begin() + (n * channels + co / cog) * inPlane;
                    x.insert(x.end(), first, first + inPlane);
                }
                std::vector<std::int64_t> aloneShape;
                const auto one = convBits(alone, x, std::vector<float>(w.begin() + co * kc, w.begin() + (co + 1) * kc),
                                          {b[static_cast<std::size_t>(co)]}, half, aloneShape);
                ASSERT_EQ(static_cast<std::int64_t>(one.size()), batch * outPlane);
                for (std::int64_t n = 0; n < batch; ++n) {
                    const auto got = whole.begin() + (n * c.cout + co) * outPlane;
                    EXPECT_TRUE(std::equal(got, got + outPlane, one.begin() + n * outPlane))
                        << "channel " << co << " of sample " << n;
                }
            }
        }
}

TEST(Convolution, RunsAgainWithAnotherInputLength) {
    // Flexible time axis: the same model with 8, then 5, then 8 frames (planned buffers per shape).
    TempDir dir;
    auto model = loadProgram(
        dir, convProgram("tensor<fp32, [1, 1, ?]>",
                         "tensor<fp32, [2, 1, 3]> w = const()[val = tensor<fp32, [2, 1, 3]>([1, 1, 1, 0, 1, 0])];",
                         "pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), weight = w, x = x"));
    for (int frames : {8, 5, 8}) {
        auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, frames}, MLMultiArrayDataType::Float32);
        for (int i = 0; i < frames; ++i) x->set(i, Number(static_cast<double>(i + 1)));
        auto y = predict(*model, {{"x", x}})->multiArray("y");
        std::vector<float> expected;
        for (int i = 0; i < frames; ++i)
            expected.push_back(static_cast<float>((i > 0 ? i : 0) + (i + 1) + (i + 1 < frames ? i + 2 : 0)));
        for (int i = 0; i < frames; ++i) expected.push_back(static_cast<float>(i + 1));
        expectValues(*y, {1, 2, frames}, expected);
    }
}

}  // namespace
}  // namespace coreml::test
