#include "Platform/CoreML/Executor/Graph.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Executor/Fusion.hpp"
#include "Platform/CoreML/Executor/OpContext.hpp"
#include "Platform/CoreML/Executor/Profile.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/MemoryPages.hpp"

namespace coreml::exec {

namespace {

// Prepared nodes between two releases of the weight files' resident pages at load.
constexpr std::size_t kNodesBetweenReleases = 16;

// Vectors from weight files (biases, normalisation scales and shifts) up to this size are read from
// the file at load rather than through its mapping (see GraphBuilder::readSmallConstant).
constexpr std::size_t kReadConstantBytes = std::size_t{64} << 10;
// The blocks those constants are read into: a large weight file's on one 2 MB page each, a small
// one's (tests, small models) on a few ordinary pages.
constexpr std::size_t kLargeFileBytes = std::size_t{64} << 20;
constexpr std::size_t kSmallConstantBlockBytes = std::size_t{64} << 10;
// What a program's constants may copy that way in all, and no more than the length of the file they
// come from: a program may name one record many times, or many records of a small file may name
// overlapping data, and the copies must not grow beyond the file (the rest are used where mapped).
constexpr std::size_t kMaxReadConstantBytes = std::size_t{64} << 20;

}  // namespace

class GraphBuilder {
public:
    GraphBuilder(Graph& graph, const std::string& modelPath, GraphBuilder* parent = nullptr)
        : graph_(graph), modelPath_(modelPath), parent_(parent) {}

    void build() {
        const mil::Function& function = *graph_.function_;
        graph_.opsetVersion_ = function.opsetVersion() ? function.opsetVersion() : 18;
        for (const auto& input : function.inputs) {
            ValueInfo value;
            value.name = input.name;
            value.declared = input.type;
            const mil::TensorType* tensor = input.type.tensorType();
            if (!tensor) fail(function.location, "input '" + input.name + "' is neither a tensor nor a state");
            if (!mil::isRuntimeType(tensor->dataType))
                fail(function.location, "input '" + input.name + "' has the unsupported element type " +
                                            std::string(mil::dataTypeName(tensor->dataType)));
            if (tensor->shape.size() > static_cast<std::size_t>(kMaxRank))
                fail(function.location, "input '" + input.name + "' has a rank above " + std::to_string(kMaxRank));
            if (input.type.isState()) {
                if (!tensor->hasStaticShape())
                    fail(function.location, "state '" + input.name + "' must have a static shape");
                value.kind = ValueInfo::Kind::state;
                graph_.states_.push_back(addValue(std::move(value)));
            } else if (input.type.isTensor()) {
                value.kind = ValueInfo::Kind::input;
                graph_.inputs_.push_back(addValue(std::move(value)));
            } else {
                fail(function.location, "input '" + input.name + "' is neither a tensor nor a state");
            }
        }

        addOperations(function.block, "function '" + function.name + "'");

        for (const auto& name : function.block.outputs) {
            auto id = resolve(name);
            if (!id) fail(function.location, "function output '" + name + "' is not defined");
            const ValueInfo& value = graph_.values_[static_cast<std::size_t>(*id)];
            if (value.kind == ValueInfo::Kind::state || !value.declared.isTensor())
                fail(function.location, "function output '" + name + "' is not a tensor");
            graph_.outputs_.push_back(*id);
        }
        noteLoadStep("operations built");
        fuseNodes(graph_);
        noteLoadStep("operations fused");
        prepareNodes();
        noteLoadStep("nodes prepared");
        // What the load read of the weight files is read again where a product first needs it.
        releaseWeightPages();
    }

    // A weight file opened by the caller, taken by the constants that name its path.
    void offerWeightFile(const std::shared_ptr<bundle::WeightFile>& file) {
        if (file) offeredWeightFiles_.emplace(file->name(), file);
    }

    // A nested block: its inputs, operations and outputs; names of enclosing scopes resolve through the
    // parent builder and become capture inputs.
    void buildBlock(const mil::Block& block, const mil::Operation& owner) {
        for (const auto& input : block.inputs) {
            const mil::TensorType* tensor = input.type.isTensor() ? &input.type.tensor : nullptr;
            if (!tensor || !mil::isRuntimeType(tensor->dataType))
                fail(owner.location,
                     "op '" + owner.type + "': block input '" + input.name + "' must be a numeric or bool tensor");
            if (tensor->shape.size() > static_cast<std::size_t>(kMaxRank))
                fail(owner.location, "op '" + owner.type + "': block input '" + input.name + "' has a rank above " +
                                         std::to_string(kMaxRank));
            ValueInfo value;
            value.kind = ValueInfo::Kind::input;
            value.name = input.name;
            value.declared = input.type;
            graph_.inputs_.push_back(addValue(std::move(value)));
        }
        graph_.blockInputCount_ = graph_.inputs_.size();
        addOperations(block, "a block of '" + owner.type + "'");
        for (const auto& name : block.outputs) {
            auto id = resolve(name);
            if (!id) fail(owner.location, "op '" + owner.type + "': block output '" + name + "' is not defined");
            const ValueInfo& value = graph_.values_[static_cast<std::size_t>(*id)];
            if (value.kind == ValueInfo::Kind::state || !value.declared.isTensor())
                fail(owner.location, "op '" + owner.type + "': block output '" + name + "' is not a tensor");
            graph_.outputs_.push_back(*id);
        }
        fuseNodes(graph_);
        prepareNodes();
    }

private:
    void addOperations(const mil::Block& block, const std::string& where) {
        std::vector<std::string> unsupported;
        std::map<std::string, bool> reported;
        const auto& registry = OpRegistry::instance();
        reserveFor(block);
        for (const auto& op : block.operations) {
            if (op.type == "const") {
                addConstOperation(op);
                continue;
            }
            const OpKernel* kernel = registry.find(op.type);
            if (!kernel) {
                if (!reported[op.type]) {
                    reported[op.type] = true;
                    std::string entry = op.type + " (line " + std::to_string(op.location.line);
                    if (!op.outputs.empty()) entry += ", output '" + op.outputs[0].name + "'";
                    unsupported.push_back(entry + ")");
                }
                continue;
            }
            if (unsupported.empty())
                addNode(op, *kernel);
            else
                declareOutputs(op);  // keep scoping right while collecting the unsupported ops
        }
        if (!unsupported.empty()) {
            std::string text = "unsupported MIL ops in " + graph_.programFile_ + " (" + where + "): ";
            for (std::size_t i = 0; i < unsupported.size(); ++i) {
                if (i) text += ", ";
                text += unsupported[i];
            }
            throwModelError(MLModelErrorCode::generic, text);
        }
    }

    // Room for what a block adds (its operations' results and literal arguments as values, its other
    // operations as nodes), made once: grown one by one, the lists were copied into ever larger blocks
    // of fresh memory, a large program's load faulting in about twice what they finally hold.
    void reserveFor(const mil::Block& block) {
        std::size_t values = 0, nodes = 0;
        for (const auto& op : block.operations) {
            values += op.outputs.size();
            if (op.type == "const") continue;
            ++nodes;
            values += op.attributes.size();  // at most: those a kernel takes as arguments
            for (const auto& input : op.inputs)
                for (const auto& binding : input.second.bindings) values += binding.value ? 1 : 0;
        }
        graph_.values_.reserve(graph_.values_.size() + values);
        graph_.nodes_.reserve(graph_.nodes_.size() + nodes);
        scope_.reserve(scope_.size() + values);
    }

    // The value a name refers to here: this scope first, then the enclosing ones. A value of an
    // enclosing scope becomes a constant of this graph (constants) or a capture input (anything else).
    std::optional<ValueId> resolve(const std::string& name) {
        if (auto it = scope_.find(name); it != scope_.end()) return it->second;
        if (!parent_) return std::nullopt;
        const auto outer = parent_->resolve(name);
        if (!outer) return std::nullopt;
        ValueInfo value = parent_->graph_.values_[static_cast<std::size_t>(*outer)];
        if (value.kind != ValueInfo::Kind::constant) {
            value.kind = value.kind == ValueInfo::Kind::state ? ValueInfo::Kind::state : ValueInfo::Kind::input;
            value.producer = -1;
            value.constant = Tensor();
        }
        const bool captured = value.kind != ValueInfo::Kind::constant;
        const ValueId id = addValue(std::move(value));
        if (captured) {
            graph_.inputs_.push_back(id);
            graph_.captureSources_.push_back(*outer);
        }
        return id;
    }
    [[noreturn]] void fail(const mil::SourceLocation& at, const std::string& message) {
        std::string where = graph_.programFile_;
        if (at.line) where += ":" + std::to_string(at.line);
        throwModelError(MLModelErrorCode::generic, where + ": " + message);
    }

    ValueId addValue(ValueInfo value, bool scoped = true) {
        const auto id = static_cast<ValueId>(graph_.values_.size());
        if (scoped) scope_[value.name] = id;
        graph_.values_.push_back(std::move(value));
        return id;
    }

    void declareOutputs(const mil::Operation& op) {
        for (const auto& output : op.outputs) {
            ValueInfo value;
            value.name = output.name;
            value.declared = output.type;
            addValue(std::move(value));
        }
    }

    // Resolved once per path text: a large model names its weight file in hundreds of constants, and
    // each check resolves every link along the path.
    std::filesystem::path resolveWeightPath(const std::string& path, const mil::SourceLocation& at) {
        if (parent_) return parent_->resolveWeightPath(path, at);
        if (auto it = resolvedWeightPaths_.find(path); it != resolvedWeightPaths_.end()) return it->second;
        const auto file = bundle::weightFileIn(modelPath_, path);
        if (!file) fail(at, "weight file path '" + path + "' points outside the model bundle");
        resolvedWeightPaths_.emplace(path, *file);
        return *file;
    }

    std::shared_ptr<bundle::WeightFile> weightFile(const std::filesystem::path& path) {
        if (parent_) return parent_->weightFile(path);
        const std::string key = path.string();
        auto it = weightFiles_.find(key);
        if (it != weightFiles_.end()) return it->second;
        std::shared_ptr<bundle::WeightFile> file;
        if (auto offered = offeredWeightFiles_.find(key); offered != offeredWeightFiles_.end())
            file = offered->second;
        else
            file = bundle::WeightFile::open(path);
        weightFiles_.emplace(key, file);
        graph_.weightFiles_.push_back(file);
        return file;
    }

    // A small vector of a weight file, copied into this graph's blocks of them. Each such constant
    // read through the mapping mapped the whole 2 MB block of the file around it (the system's file
    // cache keeps a large file in blocks that size), and a large model's hundreds of biases and
    // normalisation vectors, each between two large weights, cost as many faults and as many releases
    // of those blocks (each release a flush of the translation caches of every core the load runs on):
    // most of the nodes' preparation at load, and again on the first prediction.
    bool mayReadSmallConstant(const bundle::WeightFile& file, const bundle::WeightFile::Blob& blob) {
        std::size_t& read = root().constantBytesRead_;
        const std::size_t most = std::min(kMaxReadConstantBytes, file.size());
        if (blob.sizeInBytes > most || read > most - blob.sizeInBytes) return false;
        read += blob.sizeInBytes;
        return true;
    }

    void* readSmallConstant(const bundle::WeightFile& file, const bundle::WeightFile::Blob& blob) {
        const std::size_t bytes = (std::max<std::size_t>(blob.sizeInBytes, 1) + 63) / 64 * 64;
        if (!constantBlock_ || constantBlockUsed_ + bytes > constantBlockBytes_) {
            const bool large = file.size() >= kLargeFileBytes;
            constantBlockBytes_ = large ? platform::kLargePageBytes : kSmallConstantBlockBytes;
            std::shared_ptr<void> memory =
                large ? std::shared_ptr<void>(platform::allocateOnLargePages(constantBlockBytes_))
                      : std::shared_ptr<void>(compute::allocateAligned(constantBlockBytes_).release(),
                                              compute::FreeDeleter());
            constantBlock_ = static_cast<unsigned char*>(memory.get());
            graph_.constantBlocks_.push_back(std::move(memory));
            constantBlockUsed_ = 0;
        }
        unsigned char* at = constantBlock_ + constantBlockUsed_;
        constantBlockUsed_ += bytes;
        file.copyData(blob, at);
        return at;
    }

    // A constant value from a literal of the program (which the graph holds, and its values share
    // rather than copy: a large program has thousands of literals).
    ValueId addConstant(const mil::Value& literal, const std::string& name, const mil::SourceLocation& at,
                        bool scoped = false) {
        ValueInfo value;
        value.kind = ValueInfo::Kind::constant;
        value.name = name;
        value.declared = literal.type;
        value.literal = std::shared_ptr<const mil::Value>(graph_.program_, &literal);
        if (literal.type.isTensor() &&
            (literal.kind == mil::Value::Kind::tensor || literal.kind == mil::Value::Kind::blob)) {
            const mil::TensorType& tensor = literal.type.tensor;
            if (tensor.shape.size() > static_cast<std::size_t>(kMaxRank))
                fail(at, "constant '" + name + "' has a rank above " + std::to_string(kMaxRank));
            value.constant.dataType = tensor.dataType;
            value.constant.shape = Shape::of(tensor.shape);
            if (literal.kind == mil::Value::Kind::blob) {
                const std::int64_t count = tensor.elementCount();
                if (count < 0) fail(at, "weight '" + name + "' needs a static shape");
                auto file = weightFile(resolveWeightPath(literal.blobPath, at));
                auto blob = file->blob(literal.blobOffset, tensor.dataType, static_cast<std::uint64_t>(count));
                if (tensor.shape.size() <= 1 && blob.sizeInBytes <= kReadConstantBytes && file->maps(blob.data) &&
                    mayReadSmallConstant(*file, blob)) {
                    value.constant.data = readSmallConstant(*file, blob);
                    return addValue(std::move(value), scoped);
                }
                // The data is read where it is used (a large weight where its product lays it out, or
                // not at all when its laid-out copy is cached); its record was read without mapping it.
                const std::size_t element = mil::byteSize(tensor.dataType);
                const bool aligned = element == 0 || reinterpret_cast<std::uintptr_t>(blob.data) % element == 0;
                if (aligned) {
                    value.constant.data = const_cast<std::uint8_t*>(blob.data);
                } else {
                    auto copy = std::shared_ptr<void>(compute::allocateAligned(blob.sizeInBytes).release(),
                                                      compute::FreeDeleter());
                    std::memcpy(copy.get(), blob.data, blob.sizeInBytes);
                    graph_.storage_.push_back(copy);
                    value.constant.data = copy.get();
                }
            } else if (mil::isRuntimeType(tensor.dataType) || !literal.bytes.empty()) {
                auto copy = std::shared_ptr<void>(compute::allocateAligned(literal.bytes.size()).release(),
                                                  compute::FreeDeleter());
                if (!literal.bytes.empty()) std::memcpy(copy.get(), literal.bytes.data(), literal.bytes.size());
                graph_.storage_.push_back(copy);
                value.constant.data = copy.get();
            }
        }
        return addValue(std::move(value), scoped);
    }

    void addConstOperation(const mil::Operation& op) {
        if (op.outputs.size() != 1) fail(op.location, "a const operation must have one output");
        const mil::Value* literal = nullptr;
        if (const auto* argument = op.input("val");
            argument && argument->bindings.size() == 1 && argument->bindings[0].value)
            literal = &*argument->bindings[0].value;
        else
            literal = op.attribute("val");
        const auto& output = op.outputs[0];
        if (!literal) fail(op.location, "const '" + output.name + "' has no value");
        if (literal->type.isTensor() && output.type.isTensor()) {
            const auto& declared = output.type.tensor;
            const auto& actual = literal->type.tensor;
            if (declared.dataType != actual.dataType || declared.shape.size() != actual.shape.size())
                fail(op.location, "const '" + output.name + "' is declared " + typeText(output.type) +
                                      " but its value is " + typeText(literal->type));
            for (std::size_t i = 0; i < declared.shape.size(); ++i)
                if (declared.shape[i] >= 0 && declared.shape[i] != actual.shape[i])
                    fail(op.location, "const '" + output.name + "' is declared " + typeText(output.type) +
                                          " but its value is " + typeText(literal->type));
        }
        const ValueId id = addConstant(*literal, output.name, op.location, true);
        graph_.values_[static_cast<std::size_t>(id)].declared = output.type;
    }

    static std::string typeText(const mil::ValueType& type) {
        const mil::TensorType* t = type.tensorType();
        if (!t) return "a non-tensor value";
        std::string text = std::string(mil::dataTypeName(t->dataType)) + " [";
        for (std::size_t i = 0; i < t->shape.size(); ++i) {
            if (i) text += ", ";
            text += t->shape[i] < 0 ? std::string("?") : std::to_string(t->shape[i]);
        }
        return text + "]";
    }

    void addNode(const mil::Operation& op, const OpKernel& kernel) {
        Node node;
        node.kernel = &kernel;
        node.operation = &op;
        node.params.resize(kernel.params.size());
        const int capturesParam = kernel.paramIndex(kCapturesParam);
        if (!op.blocks.empty()) {
            if (capturesParam < 0) fail(op.location, "op '" + op.type + "' does not take nested blocks");
            auto& captures = node.params[static_cast<std::size_t>(capturesParam)].values;
            for (const auto& block : op.blocks) {
                std::shared_ptr<Graph> sub(new Graph());
                sub->program_ = graph_.program_;
                sub->function_ = graph_.function_;
                sub->programFile_ = graph_.programFile_;
                sub->opsetVersion_ = graph_.opsetVersion_;
                sub->memoryLimit_ = graph_.memoryLimit_;
                sub->loopIterationLimit_ = graph_.loopIterationLimit_;
                GraphBuilder child(*sub, modelPath_, this);
                child.buildBlock(block, op);
                for (ValueId source : sub->captureSources_)
                    if (std::find(captures.begin(), captures.end(), source) == captures.end())
                        captures.push_back(source);
                node.blocks.push_back(std::move(sub));
            }
        }
        for (std::size_t i = 0; i < kernel.params.size(); ++i) {
            const ParamSpec& spec = kernel.params[i];
            Param& param = node.params[i];
            if (static_cast<int>(i) == capturesParam) continue;
            if (const mil::Argument* argument = op.input(spec.name)) {
                if (!spec.tuple && argument->bindings.size() != 1)
                    fail(op.location, "op '" + op.type + "': parameter '" + std::string(spec.name) +
                                          "' takes one value, got " + std::to_string(argument->bindings.size()));
                for (const auto& binding : argument->bindings) {
                    if (!binding.name.empty() || !binding.value) {
                        auto id = resolve(binding.name);
                        if (!id) fail(op.location, "op '" + op.type + "': unknown variable '" + binding.name + "'");
                        param.values.push_back(*id);
                    } else {
                        param.values.push_back(
                            addConstant(*binding.value, op.debugName() + "." + std::string(spec.name), op.location));
                    }
                }
            } else if (spec.name != "name") {
                if (const mil::Value* attribute = op.attribute(spec.name))
                    param.values.push_back(
                        addConstant(*attribute, op.debugName() + "." + std::string(spec.name), op.location));
            }
            if (spec.required && !param.present())
                fail(op.location,
                     "op '" + op.type + "' is missing its required parameter '" + std::string(spec.name) + "'");
            if (spec.constant)
                for (ValueId v : param.values)
                    if (graph_.values_[static_cast<std::size_t>(v)].kind != ValueInfo::Kind::constant)
                        fail(op.location,
                             "op '" + op.type + "': parameter '" + std::string(spec.name) + "' must be a constant");
        }
        const int outputs = static_cast<int>(op.outputs.size());
        if (outputs < kernel.minOutputs || (kernel.maxOutputs >= 0 && outputs > kernel.maxOutputs))
            fail(op.location, "op '" + op.type + "' has " + std::to_string(outputs) + " outputs");
        if (kernel.flags & kFoldAtLoad) {
            fold(op, std::move(node));
            return;
        }
        const auto nodeIndex = static_cast<std::int32_t>(graph_.nodes_.size());
        for (const auto& output : op.outputs) {
            const mil::TensorType* tensor = output.type.isTensor() ? &output.type.tensor : nullptr;
            if (!tensor || !mil::isRuntimeType(tensor->dataType))
                fail(op.location,
                     "op '" + op.type + "': output '" + output.name + "' must be a numeric or bool tensor");
            if (tensor->shape.size() > static_cast<std::size_t>(kMaxRank))
                fail(op.location, "output '" + output.name + "' has a rank above " + std::to_string(kMaxRank));
            ValueInfo value;
            value.kind = ValueInfo::Kind::intermediate;
            value.name = output.name;
            value.declared = output.type;
            value.producer = nodeIndex;
            node.outputs.push_back(addValue(std::move(value)));
        }
        graph_.nodes_.push_back(std::move(node));
    }

    // Runs a load-time node now and turns its outputs into constants.
    void fold(const mil::Operation& op, Node node) {
        for (const Param& param : node.params)
            for (ValueId v : param.values)
                if (graph_.values_[static_cast<std::size_t>(v)].kind != ValueInfo::Kind::constant)
                    fail(op.location, "op '" + op.type + "' takes only constants");
        for (const auto& output : op.outputs) {
            const mil::TensorType* tensor = output.type.isTensor() ? &output.type.tensor : nullptr;
            if (!tensor || mil::bitWidth(tensor->dataType) == 0)
                fail(op.location, "op '" + op.type + "': output '" + output.name + "' must be a numeric tensor");
            if (tensor->shape.size() > static_cast<std::size_t>(kMaxRank))
                fail(op.location, "output '" + output.name + "' has a rank above " + std::to_string(kMaxRank));
            ValueInfo value;
            value.kind = ValueInfo::Kind::constant;
            value.name = output.name;
            value.declared = output.type;
            // Unscoped until the node has run: the operation cannot read its own outputs.
            node.outputs.push_back(addValue(std::move(value), false));
        }
        std::vector<Tensor> tensors(graph_.values_.size());
        std::vector<std::uint8_t> readiness(graph_.values_.size(), kUnknown);
        for (const Param& param : node.params)
            for (ValueId v : param.values) {
                tensors[static_cast<std::size_t>(v)] = graph_.values_[static_cast<std::size_t>(v)].constant;
                readiness[static_cast<std::size_t>(v)] = kDataReady;
            }
        compute::Scratch scratch;
        if (node.kernel->prepare) {
            OpContext context(graph_, node, tensors.data(), readiness.data(), Phase::prepare, &scratch);
            node.state = node.kernel->prepare(context);
            scratch.reset();
        }
        OpContext infer(graph_, node, tensors.data(), readiness.data(), Phase::infer, &scratch);
        node.kernel->infer(infer);
        for (std::size_t i = 0; i < node.outputs.size(); ++i) {
            const auto v = static_cast<std::size_t>(node.outputs[i]);
            Tensor& t = tensors[v];
            const mil::TensorType& declared = graph_.values_[v].declared.tensor;
            bool matches = declared.dataType == t.dataType && static_cast<int>(declared.shape.size()) == t.shape.rank;
            for (int d = 0; matches && d < t.shape.rank; ++d)
                matches = declared.shape[static_cast<std::size_t>(d)] < 0 ||
                          declared.shape[static_cast<std::size_t>(d)] == t.shape.dims[d];
            if (!matches)
                infer.fail("computes " + std::string(mil::dataTypeName(t.dataType)) + " " + t.shape.text() + " for '" +
                           graph_.values_[v].name + "', but the program declares " +
                           typeText(graph_.values_[v].declared));
            const std::size_t bytes = t.packedBytes();
            // Folded constants stay for the model's lifetime: together they keep within the limit.
            GraphBuilder& root = this->root();
            infer.requireMemory(root.foldedBytes_, bytes, graph_.memoryLimit());
            root.foldedBytes_ += bytes;
            auto memory = compute::allocateZeroed(bytes);
            graph_.storage_.push_back(memory);
            t.data = memory.get();
            readiness[v] = kShapeKnown;
        }
        scratch.reset();
        OpContext run(graph_, node, tensors.data(), readiness.data(), Phase::run, &scratch);
        node.kernel->run(run);
        // The decompressed weights are constants of their own now: the weight-file pages they came
        // from need not stay resident beside them (they are read back from the file if read again).
        for (const Param& param : node.params)
            for (ValueId v : param.values) {
                const Tensor& input = graph_.values_[static_cast<std::size_t>(v)].constant;
                const std::size_t bytes = input.packedBytes();
                if (input.data && bytes >= platform::kLargePageBytes) compute::releaseMappedPages(input.data, bytes);
            }
        for (ValueId out : node.outputs) {
            auto& value = graph_.values_[static_cast<std::size_t>(out)];
            value.constant = tensors[static_cast<std::size_t>(out)];
            scope_[value.name] = out;
        }
    }

    void releaseWeightPages() noexcept {
        for (const auto& file : graph_.weightFiles_) file->releaseResidentPages();
    }

    void prepareNodes() {
        std::vector<Tensor> tensors(graph_.values_.size());
        std::vector<std::uint8_t> readiness(graph_.values_.size(), kUnknown);
        for (std::size_t v = 0; v < graph_.values_.size(); ++v) {
            const auto& value = graph_.values_[v];
            if (value.kind == ValueInfo::Kind::constant) {
                tensors[v] = value.constant;
                readiness[v] = kDataReady;
            }
        }
        // The nodes with something to prepare: each (with its parts, which its own preparation reads)
        // is prepared from the constants alone, independent of every other node.
        std::vector<Node*> pending;
        for (auto& node : graph_.nodes_) {
            bool prepares = node.kernel->prepare != nullptr;
            for (const auto& part : node.parts) prepares = prepares || part.kernel->prepare != nullptr;
            if (prepares) pending.push_back(&node);
        }
        NodePreparation work{*this, tensors.data(), readiness.data(), pending};
        work.run();
        handOverConstants();
    }

    // The nodes' preparations (widening their small constants, copies of weights in other element
    // types) side by side on the process's cores: one after another they were most of a large
    // model's load, each a run of fresh pages met one by one on the loading thread while the other
    // cores idled. Each node is prepared the same whichever thread takes it; where several fail, the
    // first in program order is reported, as a load one node after another would have.
    struct NodePreparation {
        GraphBuilder& builder;
        Tensor* tensors;
        std::uint8_t* readiness;
        const std::vector<Node*>& nodes;
        std::vector<std::exception_ptr> failures = std::vector<std::exception_ptr>(nodes.size());
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> firstFailure{static_cast<std::size_t>(-1)};

        // Fewer nodes than this per thread are prepared on the loading thread: waking the cores costs more.
        static constexpr std::size_t kNodesPerThread = 8;

        void prepareOne(Node& node, compute::Scratch& scratch) {
            if (!node.kernel->prepare) return;
            OpContext context(builder.graph_, node, tensors, readiness, Phase::prepare, &scratch);
            node.state = node.kernel->prepare(context);
            scratch.reset();
        }

        // What the nodes read of the weight files goes as they go: each constant read through the
        // mapping (the small vectors are copies: readSmallConstant) maps the whole 2 MB block of the
        // file around it, and those blocks would otherwise all stay resident beside the laid-out
        // weights until the load's end. Only the blocks of the constants these nodes read: a release
        // of the whole file made every thread meet its blocks again, and passed the processor's
        // translation caches' flush to every core the load ran on.
        void releaseWhatWasRead(std::size_t begin, std::size_t end) const noexcept {
            for (const auto& file : builder.graph_.weightFiles_) {
                const std::uint8_t *low = nullptr, *high = nullptr;
                const auto note = [&](const Node& node) {
                    for (const Param& param : node.params)
                        for (ValueId v : param.values) {
                            const ValueInfo& value = builder.graph_.values_[static_cast<std::size_t>(v)];
                            if (value.kind != ValueInfo::Kind::constant || !file->maps(value.constant.data)) continue;
                            const auto* data = static_cast<const std::uint8_t*>(value.constant.data);
                            const std::size_t bytes = value.constant.packedBytes();
                            low = low && low < data ? low : data;
                            high = high && high > data + bytes ? high : data + bytes;
                        }
                };
                for (std::size_t at = begin; at < end; ++at) {
                    for (const auto& part : nodes[at]->parts) note(part);
                    note(*nodes[at]);
                }
                if (low) file->releaseResidentPagesAround(low, static_cast<std::size_t>(high - low));
            }
        }

        // Each thread takes the next run of nodes not yet begun (neighbours in the program, whose
        // constants are neighbours in the weight file), so that every node before the first to fail
        // is prepared whatever the threads met, and those after it are left (the load fails there).
        void work(compute::Scratch& scratch) noexcept {
            for (std::size_t begin;
                 (begin = next.fetch_add(kNodesBetweenReleases, std::memory_order_relaxed)) < nodes.size();) {
                const std::size_t end = std::min(nodes.size(), begin + kNodesBetweenReleases);
                for (std::size_t at = begin; at < end; ++at) {
                    if (at > firstFailure.load(std::memory_order_relaxed)) break;
                    try {
                        Node& node = *nodes[at];
                        for (auto& part : node.parts) prepareOne(part, scratch);
                        prepareOne(node, scratch);
                    } catch (...) {
                        failures[at] = std::current_exception();
                        for (std::size_t first = firstFailure.load(std::memory_order_relaxed);
                             at < first && !firstFailure.compare_exchange_weak(first, at, std::memory_order_relaxed);) {
                        }
                    }
                    scratch.reset();
                }
                releaseWhatWasRead(begin, end);
            }
        }

        void run() {
            const std::size_t wanted = nodes.size() / kNodesPerThread;
            const int threads =
                wanted < 2 || compute::inParallel()
                    ? 1
                    : static_cast<int>(std::min<std::size_t>(wanted, static_cast<std::size_t>(compute::maxThreads())));
            std::vector<compute::Scratch> scratches(static_cast<std::size_t>(threads));
            if (threads > 1) {
                struct Region {
                    NodePreparation* work;
                    std::vector<compute::Scratch>* scratches;
                } region{this, &scratches};
                compute::parallelRegion(
                    threads,
                    [](void* context, int thread, int) {
                        auto& r = *static_cast<Region*>(context);
                        r.work->work((*r.scratches)[static_cast<std::size_t>(thread)]);
                    },
                    &region);
            }
            // Everything on this thread where there is too little to share, and whatever a pool too
            // busy to take part left.
            work(scratches[0]);
            const std::size_t first = firstFailure.load(std::memory_order_relaxed);
            if (first < nodes.size()) std::rethrow_exception(failures[first]);
        }
    };

    // A constant computed at load (decompressed weights) that a single node reads, in a single
    // binding, may go to that node's prepared state, which frees it once it keeps its own copy (laid
    // out for the product library): otherwise both would stay resident for the model's lifetime.
    // Values of nested blocks may alias enclosing constants, so graphs with blocks keep theirs.
    void handOverConstants() {
        for (const auto& node : graph_.nodes_)
            if (!node.blocks.empty()) return;
        std::vector<std::int32_t> readers(graph_.values_.size(), 0);
        std::vector<std::int32_t> reader(graph_.values_.size(), -1);
        for (std::size_t n = 0; n < graph_.nodes_.size(); ++n)
            for (const Param& param : graph_.nodes_[n].params)
                for (ValueId v : param.values) {
                    ++readers[static_cast<std::size_t>(v)];
                    reader[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(n);
                }
        for (ValueId v : graph_.outputs_) readers[static_cast<std::size_t>(v)] += 2;
        // The constants whose data lies in each buffer, by the buffer's address, found in one pass
        // over the values (a pass per buffer made the load's cost grow with the square of the
        // program: thousands of small literals times thousands of values).
        struct Holders {
            std::int32_t owner = -1, count = 0;
        };
        std::unordered_map<const void*, Holders> holders;
        holders.reserve(graph_.storage_.size());
        for (const auto& memory : graph_.storage_)
            if (memory) holders.emplace(memory.get(), Holders{});
        for (std::size_t v = 0; v < graph_.values_.size(); ++v) {
            const ValueInfo& value = graph_.values_[v];
            if (value.kind != ValueInfo::Kind::constant) continue;
            if (auto it = holders.find(value.constant.data); it != holders.end()) {
                ++it->second.count;
                it->second.owner = static_cast<std::int32_t>(v);
            }
        }
        for (auto& memory : graph_.storage_) {
            if (!memory) continue;
            // The one value whose data lies in this buffer.
            const Holders& found = holders[memory.get()];
            const std::int32_t owner = found.owner;
            if (found.count != 1 || readers[static_cast<std::size_t>(owner)] != 1) continue;
            Node& node = graph_.nodes_[static_cast<std::size_t>(reader[static_cast<std::size_t>(owner)])];
            if (node.state && node.state->adoptConstant(memory.get(), memory)) memory.reset();
        }
        std::erase(graph_.storage_, nullptr);
    }

    GraphBuilder& root() { return parent_ ? parent_->root() : *this; }

    Graph& graph_;
    std::string modelPath_;
    GraphBuilder* parent_ = nullptr;
    std::size_t foldedBytes_ = 0;             // by the outermost builder
    unsigned char* constantBlock_ = nullptr;  // where readSmallConstant puts the next constant
    std::size_t constantBlockUsed_ = 0, constantBlockBytes_ = 0;
    std::size_t constantBytesRead_ = 0;  // by readSmallConstant, counted by the outermost builder
    std::unordered_map<std::string, ValueId> scope_;
    std::unordered_map<std::string, std::shared_ptr<bundle::WeightFile>> weightFiles_;
    std::unordered_map<std::string, std::shared_ptr<bundle::WeightFile>> offeredWeightFiles_;  // by the caller
    std::unordered_map<std::string, std::filesystem::path> resolvedWeightPaths_;
};

std::string Node::label() const {
    std::string text;
    for (const auto* op : fusedBefore) text += op->type + "+";
    text += operation->type;
    for (const auto* op : fusedAfter) text += "+" + op->type;
    return text;
}

std::shared_ptr<Graph> Graph::build(std::shared_ptr<const mil::Program> program, const mil::Function& function,
                                    const std::string& modelPath, const std::string& programFile,
                                    const std::vector<std::shared_ptr<bundle::WeightFile>>& opened,
                                    std::string programIdentity) {
    std::shared_ptr<Graph> graph(new Graph());
    graph->program_ = std::move(program);
    graph->function_ = &function;
    graph->programFile_ = programFile;
    graph->programIdentity_ = std::move(programIdentity);
    graph->memoryLimit_ = exec::memoryLimit();
    graph->loopIterationLimit_ = exec::loopIterationLimit();
    GraphBuilder builder(*graph, modelPath);
    for (const auto& file : opened) builder.offerWeightFile(file);
    try {
        builder.build();
    } catch (const std::length_error& e) {
        throwModelError(MLModelErrorCode::generic, programFile + ": " + e.what());
    }
    return graph;
}

}  // namespace coreml::exec
