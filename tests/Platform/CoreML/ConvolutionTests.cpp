// conv and conv_transpose against numpy references (reference/convolution.json), and their errors.

#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

CORE_ML_REFERENCE_SUITE(ConvolutionReference, "convolution.json");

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
