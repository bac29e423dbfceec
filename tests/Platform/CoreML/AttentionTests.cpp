// scaled_dot_product_attention against numpy references (reference/attention.json), and its errors.

#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

CORE_ML_REFERENCE_SUITE(AttentionReference, "attention.json");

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
        TempDir dir;
        const auto error = expectModelError([&] { loadProgram(dir, c.program); });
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
    auto y = predict(*model, {{"q", q}, {"k", k}, {"v", v}})->multiArray("y");
    for (float value : y->floatValues()) EXPECT_TRUE(std::isnan(value));
}

}  // namespace
}  // namespace coreml::test
