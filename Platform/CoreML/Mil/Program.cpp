/*
 * Builds and queries the program tree: factories create tensor and state types and literal values,
 * and lookups search operations, functions and programs by name. Typed queries read through
 * wrappers, so a state's wrapped tensor answers `tensorType` as a plain tensor does. Searches are
 * linear and return the first match, and a missing name gives a null pointer.
 */
#include "Platform/CoreML/Mil/Program.hpp"

#include <cstring>

#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::mil {

// Any negative dimension counts as unknown, so a scalar's empty shape is static.
bool TensorType::hasStaticShape() const noexcept {
    for (auto d : shape)
        if (d < 0) return false;
    return true;
}

// For example, {2, 3, 4} gives 24, {} gives 1 and {2, -1} gives -1.
std::int64_t TensorType::elementCount() const noexcept {
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0) return -1;
        count *= d;
    }
    return count;
}

ValueType ValueType::makeTensor(DataType dataType, std::vector<std::int64_t> shape) {
    ValueType type;
    type.kind = Kind::tensor;
    type.tensor = TensorType{dataType, std::move(shape)};
    return type;
}

// The wrapped type goes into `elements[0]`, where `tensorType` looks for it.
ValueType ValueType::makeState(ValueType wrapped) {
    ValueType type;
    type.kind = Kind::state;
    type.elements.push_back(std::move(wrapped));
    return type;
}

const TensorType* ValueType::tensorType() const noexcept {
    if (kind == Kind::tensor) return &tensor;
    // A state that wraps a non-tensor type, or wraps nothing, has no tensor type.
    if (kind == Kind::state && !elements.empty() && elements[0].kind == Kind::tensor) return &elements[0].tensor;
    return nullptr;
}

Value Value::makeString(std::string text) {
    Value value;
    value.type = ValueType::makeTensor(DataType::string);
    value.strings.push_back(std::move(text));
    return value;
}

// The byte buffer is sized for one element of `dataType`, and the number is narrowed to that
// element type. If `dispatchType` reports the type as unknown, the buffer is cleared, so the value
// has a scalar type but no bytes.
Value Value::makeScalar(DataType dataType, double number) {
    Value value;
    value.type = ValueType::makeTensor(dataType);
    value.bytes.resize(byteSize(dataType));
    bool known = runtime::dispatchType(dataType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T element = runtime::narrow<T>(number);
        std::memcpy(value.bytes.data(), &element, sizeof element);
    });
    if (!known) value.bytes.clear();
    return value;
}

// The elements are copied as 4-byte integers in host byte order. The copy is skipped for an empty
// vector, whose data pointer may be null.
Value Value::makeInt32Vector(const std::vector<std::int32_t>& values) {
    Value value;
    value.type = ValueType::makeTensor(DataType::int32, {static_cast<std::int64_t>(values.size())});
    value.bytes.resize(values.size() * 4);
    if (!values.empty()) std::memcpy(value.bytes.data(), values.data(), values.size() * 4);
    return value;
}

// A blob holds no bytes; its type gives the shape and element type of the data at `offset` in
// `path`.
Value Value::makeBlob(TensorType type, std::string path, std::uint64_t offset) {
    Value value;
    value.kind = Kind::blob;
    value.type.kind = ValueType::Kind::tensor;
    value.type.tensor = std::move(type);
    value.blobPath = std::move(path);
    value.blobOffset = offset;
    return value;
}

// Only a tensor of strings with exactly one string qualifies, whatever its declared shape.
bool Value::isStringScalar() const noexcept {
    return kind == Kind::tensor && type.isTensor() && type.tensor.dataType == DataType::string && strings.size() == 1;
}

const std::string& Value::stringValue() const noexcept {
    // A static string keeps the returned reference valid after the call when there are no strings.
    static const std::string empty;
    return strings.empty() ? empty : strings.front();
}

// With duplicate names, the first entry wins.
const Argument* Operation::input(std::string_view name) const noexcept {
    for (const auto& entry : inputs)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

const Value* Operation::attribute(std::string_view name) const noexcept {
    for (const auto& entry : attributes)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

std::string Operation::debugName() const {
    // A `name` attribute counts only when it is a single string; otherwise the first output's name
    // is used, and then the operation's type.
    if (const auto* name = attribute("name"); name && name->isStringScalar()) return name->stringValue();
    return outputs.empty() ? type : outputs.front().name;
}

// Worked cases: "ios18" gives 18, "iOS17" gives 17, "ios26" or higher gives 19, "CoreML8" gives 18
// and "CoreML" gives 0. The number part must be one to three digits and nothing else, so "ios18a"
// or "ios1000" gives 0.
int Function::opsetVersion() const noexcept {
    std::string_view text = opset;
    auto number = [](std::string_view digits) {
        int value = 0;
        if (digits.empty() || digits.size() > 3) return 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    if (text.starts_with("ios") || text.starts_with("iOS")) {
        int v = number(text.substr(3));
        return v >= 26 ? 19 : v;
    }
    if (text.starts_with("CoreML")) {
        int v = number(text.substr(6));
        return v > 0 ? v + 10 : 0;
    }
    return 0;
}

const Function* Program::function(std::string_view name) const noexcept {
    for (const auto& f : functions)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace coreml::mil
