/*
 * Names argument types for messages and checks whether a Value can stand for a given type. Nil
 * matches only the two optional types, and an empty file handle or surface matches nothing. The
 * optional accessors turn nil into std::nullopt and otherwise defer to the plain accessors.
 */
#include "Platform/XPC/Value.hpp"

namespace xpc {

std::string_view argumentTypeName(ArgumentType type) noexcept {
    switch (type) {
        case ArgumentType::boolean:
            return "boolean";
        case ArgumentType::int64:
            return "int64";
        case ArgumentType::float64:
            return "float64";
        case ArgumentType::string:
            return "string";
        case ArgumentType::optionalString:
            return "optional string";
        case ArgumentType::bytes:
            return "bytes";
        case ArgumentType::optionalBytes:
            return "optional bytes";
        case ArgumentType::fileHandle:
            return "file handle";
        case ArgumentType::surface:
            return "surface";
    }
    // Reached only for a value outside the enumerators, since every named case returns.
    return "unknown";
}

bool Value::matches(ArgumentType type) const noexcept {
    switch (type) {
        case ArgumentType::boolean:
            return std::holds_alternative<bool>(storage_);
        case ArgumentType::int64:
            return std::holds_alternative<std::int64_t>(storage_);
        case ArgumentType::float64:
            return std::holds_alternative<double>(storage_);
        case ArgumentType::string:
            return std::holds_alternative<std::string>(storage_);
        case ArgumentType::optionalString:
            return isNil() || std::holds_alternative<std::string>(storage_);
        case ArgumentType::bytes:
            return std::holds_alternative<Bytes>(storage_);
        case ArgumentType::optionalBytes:
            return isNil() || std::holds_alternative<Bytes>(storage_);
        // A FileHandle or Surface that holds nothing, such as a default-constructed one, is
        // refused even though the variant holds that type.
        case ArgumentType::fileHandle: {
            auto* handle = std::get_if<FileHandle>(&storage_);
            return handle != nullptr && static_cast<bool>(*handle);
        }
        case ArgumentType::surface: {
            auto* surface = std::get_if<Surface>(&storage_);
            return surface != nullptr && static_cast<bool>(*surface);
        }
    }
    return false;
}

std::optional<std::string> Value::optionalString() const {
    if (isNil()) return std::nullopt;
    // Any non-nil value of another type makes string() throw std::bad_variant_access;
    // optionalBytes below behaves the same way with bytes().
    return string();
}

std::optional<Bytes> Value::optionalBytes() const {
    if (isNil()) return std::nullopt;
    return bytes();
}

}  // namespace xpc
