#pragma once
// Writes ML Program bundles (`X.mlmodelc`) and packages (`X.mlpackage`), for tests and fixture
// generators: a tiny real model in a few lines, loadable with `MLModel::load` (or compiled from the
// package with `MLModel::compileModel`).
//
// A program is built function by function: inputs, states, constants and operations. An operation's
// output type is inferred by the executor's own shape inference unless given. Numeric constants of 10
// or more elements go to weights/weight.bin, smaller ones inline, as the usual converter does. The
// model format version chooses the literal syntax: up to 8 the older typed form
// (`tensor<string, []>("x")`, opsets ios15 to ios17), from 9 the newer bare form (`string("x")`, ios18).
// Bundles are written to a staging directory and renamed into place.
//
// Example: a linear layer y = x·Wᵀ + b.
//
//   using coreml::BundleWriter;
//   using coreml::mil::DataType;
//   BundleWriter writer;
//   auto& main = writer.function();
//   auto x = main.input("x", DataType::fp32, {1, 4});
//   auto w = main.constant("w", BundleWriter::tensor(DataType::fp32, {3, 4}, {1, 0, 0, 0,  0, 1, 0, 0,  1, 1, 1, 1}));
//   auto b = main.constant("b", BundleWriter::tensor(DataType::fp32, {3}, {0, 1, -1}));
//   main.output(main.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "y"));
//   writer.setUserMetadata("sample_rate", "16000");
//   writer.writeCompiled(directory / "Linear.mlmodelc");
//
// States: `auto s = f.state("acc", DataType::fp16, {1, 4});` then
// `f.op("read_state", {{"input", s}}, "prev")` and `f.effect("write_state", {{"data", next}, {"input", s}})`.
// Flexible inputs: declare the varying dimensions as -1 and call `setEnumeratedShapes` or
// `setShapeRange`. Several functions: call `function("prefill")` etc. and `setDefaultFunction`.
// Hand-written programs: `setProgramText(text)` with weights from `addWeight`.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/CoreML/MLMultiArrayConstraint.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml {

class BundleWriter {
public:
    // A variable of the program being written.
    struct Var {
        std::string name;
        mil::ValueType type;
    };
    // An operation argument: a variable, an inline literal, or a tuple of variables.
    struct Arg {
        Arg(const Var& variable) : value(variable) {}
        Arg(mil::Value literal) : value(std::move(literal)) {}
        Arg(std::vector<Var> tuple) : value(std::move(tuple)) {}
        std::variant<Var, mil::Value, std::vector<Var>> value;
    };
    using Args = std::vector<std::pair<std::string, Arg>>;

    enum class Storage { automatic, inlined, weightFile };

    class Function {
    public:
        Var input(const std::string& name, mil::DataType dataType, std::vector<std::int64_t> shape);
        // A state input (its buffer lives in an MLState).
        Var state(const std::string& name, mil::DataType dataType, std::vector<std::int64_t> shape);
        Var constant(const std::string& name, mil::Value value, Storage storage = Storage::automatic);
        // One output, its type inferred (the inputs it depends on need static shapes).
        Var op(const std::string& type, const Args& args, const std::string& output);
        // One output of the given type.
        Var op(const std::string& type, const Args& args, const std::string& output, mil::DataType dataType,
               std::vector<std::int64_t> shape);
        // Several outputs, types inferred.
        std::vector<Var> opMulti(const std::string& type, const Args& args, const std::vector<std::string>& outputs);
        // No outputs (write_state).
        void effect(const std::string& type, const Args& args);
        // Appends a function output.
        void output(const Var& variable);
        // "ios18", "ios17", ...; defaults from the model format version.
        void setOpset(std::string opset) { function_.opset = std::move(opset); }
        // A function attribute, printed in `[...]` after the signature (e.g. "FlexibleShapeInformation",
        // which converters add for flexible inputs). Setting a name again replaces its value.
        void setAttribute(const std::string& name, mil::Value value);

    private:
        friend class BundleWriter;
        explicit Function(BundleWriter& writer, std::string name);
        void append(const std::string& type, const Args& args, std::vector<mil::NamedValueType> outputs);
        std::vector<mil::NamedValueType> infer(const std::string& type, const Args& args,
                                               const std::vector<std::string>& outputs) const;

        BundleWriter& writer_;
        mil::Function function_;
        std::map<std::string, std::pair<mil::Value, Storage>> constants_;  // name -> value
    };

    BundleWriter();
    BundleWriter(const BundleWriter&) = delete;
    BundleWriter& operator=(const BundleWriter&) = delete;

    // 6 .. 10; 9 by default.
    void setSpecificationVersion(std::int64_t version);
    // The function named `name`, created on first use (the first one is the default function).
    Function& function(const std::string& name = "main");
    void setDefaultFunction(const std::string& name) { defaultFunction_ = name; }

    void setUserMetadata(const std::string& key, const std::string& value);
    void setAuthor(std::string text) { author_ = std::move(text); }
    void setLicense(std::string text) { license_ = std::move(text); }
    void setShortDescription(std::string text) { shortDescription_ = std::move(text); }
    void setVersionString(std::string text) { versionString_ = std::move(text); }
    void setFeatureDescription(const std::string& feature, std::string text, const std::string& function = "main");
    // Compiled bundles also carry "analytics/coremldata.bin", as the platform's compiler writes it
    // (the loader ignores it; download checks may count it among a bundle's files). Off by default.
    void setWritesAnalytics(bool writes) { writesAnalytics_ = writes; }

    // Flexible input shapes, recorded in the model description.
    void setEnumeratedShapes(const std::string& input, std::vector<std::vector<std::int64_t>> shapes,
                             const std::string& function = "main");
    void setShapeRange(const std::string& input, std::vector<MLSizeRange> ranges, const std::string& function = "main");

    // A hand-written program used verbatim as model.mil (and encoded for packages) instead of built
    // functions. Malformed text is refused with the parser's error.
    void setProgramText(std::string text);
    // Stores a tensor in the weight file and returns the literal that references it, in the writer's
    // syntax, e.g. `tensor<fp16, [3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))`.
    std::string addWeight(const mil::Value& tensor);

    // The program text as model.mil will hold it.
    std::string programText() const;

    // Writes `X.mlmodelc` (which must not exist) and returns its path.
    std::filesystem::path writeCompiled(const std::filesystem::path& bundle) const;
    // Writes `X.mlpackage` (which must not exist) and returns its path.
    std::filesystem::path writePackage(const std::filesystem::path& package) const;

    // Literal helpers.
    static mil::Value tensor(mil::DataType dataType, std::vector<std::int64_t> shape,
                             const std::vector<double>& values);
    static mil::Value scalar(mil::DataType dataType, double value);
    static mil::Value int32s(const std::vector<std::int32_t>& values);
    static mil::Value boolean(bool value);
    static mil::Value bools(const std::vector<bool>& values);
    static mil::Value string(std::string text);

private:
    struct Built;
    Built build() const;
    bool bareSyntax() const noexcept { return specificationVersion_ >= 9; }

    std::int64_t specificationVersion_ = 9;
    bool writesAnalytics_ = false;
    std::deque<Function> functions_;
    std::string defaultFunction_;
    std::optional<std::string> programText_;
    std::optional<mil::Program> parsedText_;
    std::optional<std::map<std::string, std::string>> userMetadata_;
    std::optional<std::string> author_, license_, shortDescription_, versionString_;
    std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::int64_t>>> enumerated_;
    std::map<std::pair<std::string, std::string>, std::vector<MLSizeRange>> ranges_;
    std::map<std::pair<std::string, std::string>, std::string> featureDescriptions_;
    class WeightStore;
    std::shared_ptr<WeightStore> weights_;
};

}  // namespace coreml
