/*
 * Builds the text of a one-function program from named input arrays and a body of statements,
 * loads it, runs one prediction, and checks the outputs. typeOf turns each input's element type
 * and shape into the tensor type written in the function signature. programFor joins those typed
 * inputs with the body and output list. OpRunner writes that text into its own temporary
 * directory, loads it, and feeds the same arrays back in as features by name. expectValues then
 * compares an output's shape and its elements, read as floats, with expected values.
 */
#pragma once
// Runs one-function programs written as statements over named inputs, for the operation tests.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"
#include "TestSupport.hpp"

namespace coreml::test {

// One program argument: the name appears both in the signature and as the feature key, so the same
// string must be used in the body statements.
struct Input {
    std::string name;
    std::shared_ptr<MLMultiArray> array;
};

// Renders the argument type as written in a signature, for example a Float32 array of shape {2, 3}
// gives "tensor<fp32, [2, 3]>", and an empty shape gives "[]".
inline std::string typeOf(const Input& input) {
    std::string dtype;
    switch (input.array->dataType()) {
        case MLMultiArrayDataType::Float32:
            dtype = "fp32";
            break;
        case MLMultiArrayDataType::Float16:
            dtype = "fp16";
            break;
        case MLMultiArrayDataType::Int32:
            dtype = "int32";
            break;
        case MLMultiArrayDataType::Int8:
            dtype = "int8";
            break;
        case MLMultiArrayDataType::Double:
            dtype = "fp64";
            break;
    }
    // The separator is added before every dimension but the first, so there is no trailing comma.
    std::string shape = "[";
    for (std::size_t i = 0; i < input.array->shape().size(); ++i)
        shape += (i ? ", " : "") + std::to_string(input.array->shape()[i]);
    shape += "]";
    return "tensor<" + dtype + ", " + shape + ">";
}

// With one fp32 {2} input named x, body B and outputs "y", the text is the program header, then
// "func main<ios18>(tensor<fp32, [2]> x) {", B, and "} -> (y);"; the input order gives the
// parameter order.
inline std::string programFor(const std::vector<Input>& inputs, const std::string& body, const std::string& outputs,
                              const std::string& opset = "ios18") {
    std::string text = "program(1.3)\n{\n    func main<" + opset + ">(";
    for (std::size_t i = 0; i < inputs.size(); ++i) text += (i ? ", " : "") + typeOf(inputs[i]) + " " + inputs[i].name;
    return text + ") {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

// Loads the program (in a fresh directory) and runs it once.
class OpRunner {
public:
    std::shared_ptr<MLDictionaryFeatureProvider> run(const std::vector<Input>& inputs, const std::string& body,
                                                     const std::string& outputs = "y",
                                                     const std::string& opset = "ios18") {
        // Each call loads under a fresh name ("M0", "M1", ...) in the same directory, so models
        // from earlier calls don't share a name with the new one; model_ is replaced and the
        // previous model is released unless someone else holds it.
        model_ = loadProgram(dir_, programFor(inputs, body, outputs, opset), {}, "M" + std::to_string(count_++));
        std::map<std::string, std::shared_ptr<MLMultiArray>> features;
        // The input arrays are passed as they are, keyed by the names used in the signature.
        for (const auto& input : inputs) features[input.name] = input.array;
        return predict(*model_, features);
    }
    // Shortcut for the common case of a single output that the body must name y.
    std::shared_ptr<MLMultiArray> run1(const std::vector<Input>& inputs, const std::string& body,
                                       const std::string& opset = "ios18") {
        return run(inputs, body, "y", opset)->multiArray("y");
    }
    // The model from the latest run, or null before any run.
    const std::shared_ptr<MLModel>& model() const { return model_; }

private:
    TempDir dir_;
    std::shared_ptr<MLModel> model_;
    int count_ = 0;
};

// Shapes must match exactly; element counts must match before any values are compared.
inline void expectValues(const MLMultiArray& array, const std::vector<std::int64_t>& shape,
                         const std::vector<float>& expected, float tolerance = 1e-6f) {
    EXPECT_EQ(array.shape(), shape);
    const auto actual = array.floatValues();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // NaN is not equal to itself, so an expected NaN only requires a NaN result.
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "element " << i;
        } else if (std::isinf(expected[i])) {
            // Infinities must match exactly, including sign; a relative tolerance would be
            // meaningless for them.
            EXPECT_EQ(actual[i], expected[i]) << "element " << i;
        } else {
            // The tolerance is absolute for magnitudes up to 1 and relative above: with expected
            // 200 and the default 1e-6, results within 2e-4 pass.
            EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i]))) << "element " << i;
        }
    }
}

}  // namespace coreml::test
