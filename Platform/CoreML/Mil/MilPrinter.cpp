/*
 * Turns a program tree back into MIL text that the parser in this directory accepts. printProgram
 * walks each function; appendBlock emits the block's operations through appendOperation, which
 * recurses into nested blocks, and every literal and type goes through printValue and printType.
 * The LiteralSyntax argument is passed down every call and picks between typed scalar tensors
 * (`tensor<fp32, []>`) and bare scalar types (`fp32`). Operation inputs and attributes are written
 * sorted by name, so the text does not depend on their stored order. There is no shared state:
 * each helper only appends to the caller's string.
 */
#include "Platform/CoreML/Mil/MilPrinter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Platform/CoreML/Compute/Half.hpp"

namespace coreml::mil {

namespace {

// `%a` writes the exact binary value as a C99 hex float, e.g. 12.0 becomes `0x1.8p+3`, so parsing
// it back loses nothing; infinities and NaNs come out as `inf` and `nan`.
void appendFloat(std::string& out, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    out += buffer;
}

// Only quote, backslash, newline, tab and carriage return are escaped; every other byte, including
// other control characters, is copied through unchanged.
void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
                break;
        }
    }
    out += '"';
}

// A negative dimension marks an unknown size and prints as `?`, e.g. -1 gives `?` and 4 gives `4`.
std::string dimension(std::int64_t d) {
    return d < 0 ? std::string("?") : std::to_string(d);
}

template <typename T>
T load(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    T value{};
    // If the buffer is too short for element `index`, the zero-initialised value is returned
    // instead of reading past the end; e.g. fp32 element 3 needs at least 16 bytes.
    if ((index + 1) * sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

// Writes element `i` of a tensor: strings come from `strings`, booleans take one byte each, and
// numeric types are read at their natural width from `bytes`.
void appendElement(std::string& out, const Value& value, std::size_t i) {
    const DataType dt = value.type.tensor.dataType;
    const auto& b = value.bytes;
    switch (dt) {
        case DataType::string:
            appendQuoted(out, i < value.strings.size() ? value.strings[i] : std::string());
            return;
        case DataType::boolean:
            out += (i < b.size() && b[i]) ? "true" : "false";
            return;
        case DataType::fp16:
            appendFloat(out, halfToFloat(load<std::uint16_t>(b, i)));
            return;
        case DataType::bf16: {
            // bf16 holds the upper 16 bits of an fp32, so shifting them into place and
            // reinterpreting gives the value, e.g. 0x3F80 becomes 0x3F800000, which is 1.0.
            const std::uint32_t bits = static_cast<std::uint32_t>(load<std::uint16_t>(b, i)) << 16;
            float f;
            std::memcpy(&f, &bits, 4);
            appendFloat(out, f);
            return;
        }
        case DataType::fp32:
            appendFloat(out, load<float>(b, i));
            return;
        case DataType::fp64:
            appendFloat(out, load<double>(b, i));
            return;
        case DataType::int8:
            out += std::to_string(load<std::int8_t>(b, i));
            return;
        case DataType::int16:
            out += std::to_string(load<std::int16_t>(b, i));
            return;
        case DataType::int32:
            out += std::to_string(load<std::int32_t>(b, i));
            return;
        case DataType::int64:
            out += std::to_string(load<std::int64_t>(b, i));
            return;
        case DataType::uint8:
        // fp8 elements are written as their raw byte value, not decoded to a float.
        case DataType::fp8e4m3fn:
        case DataType::fp8e5m2:
            out += std::to_string(load<std::uint8_t>(b, i));
            return;
        case DataType::uint16:
            out += std::to_string(load<std::uint16_t>(b, i));
            return;
        case DataType::uint32:
            out += std::to_string(load<std::uint32_t>(b, i));
            return;
        case DataType::uint64:
            out += std::to_string(load<std::uint64_t>(b, i));
            return;
        default:
            break;
    }
    // Sub-byte elements are packed least significant bit first: element `i` occupies bits `i*bits`
    // to `i*bits+bits-1`, so with 4-bit types element 1 is the high nibble of byte 0.
    if (isSubByte(dt)) {
        const unsigned bits = bitWidth(dt);
        std::uint64_t raw = 0;
        for (unsigned k = 0; k < bits; ++k) {
            const std::size_t bit = i * bits + k;
            if (bit / 8 < b.size() && (b[bit / 8] >> (bit % 8)) & 1u) raw |= 1ull << k;
        }
        // Only int4 is sign-extended: raw 0xF prints as 15 - 16 = -1, and all other sub-byte types
        // print unsigned.
        if (dt == DataType::int4 && (raw & 0x8))
            out += std::to_string(static_cast<std::int64_t>(raw) - 16);
        else
            out += std::to_string(raw);
    }
}

// A shape with an unknown dimension gives a negative count, which is treated as zero, so such a
// tensor prints as `[]`.
std::size_t elementCountOf(const Value& value) {
    const std::int64_t n = value.type.tensor.elementCount();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// The value without its type: what goes between the parentheses.
void appendBody(std::string& out, const Value& value, LiteralSyntax syntax) {
    switch (value.kind) {
        case Value::Kind::blob: {
            // The offset is written as a uint64 scalar literal so that it follows the chosen
            // syntax, e.g. `uint64(128)` in bare syntax and `tensor<uint64, []>(128)` otherwise.
            Value offset = Value::makeScalar(DataType::uint64, 0);
            std::memcpy(offset.bytes.data(), &value.blobOffset, sizeof value.blobOffset);
            out += "BLOBFILE(path = " + printValue(Value::makeString(value.blobPath), syntax) +
                   ", offset = " + printValue(offset, syntax) + ")";
            return;
        }
        case Value::Kind::tensor: {
            const std::size_t count = elementCountOf(value);
            // Scalars print without brackets in both syntaxes; only the type prefix added by
            // printValue differs.
            if (value.type.tensor.isScalar()) {
                appendElement(out, value, 0);
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < count; ++i) {
                if (i) out += ", ";
                appendElement(out, value, i);
            }
            out += ']';
            return;
        }
        case Value::Kind::dictionary:
            out += '{';
            for (std::size_t i = 0; i < value.entries.size(); ++i) {
                if (i) out += ", ";
                out += '{';
                // Each entry becomes `{key, value}`; a scalar tensor key or value is written as
                // its body alone, and anything else is written as a full typed literal.
                for (const Value* part : {&value.entries[i].first, &value.entries[i].second}) {
                    if (part != &value.entries[i].first) out += ", ";
                    if (part->kind == Value::Kind::tensor && part->type.isTensor() && part->type.tensor.isScalar())
                        appendBody(out, *part, syntax);
                    else
                        out += printValue(*part, syntax);
                }
                out += '}';
            }
            out += '}';
            return;
        // Tuple and list elements are each full typed literals separated by commas, with no
        // brackets of their own; the parentheses added by printValue enclose them.
        case Value::Kind::tuple:
        case Value::Kind::list:
            for (std::size_t i = 0; i < value.elements.size(); ++i) {
                if (i) out += ", ";
                out += printValue(value.elements[i], syntax);
            }
            return;
    }
}

// Returns pointers into `entries`, so they stay valid only while that vector is left unmodified;
// the stable sort keeps duplicate names in their stored order.
template <typename Entry>
std::vector<const Entry*> sortedByName(const std::vector<Entry>& entries) {
    std::vector<const Entry*> sorted;
    for (const auto& e : entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    return sorted;
}

void appendAttributes(std::string& out, const std::vector<std::pair<std::string, Value>>& attributes,
                      LiteralSyntax syntax) {
    // An empty attribute list prints nothing rather than `[]`.
    if (attributes.empty()) return;
    out += '[';
    bool first = true;
    for (const auto* entry : sortedByName(attributes)) {
        if (!first) out += ", ";
        first = false;
        out += entry->first;
        out += " = ";
        out += printValue(entry->second, syntax);
    }
    out += ']';
}

void appendParameters(std::string& out, const std::vector<NamedValueType>& params, LiteralSyntax syntax) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += ", ";
        out += printType(params[i].type, syntax);
        out += ' ';
        out += params[i].name;
    }
}

void appendBinding(std::string& out, const Binding& binding, LiteralSyntax syntax) {
    // A named binding, or one without a value, prints its name; only an unnamed binding with a
    // value prints as a literal, so an empty name with no value prints nothing.
    if (!binding.name.empty() || !binding.value)
        out += binding.name;
    else
        out += printValue(*binding.value, syntax);
}

void appendBlock(std::string& out, const Block& block, LiteralSyntax syntax, int indent);

void appendOperation(std::string& out, const Operation& op, LiteralSyntax syntax, int indent) {
    out.append(static_cast<std::size_t>(indent), ' ');
    if (!op.outputs.empty()) {
        appendParameters(out, op.outputs, syntax);
        out += " = ";
    }
    out += op.type;
    out += '(';
    bool first = true;
    for (const auto* entry : sortedByName(op.inputs)) {
        if (!first) out += ", ";
        first = false;
        out += entry->first;
        out += " = ";
        const Argument& argument = entry->second;
        // Tuple arguments and any argument with other than one binding are wrapped in parentheses,
        // so zero bindings prints `()`.
        if (argument.tuple || argument.bindings.size() != 1) {
            out += '(';
            for (std::size_t i = 0; i < argument.bindings.size(); ++i) {
                if (i) out += ", ";
                appendBinding(out, argument.bindings[i], syntax);
            }
            out += ')';
        } else {
            appendBinding(out, argument.bindings.front(), syntax);
        }
    }
    out += ')';
    appendAttributes(out, op.attributes, syntax);
    // Each nested block starts on its own line, four spaces deeper than its operation, and its
    // operations go eight spaces past that.
    for (const auto& block : op.blocks) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent + 4), ' ');
        out += block.name;
        out += '(';
        appendParameters(out, block.inputs, syntax);
        out += ") ";
        appendBlock(out, block, syntax, indent + 4);
    }
    out += ";\n";
}

void appendBlock(std::string& out, const Block& block, LiteralSyntax syntax, int indent) {
    out += "{\n";
    // Operations sit eight spaces past `indent` and the closing line four past it; for a function
    // block (indent 4) that is 12 and 8 spaces.
    for (const auto& op : block.operations) appendOperation(out, op, syntax, indent + 8);
    out.append(static_cast<std::size_t>(indent + 4), ' ');
    out += "} -> (";
    for (std::size_t i = 0; i < block.outputs.size(); ++i) {
        if (i) out += ", ";
        out += block.outputs[i];
    }
    out += ')';
}

}  // namespace

std::string printType(const ValueType& type, LiteralSyntax syntax) {
    switch (type.kind) {
        case ValueType::Kind::tensor: {
            // Bare syntax drops the tensor wrapper only for scalars: a scalar fp32 prints as
            // `fp32` instead of `tensor<fp32, []>`, and shaped tensors are unchanged.
            if (type.tensor.isScalar() && syntax == LiteralSyntax::bare)
                return std::string(dataTypeName(type.tensor.dataType));
            std::string text = "tensor<";
            text += dataTypeName(type.tensor.dataType);
            text += ", [";
            for (std::size_t i = 0; i < type.tensor.shape.size(); ++i) {
                if (i) text += ", ";
                text += dimension(type.tensor.shape[i]);
            }
            return text + "]>";
        }
        case ValueType::Kind::state:
            // A state with no element type prints as `state<>`.
            return "state<" + (type.elements.empty() ? std::string() : printType(type.elements[0], syntax)) + ">";
        case ValueType::Kind::list:
            return "list<" + (type.elements.empty() ? std::string() : printType(type.elements[0], syntax)) + ", " +
                   dimension(type.listLength) + ">";
        case ValueType::Kind::tuple: {
            std::string text = "tuple<";
            for (std::size_t i = 0; i < type.elements.size(); ++i) {
                if (i) text += ", ";
                text += printType(type.elements[i], syntax);
            }
            return text + ">";
        }
        case ValueType::Kind::dictionary:
            // A dictionary type needs exactly a key type and a value type; any other count prints
            // as `dict<>`.
            if (type.elements.size() != 2) return "dict<>";
            return "dict<" + printType(type.elements[0], syntax) + ", " + printType(type.elements[1], syntax) + ">";
    }
    // Reached only for a kind outside the handled enumerators.
    return {};
}

// A literal is its type followed by its body in parentheses, e.g. `string("x")` in bare syntax.
std::string printValue(const Value& value, LiteralSyntax syntax) {
    std::string out = printType(value.type, syntax);
    out += '(';
    appendBody(out, value, syntax);
    out += ')';
    return out;
}

std::string printProgram(const Program& program, LiteralSyntax syntax) {
    // The program attributes, if any, go on their own line between the header and the opening
    // brace.
    std::string out = "program(" + program.version + ")\n";
    if (!program.attributes.empty()) {
        appendAttributes(out, program.attributes, syntax);
        out += '\n';
    }
    out += "{\n";
    for (const auto& function : program.functions) {
        out += "    func ";
        out += function.name;
        // The opset suffix `<...>` is written only when the function names one.
        if (!function.opset.empty()) out += '<' + function.opset + '>';
        out += '(';
        appendParameters(out, function.inputs, syntax);
        out += ')';
        if (!function.attributes.empty()) {
            out += ' ';
            appendAttributes(out, function.attributes, syntax);
        }
        out += ' ';
        appendBlock(out, function.block, syntax, 4);
        out += ";\n";
    }
    out += "}\n";
    return out;
}

}  // namespace coreml::mil
