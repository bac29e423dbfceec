#pragma once
// The ML Program as a tree: program, functions, blocks, operations, types and literal values.
//
// This is the structure that `model.mil` prints and that the package's protobuf encodes. The parser
// (MilParser) and the protobuf reader build it; the printer (MilPrinter), the protobuf writer and the
// executor consume it. Names and source positions are kept verbatim for error messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace coreml::mil {

inline constexpr std::int64_t kUnknownDimension = -1;

struct SourceLocation {
    std::uint32_t line = 0;  // 1-based; 0 when the element did not come from text
    std::uint32_t column = 0;
};

struct TensorType {
    DataType dataType = DataType::fp32;
    std::vector<std::int64_t> shape;  // kUnknownDimension for '?'; empty for a scalar

    bool isScalar() const noexcept { return shape.empty(); }
    bool hasStaticShape() const noexcept;
    // Product of the dimensions (1 for a scalar); -1 when a dimension is unknown.
    std::int64_t elementCount() const noexcept;
    friend bool operator==(const TensorType&, const TensorType&) = default;
};

struct ValueType {
    enum class Kind : std::uint8_t { tensor, state, list, tuple, dictionary };

    Kind kind = Kind::tensor;
    TensorType tensor;                // tensor
    std::vector<ValueType> elements;  // state: the wrapped type; list: element type; tuple: members;
                                      // dictionary: key type then value type
    std::int64_t listLength = kUnknownDimension;

    static ValueType makeTensor(DataType dataType, std::vector<std::int64_t> shape = {});
    static ValueType makeState(ValueType wrapped);
    bool isTensor() const noexcept { return kind == Kind::tensor; }
    bool isState() const noexcept { return kind == Kind::state; }
    // The tensor type of a tensor, or the wrapped tensor of a state.
    const TensorType* tensorType() const noexcept;
    friend bool operator==(const ValueType&, const ValueType&) = default;
};

// A literal: an immediate tensor, a reference into a weight file, or a tuple / list / dictionary.
struct Value {
    enum class Kind : std::uint8_t { tensor, blob, tuple, list, dictionary };

    Kind kind = Kind::tensor;
    ValueType type;
    // Immediate tensors: the elements in row-major order, little-endian, one byte per bool, bit-packed
    // (least significant bits first) for sub-byte types; strings separately.
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> strings;
    // Weight-file references.
    std::string blobPath;
    std::uint64_t blobOffset = 0;
    // Tuples and lists.
    std::vector<Value> elements;
    // Dictionaries.
    std::vector<std::pair<Value, Value>> entries;

    static Value makeString(std::string text);
    static Value makeScalar(DataType dataType, double number);
    static Value makeInt32Vector(const std::vector<std::int32_t>& values);
    static Value makeBlob(TensorType type, std::string path, std::uint64_t offset);

    bool isStringScalar() const noexcept;
    // The first string of a string tensor ("" if none).
    const std::string& stringValue() const noexcept;
    friend bool operator==(const Value&, const Value&) = default;
};

// A literal kept apart from what holds it, with the value semantics of std::optional<Value>: most of
// a program's bindings name a variable, and a Value held in each would make every one of them (tens
// of thousands in a large program, all written to fresh memory while it loads) over 200 bytes wider.
class HeldValue {
public:
    HeldValue() = default;
    HeldValue(std::nullopt_t) noexcept {}                                          // NOLINT: like optional's
    HeldValue(Value value) : value_(std::make_unique<Value>(std::move(value))) {}  // NOLINT: like optional's
    HeldValue(const HeldValue& other) : value_(other.value_ ? std::make_unique<Value>(*other.value_) : nullptr) {}
    HeldValue(HeldValue&&) noexcept = default;
    HeldValue& operator=(const HeldValue& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<Value>(*other.value_) : nullptr;
        return *this;
    }
    HeldValue& operator=(HeldValue&&) noexcept = default;
    HeldValue& operator=(Value value) {
        value_ = std::make_unique<Value>(std::move(value));
        return *this;
    }
    ~HeldValue() = default;

    bool has_value() const noexcept { return value_ != nullptr; }  // NOLINT: optional's spelling
    explicit operator bool() const noexcept { return has_value(); }
    const Value& operator*() const noexcept { return *value_; }
    Value& operator*() noexcept { return *value_; }
    const Value* operator->() const noexcept { return value_.get(); }
    Value* operator->() noexcept { return value_.get(); }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const HeldValue& a, const HeldValue& b) {
        return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
    }

private:
    std::unique_ptr<Value> value_;
};

// One argument of an operation: a variable reference or an inline literal.
struct Binding {
    std::string name;  // non-empty: a reference to a variable
    HeldValue value;   // otherwise: the literal
    friend bool operator==(const Binding&, const Binding&) = default;
};

// A named parameter's bindings; `tuple` when it was written (or is to be printed) as "(a, b, ...)".
struct Argument {
    std::vector<Binding> bindings;
    bool tuple = false;
    friend bool operator==(const Argument&, const Argument&) = default;
};

struct NamedValueType {
    std::string name;
    ValueType type;
    friend bool operator==(const NamedValueType&, const NamedValueType&) = default;
};

struct Operation;

struct Block {
    std::string name;                    // nested blocks may be named; empty otherwise
    std::vector<NamedValueType> inputs;  // nested blocks only
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    friend bool operator==(const Block&, const Block&);
};

struct Operation {
    std::string type;
    std::vector<std::pair<std::string, Argument>> inputs;
    std::vector<NamedValueType> outputs;
    std::vector<Block> blocks;
    std::vector<std::pair<std::string, Value>> attributes;
    SourceLocation location;

    const Argument* input(std::string_view name) const noexcept;
    const Value* attribute(std::string_view name) const noexcept;
    // The debug name from the `name` attribute, else the first output's name.
    std::string debugName() const;
    friend bool operator==(const Operation& a, const Operation& b) {
        return a.type == b.type && a.inputs == b.inputs && a.outputs == b.outputs && a.blocks == b.blocks &&
               a.attributes == b.attributes;
    }
};

inline bool operator==(const Block& a, const Block& b) {
    return a.name == b.name && a.inputs == b.inputs && a.operations == b.operations && a.outputs == b.outputs;
}

struct Function {
    std::string name;
    std::string opset;  // as written: "ios18", "CoreML8", ...
    std::vector<NamedValueType> inputs;
    std::vector<std::pair<std::string, Value>> attributes;
    Block block;
    SourceLocation location;

    // The iOS opset generation (15 .. 18, 19 for later ones); 0 when the opset is not recognised.
    int opsetVersion() const noexcept;
    friend bool operator==(const Function& a, const Function& b) {
        return a.name == b.name && a.opset == b.opset && a.inputs == b.inputs && a.attributes == b.attributes &&
               a.block == b.block;
    }
};

struct Program {
    std::string version = "1.3";
    std::vector<std::pair<std::string, Value>> attributes;
    std::vector<Function> functions;

    const Function* function(std::string_view name) const noexcept;
    friend bool operator==(const Program&, const Program&) = default;
};

}  // namespace coreml::mil
