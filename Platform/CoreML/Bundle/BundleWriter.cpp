/*
 * Builds ML Program models in memory and writes them out as compiled bundles or packages. Each
 * BundleWriter::Function appends inputs, states, const operations and other operations to its own
 * mil::Function, and it remembers every constant's value and storage choice by name. When an
 * output type is not given, infer() runs the executor's shape inference on a one-operation
 * program. build() is const and runs on every write. It either copies the parsed program text or
 * copies each built function, moving the chosen constants into a copy of the weight file and
 * printing the program. It then derives the ModelSpec from the function signatures plus the
 * recorded descriptions and flexible shapes. writeCompiled and writePackage then lay that result
 * out in a staging directory.
 */
#include "Platform/CoreML/Bundle/BundleWriter.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/Bundle/BundleFiles.hpp"
#include "Platform/CoreML/Bundle/BundleMetadata.hpp"
#include "Platform/CoreML/Bundle/ModelProto.hpp"
#include "Platform/CoreML/Bundle/PackageCompiler.hpp"
#include "Platform/CoreML/Executor/Executor.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/CoreML/Mil/MilPrinter.hpp"
#include "Platform/CoreML/Mil/WeightFileWriter.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml {

namespace fs = std::filesystem;
using mil::DataType;

namespace {

// The weight file's path relative to the model root; both writeCompiled and writePackage put
// weight.bin in a "weights" directory directly under the model's data directory, so blob
// references resolve in either layout.
constexpr const char* kWeightPath = "@model_path/weights/weight.bin";

// Every error in this file is raised through here as a generic model error, with a prefix naming
// the writer.
[[noreturn]] void fail(const std::string& message) {
    throwModelError(MLModelErrorCode::generic, "Bundle writer: " + message);
}

// Maps the model format version to the default opset name: 6 to ios15 through 9 to ios18. Every
// other value, including 10, which setSpecificationVersion allows, falls to the default branch.
std::string opsetFor(std::int64_t spec) {
    switch (spec) {
        case 6:
            return "ios15";
        case 7:
            return "ios16";
        case 8:
            return "ios17";
        case 9:
            return "ios18";
        default:
            return "CoreML9";
    }
}

// Builds the string value that every operation written here carries as its "name" attribute.
mil::Value nameAttribute(const std::string& name) {
    return mil::Value::makeString(name);
}

// Whether the usual converter would put this constant in the weight file.
bool belongsInWeightFile(const mil::Value& value, std::int64_t spec) {
    // Only tensor-valued constants can go to the file. Constants of 0 to 9 elements stay inline,
    // so the header example's 3×4 weight (12 elements) goes to the file and its 3-element bias
    // stays inline.
    if (value.kind != mil::Value::Kind::tensor || !value.type.isTensor()) return false;
    const std::int64_t count = value.type.tensor.elementCount();
    if (count < 10) return false;
    // fp16, fp32, uint8 and int8 qualify at every version. 16- and 32-bit integers and sub-byte
    // types qualify only from version 9, and any other type, such as boolean or string, is always
    // inline.
    switch (value.type.tensor.dataType) {
        case DataType::fp16:
        case DataType::fp32:
        case DataType::uint8:
        case DataType::int8:
            return true;
        case DataType::int16:
        case DataType::uint16:
        case DataType::int32:
        case DataType::uint32:
            return spec >= 9;
        default:
            return mil::isSubByte(value.type.tensor.dataType) && spec >= 9;
    }
}

}  // namespace

class BundleWriter::WeightStore {
public:
    bundle::WeightFileWriter file;
};

struct BundleWriter::Built {
    mil::Program program;
    bundle::ModelSpec spec;
    bundle::WeightFileWriter weights;
    std::string text;
};

// ---------------------------------------------------------------- literals

mil::Value BundleWriter::tensor(DataType dataType, std::vector<std::int64_t> shape, const std::vector<double>& values) {
    // Converts doubles into the raw little-endian byte layout that the value holds, after checking
    // that the value count matches the shape.
    mil::Value value;
    value.type = mil::ValueType::makeTensor(dataType, std::move(shape));
    const std::int64_t count = value.type.tensor.elementCount();
    // A negative element count is refused along with any size mismatch. scalar() passes an empty
    // shape with one value, so it relies on an empty shape counting one element.
    if (count < 0 || static_cast<std::size_t>(count) != values.size())
        fail("a tensor of shape with " + std::to_string(count) + " elements was given " +
             std::to_string(values.size()) + " values");
    // Sub-byte types are packed LSB-first: bit b of element i lands at overall bit i*bits+b. For
    // example, int4 {1, -2} gives one byte: -2 is masked to 0xE, which fills bits 4 to 7, and 1
    // sets bit 0, giving 0xE1.
    if (mil::isSubByte(dataType)) {
        const unsigned bits = mil::bitWidth(dataType);
        value.bytes.assign((values.size() * bits + 7) / 8, 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto raw =
                static_cast<std::uint64_t>(Number::saturatingCast<std::int64_t>(values[i])) & ((1ull << bits) - 1);
            for (unsigned b = 0; b < bits; ++b)
                if (raw & (1ull << b))
                    value.bytes[(i * bits + b) / 8] |= static_cast<std::uint8_t>(1u << ((i * bits + b) % 8));
        }
        return value;
    }
    const std::size_t size = mil::byteSize(dataType);
    value.bytes.resize(values.size() * size);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // dispatchType calls the lambda with the C++ type for dataType and returns false when it
        // has none, as for string. narrow<T> converts the double to that element type before its
        // bytes are copied in.
        const bool ok = runtime::dispatchType(dataType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T element = runtime::narrow<T>(values[i]);
            std::memcpy(value.bytes.data() + i * size, &element, size);
        });
        if (!ok) fail("no numeric literal of type " + std::string(mil::dataTypeName(dataType)));
    }
    return value;
}

mil::Value BundleWriter::scalar(DataType dataType, double value) {
    return tensor(dataType, {}, {value});
}

mil::Value BundleWriter::int32s(const std::vector<std::int32_t>& values) {
    return mil::Value::makeInt32Vector(values);
}

mil::Value BundleWriter::boolean(bool value) {
    return scalar(DataType::boolean, value ? 1 : 0);
}

mil::Value BundleWriter::bools(const std::vector<bool>& values) {
    // Each bool becomes 1.0 or 0.0 and is stored as a one-dimensional boolean tensor of the same
    // length.
    std::vector<double> numbers(values.begin(), values.end());
    return tensor(DataType::boolean, {static_cast<std::int64_t>(values.size())}, numbers);
}

mil::Value BundleWriter::string(std::string text) {
    return mil::Value::makeString(std::move(text));
}

// ---------------------------------------------------------------- functions

BundleWriter::Function::Function(BundleWriter& writer, std::string name) : writer_(writer) {
    // The function keeps a reference to its writer so that infer() can read the writer's model
    // format version when no opset is set.
    function_.name = std::move(name);
}

BundleWriter::Var BundleWriter::Function::input(const std::string& name, DataType dataType,
                                                std::vector<std::int64_t> shape) {
    Var var{name, mil::ValueType::makeTensor(dataType, std::move(shape))};
    // Inputs and states share the function's input list; a state differs only in its type, which
    // wraps the tensor type.
    function_.inputs.push_back({var.name, var.type});
    return var;
}

BundleWriter::Var BundleWriter::Function::state(const std::string& name, DataType dataType,
                                                std::vector<std::int64_t> shape) {
    Var var{name, mil::ValueType::makeState(mil::ValueType::makeTensor(dataType, std::move(shape)))};
    function_.inputs.push_back({var.name, var.type});
    return var;
}

BundleWriter::Var BundleWriter::Function::constant(const std::string& name, mil::Value value, Storage storage) {
    // The const operation holds the value inline. constants_ also records the value and its
    // storage choice under the name, so build() can later swap "val" for a weight-file reference
    // and infer() can re-create the constant.
    Var var{name, value.type};
    mil::Operation op;
    op.type = "const";
    op.outputs.push_back({name, value.type});
    op.attributes.emplace_back("name", nameAttribute(name));
    op.attributes.emplace_back("val", value);
    function_.block.operations.push_back(std::move(op));
    constants_.insert_or_assign(name, std::make_pair(std::move(value), storage));
    return var;
}

void BundleWriter::Function::append(const std::string& type, const Args& args,
                                    std::vector<mil::NamedValueType> outputs) {
    mil::Operation op;
    op.type = type;
    // Each argument becomes one binding: a variable name, an unnamed inline literal, or one
    // binding per variable with the tuple flag set.
    for (const auto& [name, arg] : args) {
        mil::Argument argument;
        if (const auto* var = std::get_if<Var>(&arg.value)) {
            argument.bindings.push_back({var->name, std::nullopt});
        } else if (const auto* literal = std::get_if<mil::Value>(&arg.value)) {
            argument.bindings.push_back({"", *literal});
        } else {
            argument.tuple = true;
            for (const auto& v : std::get<std::vector<Var>>(arg.value))
                argument.bindings.push_back({v.name, std::nullopt});
        }
        op.inputs.emplace_back(name, std::move(argument));
    }
    // Operations without outputs are named by type and position, so a write_state added after
    // three operations is named "write_state_3". Otherwise the first output's name is used.
    const std::string debugName =
        outputs.empty() ? type + "_" + std::to_string(function_.block.operations.size()) : outputs.front().name;
    op.outputs = std::move(outputs);
    op.attributes.emplace_back("name", nameAttribute(debugName));
    function_.block.operations.push_back(std::move(op));
}

std::vector<mil::NamedValueType> BundleWriter::Function::infer(const std::string& type, const Args& args,
                                                               const std::vector<std::string>& outputs) const {
    // A one-operation program over the variables the operation reads, run through shape inference.
    auto program = std::make_shared<mil::Program>();
    mil::Function f;
    f.name = "main";
    // Uses the same opset build() would give this function, so inference runs with the opset the
    // model will carry.
    f.opset = function_.opset.empty() ? opsetFor(writer_.specificationVersion_) : function_.opset;
    // Marks variables already added, so a variable passed to several arguments or twice in a tuple
    // is declared only once.
    std::map<std::string, bool> added;
    auto addVariable = [&](const Var& var) {
        if (added[var.name]) return;
        added[var.name] = true;
        // A known constant is re-emitted as a const operation carrying its value, so inference can
        // use the value and not just the type. Any other variable must be a tensor with a static
        // shape, because it becomes a function input with that fixed type.
        if (auto it = constants_.find(var.name); it != constants_.end()) {
            mil::Operation op;
            op.type = "const";
            op.outputs.push_back({var.name, var.type});
            op.attributes.emplace_back("val", it->second.first);
            f.block.operations.push_back(std::move(op));
        } else {
            const mil::TensorType* t = var.type.tensorType();
            if (!t || !t->hasStaticShape())
                fail("the output type of '" + type + "' cannot be inferred from '" + var.name +
                     "', whose shape is not static; give it explicitly");
            f.inputs.push_back({var.name, var.type});
        }
    };
    for (const auto& [name, arg] : args) {
        if (const auto* var = std::get_if<Var>(&arg.value))
            addVariable(*var);
        else if (const auto* tuple = std::get_if<std::vector<Var>>(&arg.value))
            for (const auto& v : *tuple) addVariable(v);
    }
    mil::Operation op;
    op.type = type;
    // Builds the arguments the same way append() does, so the operation being inferred reads
    // exactly the bindings it will have in the model.
    for (const auto& [name, arg] : args) {
        mil::Argument argument;
        if (const auto* var = std::get_if<Var>(&arg.value))
            argument.bindings.push_back({var->name, std::nullopt});
        else if (const auto* literal = std::get_if<mil::Value>(&arg.value))
            argument.bindings.push_back({"", *literal});
        else {
            argument.tuple = true;
            for (const auto& v : std::get<std::vector<Var>>(arg.value))
                argument.bindings.push_back({v.name, std::nullopt});
        }
        op.inputs.emplace_back(name, std::move(argument));
    }
    // Each output gets an fp32 tensor type only so the operation is well formed; the real types
    // come from inference.
    for (const auto& name : outputs) op.outputs.push_back({name, mil::ValueType::makeTensor(DataType::fp32)});
    f.block.operations.push_back(std::move(op));
    program->functions.push_back(std::move(f));
    auto graph = exec::Graph::build(program, program->functions.front(), ".", "(bundle writer)");
    exec::Executor executor(graph);
    // Returns the data type and shape of each output of the last node. If inference yields fewer
    // types than names, the result is cut short to match.
    const auto types = executor.inferLastNode();
    std::vector<mil::NamedValueType> result;
    for (std::size_t i = 0; i < outputs.size() && i < types.size(); ++i)
        result.push_back({outputs[i], mil::ValueType::makeTensor(types[i].first, types[i].second.vector())});
    return result;
}

BundleWriter::Var BundleWriter::Function::op(const std::string& type, const Args& args, const std::string& output) {
    // Type inference runs before append, so an operation whose type cannot be inferred fails
    // without being added to the function.
    auto outputs = infer(type, args, {output});
    Var var{output, outputs.front().type};
    append(type, args, std::move(outputs));
    return var;
}

BundleWriter::Var BundleWriter::Function::op(const std::string& type, const Args& args, const std::string& output,
                                             DataType dataType, std::vector<std::int64_t> shape) {
    Var var{output, mil::ValueType::makeTensor(dataType, std::move(shape))};
    // Skips inference entirely, so this overload also works when an input's shape is not static.
    append(type, args, {{var.name, var.type}});
    return var;
}

std::vector<BundleWriter::Var> BundleWriter::Function::opMulti(const std::string& type, const Args& args,
                                                               const std::vector<std::string>& outputs) {
    auto types = infer(type, args, outputs);
    std::vector<Var> vars;
    for (const auto& t : types) vars.push_back({t.name, t.type});
    append(type, args, std::move(types));
    return vars;
}

void BundleWriter::Function::effect(const std::string& type, const Args& args) {
    append(type, args, {});
}

void BundleWriter::Function::output(const Var& variable) {
    // Outputs are listed by name in call order; build() refuses a function that never calls this.
    function_.block.outputs.push_back(variable.name);
}

void BundleWriter::Function::setAttribute(const std::string& name, mil::Value value) {
    // Replaces the value in place when the name exists, which keeps the attribute's position.
    // Otherwise it appends the attribute.
    for (auto& [key, existing] : function_.attributes)
        if (key == name) {
            existing = std::move(value);
            return;
        }
    function_.attributes.emplace_back(name, std::move(value));
}

// ---------------------------------------------------------------- writer

BundleWriter::BundleWriter() : weights_(std::make_shared<WeightStore>()) {}

void BundleWriter::setSpecificationVersion(std::int64_t version) {
    // Only versions 6 to 10 pass. Anything else throws and leaves the current version, 9 by
    // default, unchanged.
    if (version < 6 || version > 10)
        fail("model format version " + std::to_string(version) + " is not an ML Program version (6 to 10)");
    specificationVersion_ = version;
}

BundleWriter::Function& BundleWriter::function(const std::string& name) {
    // An existing function is returned before the program-text check, so only creating a new
    // function conflicts with setProgramText. The functions are held in a deque so earlier
    // references stay valid after push_back.
    for (auto& f : functions_)
        if (f.function_.name == name) return f;
    if (programText_) fail("a bundle is built either from functions or from program text");
    functions_.push_back(Function(*this, name));
    // The first function created becomes the default, unless setDefaultFunction has already named
    // one.
    if (defaultFunction_.empty()) defaultFunction_ = name;
    return functions_.back();
}

void BundleWriter::setUserMetadata(const std::string& key, const std::string& value) {
    // The map stays empty-optional until the first key is set, so the spec can tell "no user
    // metadata" apart from an empty map.
    if (!userMetadata_) userMetadata_.emplace();
    (*userMetadata_)[key] = value;
}

void BundleWriter::setFeatureDescription(const std::string& feature, std::string text, const std::string& function) {
    // Keys are (function, feature) pairs, so the same feature name can carry different settings in
    // different functions. The same holds for enumerated shapes and ranges.
    featureDescriptions_[{function, feature}] = std::move(text);
}

void BundleWriter::setEnumeratedShapes(const std::string& input, std::vector<std::vector<std::int64_t>> shapes,
                                       const std::string& function) {
    enumerated_[{function, input}] = std::move(shapes);
}

void BundleWriter::setShapeRange(const std::string& input, std::vector<MLSizeRange> ranges,
                                 const std::string& function) {
    ranges_[{function, input}] = std::move(ranges);
}

void BundleWriter::setProgramText(std::string text) {
    if (!functions_.empty()) fail("a bundle is built either from functions or from program text");
    // Parsing comes first, so malformed text throws before programText_ is set and the writer
    // stays usable for built functions.
    parsedText_ = mil::parseProgram(text, "model.mil");
    programText_ = std::move(text);
}

std::string BundleWriter::addWeight(const mil::Value& tensor) {
    if (tensor.kind != mil::Value::Kind::tensor || !tensor.type.isTensor())
        fail("only tensors can be stored in the weight file");
    // Appends to the shared weight store. The returned text is printed in the syntax of the
    // version in force at this call, so changing the version afterwards leaves earlier returned
    // literals in the old syntax.
    const auto offset = weights_->file.add(tensor.type.tensor.dataType, tensor.bytes,
                                           static_cast<std::uint64_t>(tensor.type.tensor.elementCount()));
    const mil::Value reference = mil::Value::makeBlob(tensor.type.tensor, kWeightPath, offset);
    return mil::printValue(reference, bareSyntax() ? mil::LiteralSyntax::bare : mil::LiteralSyntax::typed);
}

BundleWriter::Built BundleWriter::build() const {
    Built built;
    // Starts from a copy of the addWeight store, so weights from addWeight come first and repeated
    // builds do not pile up the automatic weights.
    built.weights = weights_->file;
    if (programText_) {
        built.program = *parsedText_;
        built.text = *programText_;
    } else {
        if (functions_.empty()) fail("the bundle has no functions");
        // Bare syntax (version 9 and up) is labelled program version 1.3, and the typed syntax
        // 1.0.
        built.program.version = bareSyntax() ? "1.3" : "1.0";
        mil::Value buildInfo;
        buildInfo.kind = mil::Value::Kind::dictionary;
        buildInfo.type.kind = mil::ValueType::Kind::dictionary;
        buildInfo.type.elements = {mil::ValueType::makeTensor(DataType::string),
                                   mil::ValueType::makeTensor(DataType::string)};
        buildInfo.entries.emplace_back(mil::Value::makeString("coremltools-version"),
                                       mil::Value::makeString("sonaric-bundle-writer"));
        built.program.attributes.emplace_back("buildInfo", buildInfo);
        for (const auto& f : functions_) {
            mil::Function function = f.function_;
            if (function.opset.empty()) function.opset = opsetFor(specificationVersion_);
            if (function.block.outputs.empty()) fail("function '" + function.name + "' has no outputs");
            for (auto& op : function.block.operations) {
                if (op.type != "const") continue;
                // Every const operation added by constant() has an entry under its output name. A
                // file-bound constant keeps its operation, but its "val" becomes a blob reference
                // at the offset that the copied weight file returned.
                const auto& [value, storage] = f.constants_.at(op.outputs.front().name);
                const bool toFile =
                    storage == Storage::weightFile ||
                    (storage == Storage::automatic && belongsInWeightFile(value, specificationVersion_));
                if (!toFile) continue;
                const auto offset = built.weights.add(value.type.tensor.dataType, value.bytes,
                                                      static_cast<std::uint64_t>(value.type.tensor.elementCount()));
                for (auto& [key, attribute] : op.attributes)
                    if (key == "val") attribute = mil::Value::makeBlob(value.type.tensor, kWeightPath, offset);
            }
            built.program.functions.push_back(std::move(function));
        }
        built.text =
            mil::printProgram(built.program, bareSyntax() ? mil::LiteralSyntax::bare : mil::LiteralSyntax::typed);
    }

    bundle::ModelSpec& spec = built.spec;
    spec.specificationVersion = specificationVersion_;
    spec.author = author_;
    spec.license = license_;
    spec.shortDescription = shortDescription_;
    spec.versionString = versionString_;
    spec.userDefined = userMetadata_;
    // multiFunction is set only with two or more functions. The default name falls back to the
    // program's first function, which covers program text when no default was named.
    spec.multiFunction = built.program.functions.size() > 1;
    spec.defaultFunctionName = defaultFunction_.empty() ? built.program.functions.front().name : defaultFunction_;
    for (const auto& function : built.program.functions) {
        // Feature specs start from the function signature and then take the recorded description
        // and flexible shapes for the same (function, feature) pair.
        bundle::FunctionSpec f = bundle::signatureSpec(function);
        for (auto* features : {&f.inputs, &f.outputs, &f.states})
            for (auto& feature : *features) {
                if (auto it = featureDescriptions_.find({function.name, feature.name});
                    it != featureDescriptions_.end())
                    feature.shortDescription = it->second;
                // Enumerated shapes replace any range, and the declared shape becomes the first
                // enumerated shape.
                if (auto it = enumerated_.find({function.name, feature.name}); it != enumerated_.end()) {
                    feature.enumeratedShapes = it->second;
                    feature.shapeRange.clear();
                    if (!it->second.empty()) feature.shape = it->second.front();
                }
                // A range is applied after enumerated shapes, so it wins when both are set. The
                // shape becomes the lower bounds, so ranges with lower bounds 1 and 1 give shape
                // {1, 1}.
                if (auto it = ranges_.find({function.name, feature.name}); it != ranges_.end()) {
                    feature.shapeRange = it->second;
                    feature.enumeratedShapes.clear();
                    feature.shape.clear();
                    for (const auto& r : it->second) feature.shape.push_back(r.lowerBound);
                }
            }
        spec.functions.push_back(std::move(f));
    }
    return built;
}

std::string BundleWriter::programText() const {
    // Performs a full build each time, including the weight-file placement of constants, but only
    // the text is kept.
    return build().text;
}

fs::path BundleWriter::writeCompiled(const fs::path& path) const {
    const Built built = build();
    const auto description = bundle::encodeDescription(built.spec);
    // Everything is written into a staging directory that writeDirectoryAtomically moves to
    // `path`. The weights directory is created only when some tensor was stored.
    bundle::writeDirectoryAtomically(path, [&](const fs::path& staging) {
        if (built.weights.count() > 0) {
            fs::create_directories(staging / "weights");
            built.weights.write(staging / "weights" / "weight.bin");
        }
        // The bundle's stem serves as the generated class name, so "Linear.mlmodelc" gives
        // "Linear".
        bundle::writeBundleFiles(staging, built.spec, built.program, built.text, description, path.stem().string());
        if (writesAnalytics_) {
            fs::create_directories(staging / "analytics");
            // Usage counters of the compiler; nothing reads them back.
            bundle::writeFile(staging / "analytics" / "coremldata.bin", std::string(32, '\0'));
        }
    });
    return path;
}

fs::path BundleWriter::writePackage(const fs::path& path) const {
    Built built = build();
    // Packages carry the program in its protobuf form, with the opsets spelled the protobuf way.
    for (auto& function : built.program.functions) function.opset = bundle::opsetProtoName(function.opset);
    const auto model = bundle::encodeModel(built.spec, built.program);
    bundle::writeDirectoryAtomically(path, [&](const fs::path& staging) {
        const fs::path data = staging / "Data" / "com.apple.CoreML";
        fs::create_directories(data / "weights");
        bundle::writeFile(data / "model.mlmodel", model);
        // Unlike the compiled bundle, the package always gets a weights directory and weight.bin,
        // even when no tensor was stored.
        built.weights.write(data / "weights" / "weight.bin");
        nlohmann::ordered_json manifest;
        manifest["fileFormatVersion"] = "1.0.0";
        // Two manifest entries, one for model.mlmodel and one for the weights directory.
        // rootModelIdentifier repeats the first entry's key, marking model.mlmodel as the
        // package's root item.
        manifest["itemInfoEntries"] = {{"00000000-0000-4000-8000-000000000001",
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "CoreML Model Specification"},
                                         {"name", "model.mlmodel"},
                                         {"path", "com.apple.CoreML/model.mlmodel"}}},
                                       {"00000000-0000-4000-8000-000000000002",
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "CoreML Model Weights"},
                                         {"name", "weights"},
                                         {"path", "com.apple.CoreML/weights"}}}};
        manifest["rootModelIdentifier"] = "00000000-0000-4000-8000-000000000001";
        bundle::writeFile(staging / "Manifest.json", manifest.dump(4) + "\n");
    });
    return path;
}

}  // namespace coreml
