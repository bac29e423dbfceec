/*
 * Parses the NumPy reference cases once and converts their JSON arrays to MLMultiArray inputs. It
 * runs the cases of one family through OpRunner and compares each output within the case's
 * tolerance. expectOpError loads and runs a program and requires a model error whose text names
 * the operation.
 */
#pragma once
// Operation cases with reference outputs computed by NumPy (reference/make_op_references.py writes
// reference/ops_reference.json), run through the executor family by family.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OpTestSupport.hpp"

#ifndef COREML_REFERENCE_DIR
#error "COREML_REFERENCE_DIR must name the folder of ops_reference.json"
#endif

namespace coreml::test {

inline const nlohmann::json& referenceCases() {
    // A function-local static, so the file is read on the first call only. If that first read or
    // parse throws, the C++ rules retry the initialisation on the next call.
    static const nlohmann::json cases = [] {
        std::ifstream in(std::string(COREML_REFERENCE_DIR) + "/ops_reference.json");
        if (!in) throw std::runtime_error("cannot read " + std::string(COREML_REFERENCE_DIR) + "/ops_reference.json");
        return nlohmann::json::parse(in).at("cases");
    }();
    return cases;
}

inline std::shared_ptr<MLMultiArray> referenceArray(const nlohmann::json& j) {
    const auto shape = j.at("shape").get<std::vector<std::int64_t>>();
    // Values are read as doubles and then narrowed to the array's type. An int32 value is
    // truncated toward zero. Any dtype other than int32 or fp16 produces an fp32 array.
    const auto values = j.at("values").get<std::vector<double>>();
    const std::string dtype = j.at("dtype");
    if (dtype == "int32") {
        std::vector<std::int32_t> ints;
        for (double v : values) ints.push_back(static_cast<std::int32_t>(v));
        return testing::int32Array(shape, ints);
    }
    std::vector<float> floats(values.begin(), values.end());
    return dtype == "fp16" ? testing::halfArray(shape, floats) : testing::floatArray(shape, floats);
}

// Runs every case of `family` (a family missing from the fixture is a failure).
inline void runReferenceFamily(const std::string& family) {
    OpRunner runner;
    int count = 0;
    // Each family scans the whole list and skips cases that belong to other families.
    for (const auto& c : referenceCases()) {
        if (c.at("family") != family) continue;
        ++count;
        SCOPED_TRACE(c.at("name").get<std::string>());
        std::vector<Input> inputs;
        // nlohmann::json keeps object keys sorted by default, so inputs and outputs come in key
        // order. Output names are joined with ", ", as in "y, z".
        for (const auto& [name, value] : c.at("inputs").items()) inputs.push_back({name, referenceArray(value)});
        std::string outputNames;
        for (const auto& [name, value] : c.at("outputs").items())
            outputNames += (outputNames.empty() ? "" : ", ") + name;
        std::shared_ptr<MLDictionaryFeatureProvider> result;
        // If a case throws, the failure is recorded and the loop moves on, so the remaining cases
        // of the family still run.
        try {
            result = runner.run(inputs, c.at("body"), outputNames, c.at("opset"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        for (const auto& [name, value] : c.at("outputs").items()) {
            auto shape = value.at("shape").get<std::vector<std::int64_t>>();
            if (shape.empty()) shape.push_back(1);  // scalars cross the model boundary as one-element arrays
            const auto values = value.at("values").get<std::vector<double>>();
            // Outputs are compared as floats, using the tolerance given by the case.
            expectValues(*result->multiArray(name), shape, std::vector<float>(values.begin(), values.end()),
                         c.at("tolerance").get<float>());
        }
    }
    // Without this check, a misspelt family name would match no cases and pass silently.
    if (count == 0) ADD_FAILURE() << "ops_reference.json has no cases of the family '" << family << "'";
}

// Loading the program or running it on `inputs` fails with a model error that names the operation
// (`op '<type>'`) and contains `text`.
inline void expectOpError(const std::vector<Input>& inputs, const std::string& body, const std::string& op,
                          const std::string& text, const std::string& opset = "ios18") {
    TempDir dir;
    // Loading and predicting both happen inside the lambda, so an error raised by either stage
    // satisfies the check.
    const auto error = expectModelError([&] {
        // The program's output is always named y, so the body must define y.
        auto model = loadProgram(dir, programFor(inputs, body, "y", opset));
        std::map<std::string, std::shared_ptr<MLMultiArray>> features;
        for (const auto& input : inputs) features[input.name] = input.array;
        predict(*model, features);
    });
    const std::string description = error.errorDescription();
    // The description must contain "op '<name>'" and also the given text. It is printed if either
    // is missing.
    EXPECT_NE(description.find("op '" + op + "'"), std::string::npos) << description;
    EXPECT_NE(description.find(text), std::string::npos) << description;
}

}  // namespace coreml::test
