// scaled_dot_product_attention against numpy references (reference/attention.json), and its errors.

#include "Platform/CoreML/Compute/Half.hpp"
#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

CORE_ML_REFERENCE_SUITE(AttentionReference, "attention.json");

// Builds a one-function program from operand type strings; an empty mask string leaves out both
// the mask input and the attn_mask argument. The output type is fixed at fp32 [1, 2, 3] because
// these programs are only loaded, to fail.
std::string attentionProgram(const std::string& q, const std::string& k, const std::string& v,
                             const std::string& mask) {
    std::string inputs = q + " q, " + k + " k, " + v + " v";
    std::string args = "key = k, query = q, value = v";
    if (!mask.empty()) {
        inputs += ", " + mask + " m";
        args = "attn_mask = m, " + args;
    }
    return "program(1.3)\n{\n    func main<ios18>(" + inputs +
           ") {\n            tensor<fp32, [1, 2, 3]> y = scaled_dot_product_attention(" + args +
           ")[name = string(\"y\")];\n        } -> (y);\n}\n";
}

TEST(AttentionErrors, MismatchedOperandsFailTheLoad) {
    // Each case breaks one rule: q's embedding 4 against k's 3; k's 5 positions against v's 6; a
    // [3, 5] mask against [1, 2, 5] scores; an int32 mask; rank-2 operands; batch 2 against batch
    // 3. message is a fragment the load error must contain.
    struct Case {
        const char* name;
        std::string program;
        const char* message;
    } cases[] = {
        {"embedding",
         attentionProgram("tensor<fp32, [1, 2, 4]>", "tensor<fp32, [1, 5, 3]>", "tensor<fp32, [1, 5, 3]>", ""),
         "embedding size"},
        {"sequence",
         attentionProgram("tensor<fp32, [1, 2, 4]>", "tensor<fp32, [1, 5, 4]>", "tensor<fp32, [1, 6, 3]>", ""),
         "sequence length"},
        {"mask",
         attentionProgram("tensor<fp32, [1, 2, 4]>", "tensor<fp32, [1, 5, 4]>", "tensor<fp32, [1, 5, 3]>",
                          "tensor<fp32, [3, 5]>"),
         "broadcast"},
        {"mask type",
         attentionProgram("tensor<fp32, [1, 2, 4]>", "tensor<fp32, [1, 5, 4]>", "tensor<fp32, [1, 5, 3]>",
                          "tensor<int32, [2, 5]>"),
         "unsupported element type"},
        {"rank", attentionProgram("tensor<fp32, [2, 4]>", "tensor<fp32, [5, 4]>", "tensor<fp32, [5, 3]>", ""),
         "rank 3"},
        {"batch", attentionProgram("tensor<fp32, [2, 2, 4]>", "tensor<fp32, [3, 5, 4]>", "tensor<fp32, [3, 5, 3]>", ""),
         "broadcast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so one case's files never meet the next.
        TempDir dir;
        const auto error = expectModelError([&] { loadProgram(dir, c.program); });
        // Streaming error.what() shows the full message when the fragment is absent.
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

TEST(Attention, EmptyKeySequenceGivesNaN) {
    // Softmax over no positions is 0/0.
    TempDir dir;
    auto model = loadProgram(dir,
                             "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 2, 4]> q, tensor<fp32, [1, 0, 4]> "
                             "k, tensor<fp32, [1, 0, 3]> v) {\n"
                             "            tensor<fp32, [1, 2, 3]> y = scaled_dot_product_attention(key = k, query = q, "
                             "value = v)[name = string(\"y\")];\n"
                             "        } -> (y);\n}\n");
    auto q = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2, 4}, MLMultiArrayDataType::Float32);
    auto k = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 0, 4}, MLMultiArrayDataType::Float32);
    auto v = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 0, 3}, MLMultiArrayDataType::Float32);
    // k and v hold zero elements, so no key position exists, and each of the 1 × 2 × 3 outputs
    // must be NaN.
    auto y = predict(*model, {{"q", q}, {"k", k}, {"v", v}})->multiArray("y");
    for (float value : y->floatValues()) EXPECT_TRUE(std::isnan(value));
}

// fp16 operands (the widened values read item by item) give the single-precision result on the same
// values, rounded once to fp16: every layout of mask (full, broadcast along the keys, bool, fp32 beside
// fp16 operands, none), broadcast batches, rows split into blocks over the cores, odd sizes, and a
// NaN in one query row.
TEST(Attention, HalfOperandsGiveTheSinglePrecisionResultRounded) {
    // Shapes of q, k, v and mask, with rank 3 or 4, and the mask sometimes smaller so it
    // broadcasts against the scores.
    struct Case {
        const char* name;
        std::vector<std::int64_t> q, k, v, mask;
        const char* maskType;  // "" without a mask
    } cases[] = {
        {"no mask", {2, 7, 5}, {2, 9, 5}, {2, 9, 3}, {}, ""},
        {"full half mask", {1, 3, 70, 12}, {1, 3, 33, 12}, {1, 3, 33, 7}, {1, 3, 70, 33}, "fp16"},
        {"mask broadcast along the keys", {2, 2, 17, 8}, {1, 2, 21, 8}, {1, 2, 21, 5}, {2, 1, 17, 1}, "fp16"},
        {"bool mask", {1, 2, 9, 4}, {1, 2, 6, 4}, {1, 2, 6, 3}, {9, 6}, "bool"},
        {"single-precision mask", {1, 2, 9, 4}, {1, 2, 6, 4}, {1, 2, 6, 3}, {1, 1, 9, 6}, "fp32"},
    };
    // The product of the dimensions, used to size each data vector.
    auto count = [](const std::vector<std::int64_t>& shape) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        return n;
    };
    // Values exact in fp16.
    auto values = [](std::int64_t n, int seed) {
        std::vector<float> out(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] =
                halfToFloat(floatToHalf(static_cast<float>(std::sin(0.71 * static_cast<double>(i) + seed) * 2.0)));
        return out;
    };
    auto type = [](const char* element, const std::vector<std::int64_t>& shape) {
        std::string text = std::string("tensor<") + element + ", [";
        // For example "fp16" and {2, 7, 3} give "tensor<fp16, [2, 7, 3]>".
        for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
        return text + "]>";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto qValues = values(count(c.q), 1);
        // Index q.back() × 2 is the first element of the third query row; for "no mask" that is
        // index 10, row 2 of the first batch.
        qValues[static_cast<std::size_t>(c.q.back() * 2)] = std::numeric_limits<float>::quiet_NaN();
        std::vector<std::int64_t> out = c.q;
        // The output keeps q's shape with the last size taken from v, e.g. {2, 7, 5} and {2, 9, 3}
        // give {2, 7, 3}.
        out.back() = c.v.back();
        std::vector<float> maskValues;
        if (*c.maskType) {
            maskValues = values(count(c.mask), 4);
            for (std::size_t i = 0; i < maskValues.size(); ++i)
                if (std::string(c.maskType) == "bool") maskValues[i] = maskValues[i] > -1.0f ? 1.0f : 0.0f;
        }
        auto run = [&](const char* element) {
            // In the fp16 run q, k, v and an fp16 mask are built as half arrays; in the fp32 run
            // every operand is single precision.
            const bool half = std::string(element) == "fp16";
            auto array = [&](const std::vector<std::int64_t>& shape, const std::vector<float>& data) {
                return half ? testing::halfArray(shape, data) : testing::floatArray(shape, data);
            };
            std::vector<Input> inputs = {{"q", array(c.q, qValues)},
                                         {"k", array(c.k, values(count(c.k), 2))},
                                         {"v", array(c.v, values(count(c.v), 3))}};
            std::string args = "key = k, query = q, value = v";
            if (*c.maskType) {
                const std::string maskType = c.maskType;
                std::shared_ptr<MLMultiArray> mask;
                if (maskType == "bool") {
                    // The bool mask is fed as int32 input "b"; the body's cast turns it into the
                    // bool m that attn_mask reads.
                    mask = std::make_shared<MLMultiArray>(c.mask, MLMultiArrayDataType::Int32);
                    for (std::size_t i = 0; i < maskValues.size(); ++i)
                        mask->set(static_cast<std::int64_t>(i), static_cast<std::int32_t>(maskValues[i]));
                    inputs.push_back({"b", mask});
                    args = "attn_mask = m, " + args;
                } else {
                    // An fp32 mask stays single precision in both runs, while an fp16 mask follows
                    // the run's element type.
                    mask = maskType == "fp32" ? testing::floatArray(c.mask, maskValues) : array(c.mask, maskValues);
                    inputs.push_back({"m", mask});
                    args = "attn_mask = m, " + args;
                }
            }
            std::string body;
            if (std::string(c.maskType) == "bool")
                body += "        " + type("bool", c.mask) + " m = cast(dtype = string(\"bool\"), x = b)[name = string(\"m\")];\n";
            // The output element type is the run's element type, so the fp16 run yields fp16
            // values.
            body += "        " + type(element, out) + " y = scaled_dot_product_attention(" + args +
                    ")[name = string(\"y\")];\n";
            OpRunner runner;
            return runner.run1(inputs, body)->floatValues();
        };
        const auto single = run("fp32");
        const auto half = run("fp16");
        ASSERT_EQ(single.size(), half.size());
        for (std::size_t i = 0; i < single.size(); ++i) {
            // The 16-bit patterns are compared rather than floats: the NaN row never compares
            // equal as floats, and rounding the fp32 result once gives the exact value the fp16
            // run must match.
            const std::uint16_t expected = floatToHalf(single[i]);
            ASSERT_EQ(floatToHalf(half[i]), expected) << i << ": " << half[i] << " vs " << single[i];
        }
    }
}

}  // namespace
}  // namespace coreml::test
