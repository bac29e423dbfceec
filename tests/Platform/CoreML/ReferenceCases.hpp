/*
 * Reference cases are loaded from a JSON fixture file and checked against a predicted model.
 * loadReferenceCases finds the file through referenceDirectory and turns each case into a
 * ReferenceCase, reading every number through referenceNumber. runReferenceCase loads the case's
 * program into a temporary directory, builds its inputs with referenceArray, predicts, and checks
 * each named output with expectMatches. The macro below joins these into a parameterised suite,
 * with PrintTo and caseTestName naming each case.
 */
#pragma once
// Reference cases computed by numpy (reference/make_references.py) and committed as JSON: a program,
// its inputs and the expected outputs. A test loads the program as a bundle, predicts and compares.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "OpTestSupport.hpp"

namespace coreml::test {

// Data is kept as doubles whatever the dtype. An empty shape stands for a scalar and is treated as
// [1].
struct ReferenceTensor {
    std::string name, dtype;
    std::vector<std::int64_t> shape;
    std::vector<double> data;
};

struct ReferenceCase {
    std::string name, program;
    std::vector<ReferenceTensor> inputs, outputs;
    // loadReferenceCases sets both tolerances from every case's JSON, so these defaults apply only
    // to cases built in code.
    double rtol = 1e-5, atol = 1e-5;
};

// SONARIC_SOURCE_DIR, when set, overrides the compiled-in source directory.
inline std::string referenceDirectory() {
    const char* root = std::getenv("SONARIC_SOURCE_DIR");
    return std::string(root ? root : SONARIC_TEST_SOURCE_DIR) + "/tests/Platform/CoreML/reference/";
}

// Non-finite values arrive as strings. Any string other than "nan" or "inf", such as "-inf",
// becomes negative infinity.
inline double referenceNumber(const nlohmann::json& v) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
        return s == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    return v.get<double>();
}

inline std::vector<ReferenceCase> loadReferenceCases(const std::string& file) {
    std::ifstream in(referenceDirectory() + file);
    // A missing file gives an empty list rather than an error.
    if (!in) return {};
    const auto json = nlohmann::json::parse(in);
    std::vector<ReferenceCase> cases;
    auto tensors = [](const nlohmann::json& list) {
        std::vector<ReferenceTensor> result;
        for (const auto& t : list) {
            // Data starts empty and is filled value by value below.
            ReferenceTensor r{t["name"], t["dtype"], t["shape"].get<std::vector<std::int64_t>>(), {}};
            for (const auto& v : t["data"]) r.data.push_back(referenceNumber(v));
            result.push_back(std::move(r));
        }
        return result;
    };
    for (const auto& c : json["cases"])
        cases.push_back({c["name"], c["program"], tensors(c["inputs"]), tensors(c["outputs"]), c["rtol"], c["atol"]});
    return cases;
}

// The arrays of a reference tensor (bool data travels as Int32, as model inputs of that type do).
inline std::shared_ptr<MLMultiArray> referenceArray(const ReferenceTensor& t) {
    // Any dtype other than fp16, int32 or bool is stored as Float32.
    MLMultiArrayDataType type = MLMultiArrayDataType::Float32;
    if (t.dtype == "fp16")
        type = MLMultiArrayDataType::Float16;
    else if (t.dtype == "int32" || t.dtype == "bool")
        type = MLMultiArrayDataType::Int32;
    auto array = std::make_shared<MLMultiArray>(t.shape.empty() ? std::vector<std::int64_t>{1} : t.shape, type);
    // Values are written by flat index in the order the JSON lists them.
    for (std::size_t i = 0; i < t.data.size(); ++i) array->set(static_cast<std::int64_t>(i), Number(t.data[i]));
    return array;
}

// An element passes when |a − e| ≤ atol + rtol·|e|. For example, with e = 2 and both tolerances
// 1e-5, it allows a difference of 3e-5.
inline void expectMatches(const MLMultiArray& actual, const ReferenceTensor& expected, double rtol, double atol) {
    auto shape = expected.shape.empty() ? std::vector<std::int64_t>{1} : expected.shape;
    ASSERT_EQ(actual.shape(), shape) << expected.name;
    const auto values = actual.floatValues();
    ASSERT_EQ(values.size(), expected.data.size()) << expected.name;
    int reported = 0;
    // Checking stops after five mismatches, so later elements are not reported.
    for (std::size_t i = 0; i < values.size() && reported < 5; ++i) {
        const double e = expected.data[i], a = values[i];
        bool ok;
        // NaN matches only NaN, and an infinity matches only the same infinity.
        if (std::isnan(e))
            ok = std::isnan(a);
        else if (std::isinf(e))
            ok = a == e;
        else
            ok = std::fabs(a - e) <= atol + rtol * std::fabs(e);
        if (!ok) {
            ++reported;
            ADD_FAILURE() << expected.name << "[" << i << "] = " << a << ", expected " << e;
        }
    }
}

// Every expected output must appear in the prediction. Outputs that the prediction has but the
// case does not list are ignored.
inline void runReferenceCase(const ReferenceCase& c) {
    TempDir dir;
    auto model = loadProgram(dir, c.program);
    std::map<std::string, std::shared_ptr<MLMultiArray>> features;
    for (const auto& input : c.inputs) features[input.name] = referenceArray(input);
    auto result = predict(*model, features);
    for (const auto& output : c.outputs) {
        auto array = result->multiArray(output.name);
        ASSERT_TRUE(array) << output.name;
        expectMatches(*array, output, c.rtol, c.atol);
    }
}

// gtest uses this to show a failing parameter by its case name.
inline void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

// Every character that is not a letter or digit becomes '_', so "lstm-fwd 2" becomes "lstm_fwd_2".
// Names that differ only in punctuation therefore become the same.
inline std::string caseTestName(const std::string& name) {
    std::string out;
    for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return out;
}

}  // namespace coreml::test

// Defines a parameterised suite over the cases of one fixture file. `Suite` names classes and tests,
// which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CORE_ML_REFERENCE_SUITE(Suite, file)                                                              \
    class Suite : public ::testing::TestWithParam<::coreml::test::ReferenceCase> {};                      \
    TEST_P(Suite, MatchesNumpyReference) {                                                                \
        ::coreml::test::runReferenceCase(GetParam());                                                     \
    }                                                                                                     \
    TEST(Suite##Fixture, IsPresent) {                                                                     \
        EXPECT_FALSE(::coreml::test::loadReferenceCases(file).empty()) << file;                           \
    }                                                                                                     \
    INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(::coreml::test::loadReferenceCases(file)), \
                             [](const auto& info) { return ::coreml::test::caseTestName(info.param.name); })
// NOLINTEND(bugprone-macro-parentheses)
