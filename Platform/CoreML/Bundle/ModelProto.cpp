/*
 * Decodes a serialized model into a ModelSpec description and a mil::Program, reading
 * protobuf-style fields through ProtoReader, and encodes both back with ProtoWriter using the same
 * field numbers. decodeModel scans the top-level fields and rejects every other model kind. It
 * then decodes the description first, because decodeProgram uses the description's function list
 * to order the program's functions. Values are decoded in two passes: immediate contents are
 * buffered until the value's type is known, since the element layout depends on the declared data
 * type. Every malformed input ends in fail, which throws a generic model error.
 */
#include "Platform/CoreML/Bundle/ModelProto.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "Platform/CoreML/Bundle/ProtoWire.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::bundle {

namespace {

using mil::DataType;

// Adds the "Invalid model package: " prefix and a closing period, so callers pass sentence
// fragments without a trailing period.
[[noreturn]] void fail(const std::string& message) {
    throwModelError(MLModelErrorCode::generic, "Invalid model package: " + message + ".");
}

// ---------------------------------------------------------------- description

std::vector<std::int64_t> readInt64s(const ProtoReader& r) {
    // Collects the current field's varints as unsigned values, then converts each to int64 with
    // modular wrap, so a negative number written in two's complement comes back negative.
    std::vector<std::uint64_t> raw;
    r.appendVarints(raw);
    return std::vector<std::int64_t>(raw.begin(), raw.end());
}

// Fills the array details of a feature and skips unknown fields. Repeated field-1 entries
// concatenate into one shape. Field 21 yields one enumerated shape per field-1 submessage, and
// field 31 yields one MLSizeRange per field-1 submessage. For a state type it is called on the
// wrapped array, so both kinds write into the same feature.
void decodeArrayType(ProtoReader r, FeatureSpec& feature) {
    while (r.next()) {
        switch (r.field()) {
            case 1: {
                auto values = readInt64s(r);
                feature.shape.insert(feature.shape.end(), values.begin(), values.end());
                break;
            }
            case 2: {
                const auto raw = r.int64();
                feature.dataType = multiArrayDataTypeFromRawValue(raw);
                break;
            }
            case 21: {
                auto enumerated = r.message();
                while (enumerated.next()) {
                    if (enumerated.field() != 1) continue;
                    std::vector<std::int64_t> shape;
                    auto shapeMessage = enumerated.message();
                    while (shapeMessage.next())
                        if (shapeMessage.field() == 1) {
                            auto values = readInt64s(shapeMessage);
                            shape.insert(shape.end(), values.begin(), values.end());
                        }
                    // An enumerated entry with no dimensions still pushes an empty shape, so the
                    // number of enumerated shapes always matches the number of field-1 entries.
                    feature.enumeratedShapes.push_back(std::move(shape));
                }
                break;
            }
            case 31: {
                auto ranges = r.message();
                while (ranges.next()) {
                    if (ranges.field() != 1) continue;
                    // A bound missing from the submessage keeps the value MLSizeRange is
                    // constructed with.
                    MLSizeRange range;
                    auto rangeMessage = ranges.message();
                    while (rangeMessage.next()) {
                        if (rangeMessage.field() == 1)
                            range.lowerBound = rangeMessage.int64();
                        else if (rangeMessage.field() == 2)
                            range.upperBound = rangeMessage.int64();
                    }
                    feature.shapeRange.push_back(range);
                }
                break;
            }
            default:
                break;
        }
    }
}

// The type submessage's member number decides kind. Members 5 and 8 decode array details. Any
// other member from 1 to 7 gets kind other and a display name from kTypeNames indexed by that
// number, so field 4 gives "Image". Index 0 is never reached because f is at least 1. Field 1000
// sets optionality in any position. If several members appear, the last one read sets kind.
FeatureSpec decodeFeature(ProtoReader r) {
    static constexpr const char* kTypeNames[] = {"",           "Int64",      "Double",   "String", "Image",
                                                 "MultiArray", "Dictionary", "Sequence", "State"};
    FeatureSpec feature;
    while (r.next()) {
        switch (r.field()) {
            case 1:
                feature.name = r.string();
                break;
            case 2:
                feature.shortDescription = r.string();
                break;
            case 3: {
                auto type = r.message();
                while (type.next()) {
                    const auto f = type.field();
                    if (f == 1000) {
                        feature.isOptional = type.boolean();
                    } else if (f == 5) {
                        feature.kind = FeatureSpec::Kind::multiArray;
                        decodeArrayType(type.message(), feature);
                    } else if (f == 8) {
                        feature.kind = FeatureSpec::Kind::state;
                        auto state = type.message();
                        // The state's array sits one level deeper, in field 1 of the state
                        // message, and is decoded into the same feature.
                        while (state.next())
                            if (state.field() == 1) decodeArrayType(state.message(), feature);
                    } else if (f >= 1 && f <= 7) {
                        feature.kind = FeatureSpec::Kind::other;
                        feature.otherTypeName = kTypeNames[f];
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    return feature;
}

// Reads a string-to-bytes map entry. hasValue reports whether field 2 appeared, since value stays
// an empty span both when it is absent and when it is empty.
void decodeMapEntry(ProtoReader entry, std::string& key, std::span<const std::uint8_t>& value, bool& hasValue) {
    while (entry.next()) {
        if (entry.field() == 1)
            key = entry.string();
        else if (entry.field() == 2) {
            value = entry.bytes();
            hasValue = true;
        }
    }
}

// Top-level inputs, outputs and states collect into a single function named "main". Any field-20
// entry switches the spec to multi-function, and single is then dropped at the end even if it
// collected features. Field 100 carries metadata strings and user-defined key/value pairs.
void decodeDescription(ProtoReader r, ModelSpec& spec) {
    FunctionSpec single;
    single.name = "main";
    while (r.next()) {
        switch (r.field()) {
            case 1:
                single.inputs.push_back(decodeFeature(r.message()));
                break;
            case 10:
                single.outputs.push_back(decodeFeature(r.message()));
                break;
            case 13:
                single.states.push_back(decodeFeature(r.message()));
                break;
            case 20: {
                FunctionSpec function;
                auto m = r.message();
                while (m.next()) {
                    switch (m.field()) {
                        case 1:
                            function.name = m.string();
                            break;
                        case 2:
                            function.inputs.push_back(decodeFeature(m.message()));
                            break;
                        case 3:
                            function.outputs.push_back(decodeFeature(m.message()));
                            break;
                        case 6:
                            function.states.push_back(decodeFeature(m.message()));
                            break;
                        default:
                            break;
                    }
                }
                spec.functions.push_back(std::move(function));
                spec.multiFunction = true;
                break;
            }
            case 21:
                spec.defaultFunctionName = r.string();
                break;
            case 100: {
                auto m = r.message();
                while (m.next()) {
                    switch (m.field()) {
                        case 1:
                            spec.shortDescription = m.string();
                            break;
                        case 2:
                            spec.versionString = m.string();
                            break;
                        case 3:
                            spec.author = m.string();
                            break;
                        case 4:
                            spec.license = m.string();
                            break;
                        case 100: {
                            std::string key;
                            std::span<const std::uint8_t> value;
                            bool hasValue = false;
                            decodeMapEntry(m.message(), key, value, hasValue);
                            // Repeated keys overwrite earlier ones. A pair without field 2 stores
                            // an empty string, because value stays an empty span.
                            if (!spec.userDefined) spec.userDefined.emplace();
                            (*spec.userDefined)[key] =
                                std::string(reinterpret_cast<const char*>(value.data()), value.size());
                            break;
                        }
                        default:
                            break;
                    }
                }
                // userDefined is created whenever a metadata message is present, even one with no
                // entries, so such a model decodes to an empty map rather than nullopt;
                // encodeDescription relies on this to write the metadata message back.
                if (!spec.userDefined) spec.userDefined.emplace();
                break;
            }
            default:
                break;
        }
    }
    // A single-function description keeps "main". A multi-function one without an explicit default
    // takes the first listed function's name: functions "a" and "b" with no field 21 give the
    // default "a".
    if (!spec.multiFunction)
        spec.functions.push_back(std::move(single));
    else if (spec.defaultFunctionName.empty() && !spec.functions.empty())
        spec.defaultFunctionName = spec.functions.front().name;
    // Metadata strings that are present but empty are reset to nullopt, so an empty string and an
    // absent field decode the same. encodeDescription likewise skips empty ones.
    for (auto* meta : {&spec.author, &spec.license, &spec.shortDescription, &spec.versionString})
        if (meta->has_value() && (*meta)->empty()) meta->reset();
}

// ---------------------------------------------------------------- program

mil::ValueType decodeValueType(ProtoReader r);

// Field 1 gives a fixed size, which is 0 when the constant carries no size; field 2 gives
// kUnknownDimension. With neither field the result is also unknown, and if both appear the last
// one wins. A varint above INT64_MAX turns negative through the cast and is rejected, so a known
// dimension is never negative.
std::int64_t decodeDimension(ProtoReader r) {
    std::int64_t size = mil::kUnknownDimension;
    while (r.next()) {
        if (r.field() == 1) {
            auto constant = r.message();
            size = 0;
            while (constant.next())
                if (constant.field() == 1) size = static_cast<std::int64_t>(constant.varint());
            if (size < 0) fail("dimension too large");
        } else if (r.field() == 2) {
            auto unknown = r.message();
            while (unknown.next())
                if (unknown.field() == 1 && unknown.boolean()) fail("variadic dimensions cannot be compiled");
            size = mil::kUnknownDimension;
        }
    }
    return size;
}

// Decodes one member of the type one-of: tensor, list, tuple, dictionary or state. seen records
// whether any member appeared, and a type message with none fails. When several members appear,
// kind follows the last one read.
mil::ValueType decodeValueType(ProtoReader r) {
    mil::ValueType type;
    bool seen = false;
    while (r.next()) {
        switch (r.field()) {
            case 1: {
                seen = true;
                type.kind = mil::ValueType::Kind::tensor;
                // rank defaults to 0, so a tensor message with no rank and no dimensions is a
                // scalar. The declared rank must equal the number of dimension entries, so rank 2
                // with three dimensions fails.
                std::int64_t rank = 0;
                auto m = r.message();
                while (m.next()) {
                    switch (m.field()) {
                        case 1: {
                            auto dt = mil::dataTypeFromProto(m.int64());
                            if (!dt) fail("unknown data type " + std::to_string(m.int64()));
                            type.tensor.dataType = *dt;
                            break;
                        }
                        case 2:
                            rank = m.int64();
                            break;
                        case 3:
                            type.tensor.shape.push_back(decodeDimension(m.message()));
                            break;
                        default:
                            break;
                    }
                }
                // A negative rank is rejected before the size comparison; otherwise its cast to
                // size_t would give a huge number and a misleading message.
                if (rank < 0) fail("variable-rank tensors cannot be compiled");
                if (static_cast<std::size_t>(rank) != type.tensor.shape.size())
                    fail("a tensor type of rank " + std::to_string(rank) + " lists " +
                         std::to_string(type.tensor.shape.size()) + " dimensions");
                break;
            }
            case 2: {
                seen = true;
                type.kind = mil::ValueType::Kind::list;
                auto m = r.message();
                while (m.next()) {
                    if (m.field() == 1)
                        type.elements.push_back(decodeValueType(m.message()));
                    else if (m.field() == 2)
                        type.listLength = decodeDimension(m.message());
                }
                // A list must name its element type. Its length keeps the ValueType default when
                // field 2 is absent.
                if (type.elements.empty()) fail("a list type without element type");
                break;
            }
            case 3: {
                seen = true;
                type.kind = mil::ValueType::Kind::tuple;
                auto m = r.message();
                while (m.next())
                    if (m.field() == 1) type.elements.push_back(decodeValueType(m.message()));
                break;
            }
            case 4: {
                seen = true;
                type.kind = mil::ValueType::Kind::dictionary;
                // A missing key or value type stays default-constructed, so a dictionary always
                // has exactly two elements; encodeValueType checks that count before writing them.
                mil::ValueType key, value;
                auto m = r.message();
                while (m.next()) {
                    if (m.field() == 1)
                        key = decodeValueType(m.message());
                    else if (m.field() == 2)
                        value = decodeValueType(m.message());
                }
                type.elements = {key, value};
                break;
            }
            case 5: {
                seen = true;
                type.kind = mil::ValueType::Kind::state;
                auto m = r.message();
                while (m.next())
                    if (m.field() == 1) type.elements.push_back(decodeValueType(m.message()));
                if (type.elements.empty()) fail("a state type without wrapped type");
                break;
            }
            default:
                break;
        }
    }
    if (!seen) fail("a value without type");
    return type;
}

// Stores `count` numbers given as doubles or int64s into a tensor value of the declared type.
template <typename Source>
void storeNumbers(mil::Value& value, const std::vector<Source>& numbers) {
    // Sub-byte types pack elements starting at the lowest bit: bit b of element i lands at global
    // bit i*bits+b. For example, four 4-bit values 1, 2, 3, 4 take (4*4+7)/8 = 2 bytes, 0x21 then
    // 0x43. Each value is masked to its low bits, so -1 in a 4-bit type becomes 0xF.
    const DataType dt = value.type.tensor.dataType;
    if (mil::isSubByte(dt)) {
        const unsigned bits = mil::bitWidth(dt);
        value.bytes.assign((numbers.size() * bits + 7) / 8, 0);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            std::int64_t wide;
            // Floating sources are saturated to the int64 range before masking, so out-of-range
            // doubles never reach an undefined conversion.
            if constexpr (std::is_floating_point_v<Source>)
                wide = Number::saturatingCast<std::int64_t>(numbers[i]);
            else
                wide = static_cast<std::int64_t>(numbers[i]);
            const auto raw = static_cast<std::uint64_t>(wide) & ((1ull << bits) - 1);
            for (unsigned b = 0; b < bits; ++b)
                if (raw & (1ull << b))
                    value.bytes[(i * bits + b) / 8] |= static_cast<std::uint8_t>(1u << ((i * bits + b) % 8));
        }
        return;
    }
    // Byte-wide types narrow each number to the C++ type that dispatchType selects and copy it to
    // offset i*size. A false result from dispatchType fails with the type's name.
    const std::size_t size = mil::byteSize(dt);
    value.bytes.resize(numbers.size() * size);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        bool ok = runtime::dispatchType(dt, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T element = runtime::narrow<T>(numbers[i]);
            std::memcpy(value.bytes.data() + i * size, &element, size);
        });
        if (!ok) fail("cannot store numbers in a " + std::string(mil::dataTypeName(dt)) + " tensor");
    }
}

mil::Value decodeValue(ProtoReader r);

// The payload member number selects the encoding: 1 is fixed32 floats, 2, 3 and 5 are varints, 4
// is strings, 6 is fixed64 doubles and 7 is raw bytes. The element count must equal the static
// shape's element count; a negative expected count means some dimension is unknown. value.bytes or
// value.strings is filled according to the member.
void decodeTensorValue(ProtoReader r, mil::Value& value) {
    const mil::TensorType& tensor = value.type.tensor;
    const std::int64_t expected = tensor.elementCount();
    if (expected < 0) fail("an immediate tensor needs a static shape");
    const DataType dt = tensor.dataType;
    std::size_t count = 0;
    bool present = false;
    while (r.next()) {
        const std::uint32_t member = r.field();
        // Members outside 1 to 7 are skipped and do not count as present.
        if (member < 1 || member > 7) continue;
        present = true;
        auto m = r.message();
        std::vector<std::uint64_t> varints;
        std::vector<std::uint32_t> fixed32s;
        std::vector<std::uint64_t> fixed64s;
        std::vector<std::uint8_t> raw;
        // Only field 1 of a member contributes. Repeated field-1 entries are concatenated before
        // any conversion.
        while (m.next()) {
            if (m.field() != 1) continue;
            switch (member) {
                case 1:
                    m.appendFixed32(fixed32s);
                    break;
                case 2:
                case 3:
                case 5:
                    m.appendVarints(varints);
                    break;
                case 4:
                    value.strings.push_back(m.string());
                    break;
                case 6:
                    m.appendFixed64(fixed64s);
                    break;
                case 7: {
                    auto b = m.bytes();
                    raw.insert(raw.end(), b.begin(), b.end());
                    break;
                }
            }
        }
        switch (member) {
            case 1: {
                std::vector<double> numbers;
                for (auto bits : fixed32s) {
                    float f;
                    std::memcpy(&f, &bits, 4);
                    // Floats are widened to double so storeNumbers can narrow them to whichever
                    // numeric type the tensor declares.
                    numbers.push_back(f);
                }
                count = numbers.size();
                if (dt == DataType::string) fail("numbers given for a string tensor");
                if (dt == DataType::boolean) {
                    // Boolean tensors store one byte per element, 0 or 1, whatever the source
                    // encoding.
                    for (double d : numbers) value.bytes.push_back(d != 0);
                } else
                    storeNumbers(value, numbers);
                break;
            }
            case 2:
            case 3:
            case 5: {
                std::vector<std::int64_t> numbers;
                for (auto v : varints)
                    numbers.push_back(member == 2 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v));
                count = numbers.size();
                if (dt == DataType::string) fail("numbers given for a string tensor");
                if (dt == DataType::boolean) {
                    for (auto v : numbers) value.bytes.push_back(v != 0);
                } else if (dt == DataType::uint64 && member == 5) {
                    value.bytes.resize(numbers.size() * 8);
                    if (!numbers.empty()) std::memcpy(value.bytes.data(), numbers.data(), numbers.size() * 8);
                } else if (mil::isFloat(dt)) {
                    storeNumbers(value, std::vector<double>(numbers.begin(), numbers.end()));
                } else {
                    storeNumbers(value, numbers);
                }
                break;
            }
            case 4:
                if (dt != DataType::string)
                    fail("strings given for a " + std::string(mil::dataTypeName(dt)) + " tensor");
                count = value.strings.size();
                break;
            case 6: {
                std::vector<double> numbers;
                for (auto bits : fixed64s) {
                    double d;
                    std::memcpy(&d, &bits, 8);
                    numbers.push_back(d);
                }
                count = numbers.size();
                if (dt == DataType::boolean) {
                    for (double d : numbers) value.bytes.push_back(d != 0);
                } else
                    storeNumbers(value, numbers);
                break;
            }
            case 7: {
                // Raw little-endian elements (bit-packed for sub-byte types).
                if (dt == DataType::string) fail("bytes given for a string tensor");
                const unsigned bits = mil::bitWidth(dt);
                // The raw member must hold exactly the packed size. For example, 5 elements of a
                // 4-bit type need (5*4+7)/8 = 3 bytes, and 5 elements of a 16-bit type need 10
                // bytes.
                const std::uint64_t needed = (static_cast<std::uint64_t>(expected) * bits + 7) / 8;
                if (raw.size() != needed)
                    fail("an immediate " + std::string(mil::dataTypeName(dt)) + " tensor of " +
                         std::to_string(expected) + " elements holds " + std::to_string(raw.size()) + " bytes");
                value.bytes = std::move(raw);
                count = static_cast<std::size_t>(expected);
                break;
            }
        }
    }
    // A tensor with no recognized member fails, as does any count mismatch, such as shape [2,3]
    // holding five floats.
    if (!present) fail("an immediate tensor without values");
    if (static_cast<std::int64_t>(count) != expected)
        fail("an immediate tensor of " + std::to_string(expected) + " elements holds " + std::to_string(count));
}

// Field 2 carries the value's type, which must be known before its contents can be decoded.
// Immediate parts (field 3) are therefore buffered in pending and decoded after the loop, so the
// order of fields in the message does not matter. Field 5 is a weight reference that makes the
// value a blob. filled must be set by the blob or by at least one immediate part, otherwise the
// value fails.
mil::Value decodeValue(ProtoReader r) {
    mil::Value value;
    bool typed = false, filled = false;
    std::vector<std::span<const std::uint8_t>> pending;  // immediate part, decoded once the type is known
    std::optional<std::span<const std::uint8_t>> blob;
    while (r.next()) {
        switch (r.field()) {
            case 2:
                value.type = decodeValueType(r.message());
                typed = true;
                break;
            case 3:
                pending.push_back(r.bytes());
                break;
            case 5:
                blob = r.bytes();
                break;
            default:
                break;
        }
    }
    if (!typed) fail("a value without type");
    // A weight reference must be tensor-typed. Its path is normalized to begin with
    // "@model_path/": "weights/w.bin" becomes "@model_path/weights/w.bin", and an already prefixed
    // path is left as it is.
    if (blob) {
        if (!value.type.isTensor()) fail("a weight reference must be a tensor");
        value.kind = mil::Value::Kind::blob;
        ProtoReader b(*blob);
        while (b.next()) {
            if (b.field() == 1)
                value.blobPath = b.string();
            else if (b.field() == 2)
                value.blobOffset = b.varint();
        }
        if (!value.blobPath.starts_with("@model_path/")) value.blobPath = "@model_path/" + value.blobPath;
        filled = true;
    }
    for (auto bytes : pending) {
        ProtoReader immediate(bytes);
        while (immediate.next()) {
            switch (immediate.field()) {
                case 1:
                    if (!value.type.isTensor()) fail("a tensor value of another type");
                    value.kind = mil::Value::Kind::tensor;
                    decodeTensorValue(immediate.message(), value);
                    filled = true;
                    break;
                case 2:
                case 3: {
                    // Field 2 is a tuple and field 3 a list. Both hold element values in field 1,
                    // and each element is decoded recursively with its own type.
                    value.kind = immediate.field() == 2 ? mil::Value::Kind::tuple : mil::Value::Kind::list;
                    auto m = immediate.message();
                    while (m.next())
                        if (m.field() == 1) value.elements.push_back(decodeValue(m.message()));
                    filled = true;
                    break;
                }
                case 4: {
                    value.kind = mil::Value::Kind::dictionary;
                    auto m = immediate.message();
                    while (m.next()) {
                        if (m.field() != 1) continue;
                        auto pair = m.message();
                        // A pair missing its key or its item stores a default-constructed Value in
                        // that slot.
                        mil::Value key, item;
                        while (pair.next()) {
                            if (pair.field() == 1)
                                key = decodeValue(pair.message());
                            else if (pair.field() == 2)
                                item = decodeValue(pair.message());
                        }
                        value.entries.emplace_back(std::move(key), std::move(item));
                    }
                    filled = true;
                    break;
                }
                default:
                    break;
            }
        }
    }
    if (!filled) fail("a value without contents");
    return value;
}

// The map is a vector that keeps first-insertion order. An entry without a value fails. A repeated
// key replaces the earlier value in place, keeping its original position.
void decodeValueMapEntry(ProtoReader entry, std::vector<std::pair<std::string, mil::Value>>& map) {
    std::string key;
    std::optional<mil::Value> value;
    while (entry.next()) {
        if (entry.field() == 1)
            key = entry.string();
        else if (entry.field() == 2)
            value = decodeValue(entry.message());
    }
    if (!value) fail("a map entry '" + key + "' without value");
    // A repeated key: the last one wins.
    for (auto& existing : map)
        if (existing.first == key) {
            existing.second = std::move(*value);
            return;
        }
    map.emplace_back(std::move(key), std::move(*value));
}

// A named type must carry a type; its name may be empty.
mil::NamedValueType decodeNamedValueType(ProtoReader r) {
    mil::NamedValueType named;
    bool typed = false;
    while (r.next()) {
        if (r.field() == 1)
            named.name = r.string();
        else if (r.field() == 2) {
            named.type = decodeValueType(r.message());
            typed = true;
        }
    }
    if (!typed) fail("'" + named.name + "' has no type");
    return named;
}

// Lists operation and parameter pairs that are tuple arguments even with a single binding, so a
// one-input concat "values" still decodes as a tuple.
bool isTupleParameter(const std::string& op, const std::string& parameter) {
    if (parameter == "values") return op == "concat" || op == "stack" || op == "einsum";
    if (op == "while_loop") return parameter == "loop_vars";
    if (op == "make_list") return parameter == "elem_shape";
    if (op == "reshape_like")
        return parameter == "ref_tensors" || parameter == "begins" || parameter == "ends" || parameter == "end_masks";
    return false;
}

mil::Block decodeBlock(ProtoReader r, int depth);

// Each input entry (field 2) maps a parameter name to its bindings. A binding is a name reference
// (field 1), an inline value (field 2), or both, since both fields are read. Nested blocks (field
// 4) are decoded at depth+1, and decodeBlock checks the limit. After reading, an argument is
// marked tuple if it has several bindings or isTupleParameter lists it.
mil::Operation decodeOperation(ProtoReader r, int depth) {
    mil::Operation op;
    while (r.next()) {
        switch (r.field()) {
            case 1:
                op.type = r.string();
                break;
            case 2: {
                auto entry = r.message();
                std::string key;
                mil::Argument argument;
                while (entry.next()) {
                    if (entry.field() == 1)
                        key = entry.string();
                    else if (entry.field() == 2) {
                        auto arg = entry.message();
                        while (arg.next()) {
                            if (arg.field() != 1) continue;
                            mil::Binding binding;
                            auto b = arg.message();
                            while (b.next()) {
                                if (b.field() == 1)
                                    binding.name = b.string();
                                else if (b.field() == 2)
                                    binding.value = decodeValue(b.message());
                            }
                            // A binding with neither a name nor a value fails.
                            if (binding.name.empty() && !binding.value) fail("an empty argument binding");
                            argument.bindings.push_back(std::move(binding));
                        }
                    }
                }
                // An input without bindings fails, and the message names both the parameter and
                // the operation type.
                if (argument.bindings.empty()) fail("argument '" + key + "' of '" + op.type + "' has no bindings");
                op.inputs.emplace_back(std::move(key), std::move(argument));
                break;
            }
            case 3:
                op.outputs.push_back(decodeNamedValueType(r.message()));
                break;
            case 4:
                op.blocks.push_back(decodeBlock(r.message(), depth + 1));
                break;
            case 5:
                decodeValueMapEntry(r.message(), op.attributes);
                break;
            default:
                break;
        }
    }
    if (op.type.empty()) fail("an operation without type");
    for (auto& [name, argument] : op.inputs)
        if (argument.bindings.size() > 1 || isTupleParameter(op.type, name)) argument.tuple = true;
    return op;
}

mil::Block decodeBlock(ProtoReader r, int depth) {
    // A function's body starts at depth 0 and each nested operation block adds one, so a block at
    // depth 65 fails. This bounds the recursion through decodeOperation and decodeBlock.
    if (depth > 64) fail("blocks nested too deeply");
    mil::Block block;
    while (r.next()) {
        switch (r.field()) {
            case 1:
                block.inputs.push_back(decodeNamedValueType(r.message()));
                break;
            case 2:
                block.outputs.push_back(r.string());
                break;
            case 3:
                block.operations.push_back(decodeOperation(r.message(), depth));
                break;
            default:
                break;
        }
    }
    return block;
}

// A function lists specializations keyed by opset (field 3), each holding a block as raw bytes.
// Only the one whose key equals the function's opset (field 2) is decoded, and if keys repeat the
// later entry wins. The opset is then rewritten to its text name, so "CoreML7" becomes "ios17".
mil::Function decodeFunction(ProtoReader r, const std::string& name) {
    mil::Function function;
    function.name = name;
    std::vector<std::pair<std::string, std::span<const std::uint8_t>>> specializations;
    while (r.next()) {
        switch (r.field()) {
            case 1:
                function.inputs.push_back(decodeNamedValueType(r.message()));
                break;
            case 2:
                function.opset = r.string();
                break;
            case 3: {
                std::string key;
                std::span<const std::uint8_t> value;
                bool hasValue = false;
                decodeMapEntry(r.message(), key, value, hasValue);
                specializations.emplace_back(key, value);
                break;
            }
            case 4:
                decodeValueMapEntry(r.message(), function.attributes);
                break;
            default:
                break;
        }
    }
    // active points into specializations, which is not modified after the loop, so the pointer
    // stays valid.
    const std::pair<std::string, std::span<const std::uint8_t>>* active = nullptr;
    for (const auto& entry : specializations)
        if (entry.first == function.opset) active = &entry;
    if (!active) fail("function '" + name + "' has no block for its opset '" + function.opset + "'");
    function.block = decodeBlock(ProtoReader(active->second), 0);
    function.opset = opsetTextName(function.opset);
    return function;
}

// The program version must be 1. Each function entry needs a body, and attributes (field 4) go
// through decodeValueMapEntry. spec supplies the order in which functions are stored.
mil::Program decodeProgram(ProtoReader r, const ModelSpec& spec) {
    mil::Program program;
    std::vector<mil::Function> functions;
    while (r.next()) {
        switch (r.field()) {
            case 1:
                if (r.int64() != 1) fail("unsupported program version " + std::to_string(r.int64()));
                break;
            case 2: {
                auto entry = r.message();
                std::string key;
                std::optional<std::span<const std::uint8_t>> body;
                while (entry.next()) {
                    if (entry.field() == 1)
                        key = entry.string();
                    else if (entry.field() == 2)
                        body = entry.bytes();
                }
                if (!body) fail("function '" + key + "' has no body");
                functions.push_back(decodeFunction(ProtoReader(*body), key));
                break;
            }
            case 4:
                decodeValueMapEntry(r.message(), program.attributes);
                break;
            default:
                break;
        }
    }
    // A program must contain at least one function.
    if (functions.empty()) fail("the program has no functions");
    // Print order: the description's function order, else "main" first and the rest by name.
    std::vector<std::string> order;
    if (spec.multiFunction)
        for (const auto& f : spec.functions) order.push_back(f.name);
    // A function listed in the description ranks by its index there. Every other function ranks
    // after all listed ones, with "main" first and the rest by name. Without a multi-function
    // description, functions b, main, a become main, a, b. With description order x, y and program
    // functions y, z, x, the result is x, y, z.
    std::stable_sort(functions.begin(), functions.end(), [&](const mil::Function& a, const mil::Function& b) {
        auto rank = [&](const mil::Function& f) -> std::pair<std::size_t, std::string> {
            auto it = std::find(order.begin(), order.end(), f.name);
            if (it != order.end()) return {static_cast<std::size_t>(it - order.begin()), ""};
            return {order.size() + (f.name == "main" ? 0 : 1), f.name};
        };
        return rank(a) < rank(b);
    });
    program.functions = std::move(functions);
    // Sorted build information, as the compiler prints it.
    for (auto& [key, value] : program.attributes)
        if (key == "buildInfo" && value.kind == mil::Value::Kind::dictionary)
            std::stable_sort(value.entries.begin(), value.entries.end(), [](const auto& a, const auto& b) {
                return a.first.stringValue() < b.first.stringValue();
            });
    return program;
}

// ---------------------------------------------------------------- encoding

void encodeArrayType(ProtoWriter& w, const FeatureSpec& feature) {
    // Empty collections and a missing data type are omitted. Enumerated shapes take precedence:
    // when they exist, shapeRange is not written even if it is non-empty.
    if (!feature.shape.empty()) w.packedVarints(1, feature.shape);
    if (feature.dataType) w.int64(2, rawValue(*feature.dataType));
    if (!feature.enumeratedShapes.empty()) {
        ProtoWriter enumerated;
        for (const auto& shape : feature.enumeratedShapes) {
            ProtoWriter s;
            if (!shape.empty()) s.packedVarints(1, shape);
            enumerated.message(1, s);
        }
        w.message(21, enumerated);
    } else if (!feature.shapeRange.empty()) {
        ProtoWriter ranges;
        for (const auto& r : feature.shapeRange) {
            ProtoWriter range;
            // Zero bounds are left out and decode back to MLSizeRange's defaults.
            if (r.lowerBound) range.int64(1, r.lowerBound);
            if (r.upperBound) range.int64(2, r.upperBound);
            ranges.message(1, range);
        }
        w.message(31, ranges);
    }
}

// The name is always written, even when empty. A state feature wraps the array message in field 1
// of member 8; every other feature, including Kind::other, is written with the multi-array member
// 5. Optionality is written only when it is set.
ProtoWriter encodeFeature(const FeatureSpec& feature) {
    ProtoWriter w;
    w.string(1, feature.name);
    if (!feature.shortDescription.empty()) w.string(2, feature.shortDescription);
    ProtoWriter type;
    ProtoWriter array;
    encodeArrayType(array, feature);
    if (feature.kind == FeatureSpec::Kind::state) {
        ProtoWriter state;
        state.message(1, array);
        type.message(8, state);
    } else {
        type.message(5, array);
    }
    if (feature.isOptional) type.boolean(1000, true);
    w.message(3, type);
    return w;
}

ProtoWriter encodeValueType(const mil::ValueType& type);

// A known size goes in field 1, with the size itself omitted when it is zero, matching
// decodeDimension's default of 0. A negative size writes an empty field-2 message, which decodes
// back to kUnknownDimension because its flag is absent. So 3 encodes as {1:{1:3}} and -1 as
// {2:{}}.
ProtoWriter encodeDimension(std::int64_t d) {
    ProtoWriter dim;
    ProtoWriter inner;
    if (d >= 0) {
        if (d) inner.varint(1, static_cast<std::uint64_t>(d));
        dim.message(1, inner);
    } else {
        dim.message(2, inner);
    }
    return dim;
}

// Uses the same member numbers as decodeValueType. The data type is written as its integer enum
// value. Rank is written only for non-scalar tensors, since an absent rank decodes as 0. A list
// always writes its length.
ProtoWriter encodeValueType(const mil::ValueType& type) {
    ProtoWriter w;
    switch (type.kind) {
        case mil::ValueType::Kind::tensor: {
            ProtoWriter t;
            t.int64(1, static_cast<std::int64_t>(type.tensor.dataType));
            if (!type.tensor.shape.empty()) t.int64(2, static_cast<std::int64_t>(type.tensor.shape.size()));
            for (auto d : type.tensor.shape) t.message(3, encodeDimension(d));
            w.message(1, t);
            break;
        }
        case mil::ValueType::Kind::list: {
            ProtoWriter t;
            if (!type.elements.empty()) t.message(1, encodeValueType(type.elements[0]));
            t.message(2, encodeDimension(type.listLength));
            w.message(2, t);
            break;
        }
        case mil::ValueType::Kind::tuple: {
            ProtoWriter t;
            for (const auto& e : type.elements) t.message(1, encodeValueType(e));
            w.message(3, t);
            break;
        }
        case mil::ValueType::Kind::dictionary: {
            ProtoWriter t;
            if (type.elements.size() == 2) {
                t.message(1, encodeValueType(type.elements[0]));
                t.message(2, encodeValueType(type.elements[1]));
            }
            w.message(4, t);
            break;
        }
        case mil::ValueType::Kind::state: {
            ProtoWriter t;
            if (!type.elements.empty()) t.message(1, encodeValueType(type.elements[0]));
            w.message(5, t);
            break;
        }
    }
    return w;
}

// Copies element i with memcpy, so unaligned byte buffers are read without alignment requirements.
template <typename T>
T loadElement(const std::vector<std::uint8_t>& bytes, std::size_t i) {
    T v{};
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
}

// The type is written first in field 2. A blob writes its path and any nonzero offset and stops.
// Tensors choose a payload member by data type: booleans and integers as varints, strings as
// strings, fp32 as packed fixed32, fp64 as bytes under member 6. Every other type goes as raw
// bytes under member 7, already bit-packed for sub-byte types.
ProtoWriter encodeValue(const mil::Value& value) {
    ProtoWriter w;
    w.message(2, encodeValueType(value.type));
    if (value.kind == mil::Value::Kind::blob) {
        ProtoWriter blob;
        blob.string(1, value.blobPath);
        if (value.blobOffset) blob.varint(2, value.blobOffset);
        w.message(5, blob);
        return w;
    }
    ProtoWriter immediate;
    if (value.kind == mil::Value::Kind::tensor) {
        const DataType dt = value.type.tensor.dataType;
        // A negative element count from an unknown dimension is clamped to 0, so the per-element
        // loops write nothing.
        const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(value.type.tensor.elementCount(), 0));
        ProtoWriter tensor, member;
        std::uint32_t memberField = 7;
        switch (dt) {
            case DataType::boolean: {
                memberField = 3;
                std::vector<std::int64_t> v;
                // Boolean bytes are written as 0 or 1 varints, and decoding member 3 for a boolean
                // tensor turns any nonzero value back into 1.
                for (std::size_t i = 0; i < count; ++i) v.push_back(value.bytes[i] != 0);
                member.packedVarints(1, v);
                break;
            }
            case DataType::string:
                memberField = 4;
                for (const auto& s : value.strings) member.string(1, s);
                break;
            case DataType::fp32:
                memberField = 1;
                member.packedFixed32(1, value.bytes);
                break;
            case DataType::fp64:
                memberField = 6;
                member.bytes(1, value.bytes);
                break;
            case DataType::int16:
            case DataType::uint16:
            case DataType::int32: {
                memberField = 2;
                std::vector<std::int64_t> v;
                for (std::size_t i = 0; i < count; ++i) {
                    // int16, uint16 and int32 are widened to int64 and written under member 2.
                    // decodeTensorValue truncates these to int32 and then narrows to the declared
                    // type, so uint16 65535 round-trips as 65535.
                    if (dt == DataType::int16)
                        v.push_back(loadElement<std::int16_t>(value.bytes, i));
                    else if (dt == DataType::uint16)
                        v.push_back(loadElement<std::uint16_t>(value.bytes, i));
                    else
                        v.push_back(loadElement<std::int32_t>(value.bytes, i));
                }
                member.packedVarints(1, v);
                break;
            }
            case DataType::int64:
            case DataType::uint64: {
                memberField = 5;
                std::vector<std::int64_t> v;
                // uint64 is read through int64, keeping its bit pattern. On decode, member 5 with
                // a uint64 tensor copies those bits straight back.
                for (std::size_t i = 0; i < count; ++i) v.push_back(loadElement<std::int64_t>(value.bytes, i));
                member.packedVarints(1, v);
                break;
            }
            default:
                member.bytes(1, value.bytes);
                break;
        }
        tensor.message(memberField, member);
        immediate.message(1, tensor);
    } else if (value.kind == mil::Value::Kind::tuple || value.kind == mil::Value::Kind::list) {
        ProtoWriter sequence;
        for (const auto& e : value.elements) sequence.message(1, encodeValue(e));
        immediate.message(value.kind == mil::Value::Kind::tuple ? 2 : 3, sequence);
    } else {
        ProtoWriter dictionary;
        for (const auto& [k, v] : value.entries) {
            ProtoWriter pair;
            pair.message(1, encodeValue(k));
            pair.message(2, encodeValue(v));
            dictionary.message(1, pair);
        }
        immediate.message(4, dictionary);
    }
    w.message(3, immediate);
    return w;
}

// Writes each pair as its own entry under the same field, in vector order, which
// decodeValueMapEntry reads back in that order.
void encodeValueMap(ProtoWriter& w, std::uint32_t field, const std::vector<std::pair<std::string, mil::Value>>& map) {
    for (const auto& [key, value] : map) {
        ProtoWriter entry;
        entry.string(1, key);
        entry.message(2, encodeValue(value));
        w.message(field, entry);
    }
}

ProtoWriter encodeNamedValueType(const mil::NamedValueType& named) {
    ProtoWriter w;
    w.string(1, named.name);
    w.message(2, encodeValueType(named.type));
    return w;
}

ProtoWriter encodeBlock(const mil::Block& block);

// A binding is written as its name, or as its inline value when the name is empty. A binding with
// neither writes an empty name. The tuple flag is not stored; decodeOperation derives it again
// from the binding count and isTupleParameter.
ProtoWriter encodeOperation(const mil::Operation& op) {
    ProtoWriter w;
    w.string(1, op.type);
    for (const auto& [name, argument] : op.inputs) {
        ProtoWriter entry, arg;
        for (const auto& binding : argument.bindings) {
            ProtoWriter b;
            if (!binding.name.empty() || !binding.value)
                b.string(1, binding.name);
            else
                b.message(2, encodeValue(*binding.value));
            arg.message(1, b);
        }
        entry.string(1, name);
        entry.message(2, arg);
        w.message(2, entry);
    }
    for (const auto& output : op.outputs) w.message(3, encodeNamedValueType(output));
    for (const auto& block : op.blocks) w.message(4, encodeBlock(block));
    encodeValueMap(w, 5, op.attributes);
    return w;
}

ProtoWriter encodeBlock(const mil::Block& block) {
    ProtoWriter w;
    for (const auto& input : block.inputs) w.message(1, encodeNamedValueType(input));
    for (const auto& output : block.outputs) w.string(2, output);
    for (const auto& op : block.operations) w.message(3, encodeOperation(op));
    return w;
}

}  // namespace

// Maps the table's first spelling to the second, and passes unknown names through unchanged.
// opsetProtoName is the inverse, so a decode followed by an encode restores names such as
// "CoreML6".
std::string opsetTextName(const std::string& opset) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}};
    for (const auto& [proto, text] : kNames)
        if (opset == proto) return text;
    return opset;
}

std::string opsetProtoName(const std::string& opset) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}};
    for (const auto& [proto, text] : kNames)
        if (opset == text) return proto;
    return opset;
}

// Reads the top-level fields: specification version, description bytes, updatable flag and program
// bytes. The description is decoded after the loop, whatever its position relative to the program.
// A model without a description gets a single "main" function with no features.
DecodedModel decodeModel(std::span<const std::uint8_t> bytes) {
    DecodedModel result;
    ProtoReader r(bytes);
    std::optional<std::span<const std::uint8_t>> programBytes;
    std::optional<std::span<const std::uint8_t>> descriptionBytes;
    while (r.next()) {
        const std::uint32_t f = r.field();
        switch (f) {
            case 1:
                result.spec.specificationVersion = r.int64();
                break;
            case 2:
                descriptionBytes = r.bytes();
                break;
            case 10:
                result.spec.isUpdatable = r.boolean();
                break;
            case 502:
                programBytes = r.bytes();
                break;
            default:
                // Every field from 200 upward other than 502 fails, with specific messages for the
                // listed numbers. Case 502 is matched before reaching here, and unknown fields
                // below 200 are skipped.
                if (f == 500 || f == 403 || f == 303)
                    fail("the model is a neural network (field " + std::to_string(f) +
                         "); only ML Program models are supported");
                if (f >= 200 && f <= 202) fail("the model is a pipeline; only ML Program models are supported");
                if (f >= 200) fail("the model is of an unsupported kind (field " + std::to_string(f) + ")");
                break;
        }
    }
    if (!programBytes) fail("the model holds no ML Program");
    // Both checks run after the scan, so a version-5 model fails even if it carries a program.
    if (result.spec.specificationVersion < 6)
        fail("model format version " + std::to_string(result.spec.specificationVersion) + " predates ML Programs (6)");
    if (descriptionBytes) {
        // The raw description bytes are kept alongside the decoded spec.
        result.descriptionBytes.assign(descriptionBytes->begin(), descriptionBytes->end());
        decodeDescription(ProtoReader(*descriptionBytes), result.spec);
    } else {
        result.spec.functions.push_back(FunctionSpec{"main", {}, {}, {}});
    }
    result.program = decodeProgram(ProtoReader(*programBytes), result.spec);
    // Specification versions up to 8 give "1.0" and later ones "1.3"; earlier versions were
    // already rejected.
    result.program.version = result.spec.specificationVersion <= 8 ? "1.0" : "1.3";
    return result;
}

// A single-function spec writes its features at the top level. A multi-function spec, or one with
// an empty function list, writes each function under field 20, followed by the default name.
// Metadata is written only if some string is non-empty or userDefined exists, even as an empty
// map, which matches decodeDescription creating userDefined for every metadata message.
std::vector<std::uint8_t> encodeDescription(const ModelSpec& spec) {
    ProtoWriter description;
    if (!spec.multiFunction && !spec.functions.empty()) {
        const auto& f = spec.functions.front();
        for (const auto& input : f.inputs) description.message(1, encodeFeature(input));
        for (const auto& output : f.outputs) description.message(10, encodeFeature(output));
        for (const auto& state : f.states) description.message(13, encodeFeature(state));
    } else {
        for (const auto& f : spec.functions) {
            ProtoWriter function;
            function.string(1, f.name);
            for (const auto& input : f.inputs) function.message(2, encodeFeature(input));
            for (const auto& output : f.outputs) function.message(3, encodeFeature(output));
            for (const auto& state : f.states) function.message(6, encodeFeature(state));
            description.message(20, function);
        }
        description.string(21, spec.defaultFunctionName);
    }
    ProtoWriter metadata;
    bool hasMetadata = false;
    auto putString = [&](std::uint32_t field, const std::optional<std::string>& text) {
        if (text && !text->empty()) {
            metadata.string(field, *text);
            hasMetadata = true;
        }
    };
    putString(1, spec.shortDescription);
    putString(2, spec.versionString);
    putString(3, spec.author);
    putString(4, spec.license);
    if (spec.userDefined) {
        for (const auto& [key, value] : *spec.userDefined) {
            ProtoWriter entry;
            entry.string(1, key);
            entry.string(2, value);
            metadata.message(100, entry);
        }
        hasMetadata = true;
    }
    if (hasMetadata) description.message(100, metadata);
    return description.data();
}

// The description is always written, the updatable flag only when true, and the program under 502
// with version 1. Each function gets a single specialization keyed by its opset's proto name, the
// same string written as its opset, so decodeFunction finds exactly that block. Program and
// function attributes go through encodeValueMap.
std::vector<std::uint8_t> encodeModel(const ModelSpec& spec, const mil::Program& program) {
    ProtoWriter model;
    model.int64(1, spec.specificationVersion);
    model.bytes(2, encodeDescription(spec));
    if (spec.isUpdatable) model.boolean(10, true);
    ProtoWriter p;
    p.int64(1, 1);
    for (const auto& function : program.functions) {
        ProtoWriter f;
        for (const auto& input : function.inputs) f.message(1, encodeNamedValueType(input));
        const std::string opset = opsetProtoName(function.opset);
        f.string(2, opset);
        ProtoWriter specialization;
        specialization.string(1, opset);
        specialization.message(2, encodeBlock(function.block));
        f.message(3, specialization);
        encodeValueMap(f, 4, function.attributes);
        ProtoWriter entry;
        entry.string(1, function.name);
        entry.message(2, f);
        p.message(2, entry);
    }
    encodeValueMap(p, 4, program.attributes);
    model.message(502, p);
    return model.data();
}

}  // namespace coreml::bundle
