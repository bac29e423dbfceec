#pragma once
// The values that cross a connection as method arguments and reply arguments.
//
// Each argument of an interface's method has one ArgumentType; a Value holds one of them. Optional
// strings and data may be nil (a default-constructed Value); every other type must be present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/XPC/FileHandle.hpp"
#include "Platform/XPC/Surface.hpp"

namespace xpc {

enum class ArgumentType : std::uint8_t {
    boolean,
    int64,
    float64,
    string,
    optionalString,
    bytes,
    optionalBytes,
    fileHandle,
    surface,
};

std::string_view argumentTypeName(ArgumentType type) noexcept;

using Bytes = std::vector<std::uint8_t>;

class Value {
public:
    // nil: the value of an absent optional string or data.
    Value() = default;
    Value(std::nullopt_t) {}
    Value(bool value) : storage_(value) {}
    Value(std::int64_t value) : storage_(value) {}
    Value(int value) : storage_(static_cast<std::int64_t>(value)) {}
    Value(double value) : storage_(value) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(const char* value) : storage_(std::string(value)) {}
    Value(Bytes value) : storage_(std::move(value)) {}
    Value(FileHandle value) : storage_(std::move(value)) {}
    Value(Surface value) : storage_(std::move(value)) {}
    Value(std::optional<std::string> value) {
        if (value) storage_ = std::move(*value);
    }
    Value(std::optional<Bytes> value) {
        if (value) storage_ = std::move(*value);
    }

    bool isNil() const noexcept { return std::holds_alternative<std::monostate>(storage_); }
    // Whether the value can stand for an argument of `type` (nil only for the optional types).
    bool matches(ArgumentType type) const noexcept;

    // The accessors throw std::bad_variant_access when the value holds another type. Arguments that
    // reach a handler have already been checked against the interface.
    bool boolean() const { return std::get<bool>(storage_); }
    std::int64_t int64() const { return std::get<std::int64_t>(storage_); }
    double float64() const { return std::get<double>(storage_); }
    const std::string& string() const { return std::get<std::string>(storage_); }
    const Bytes& bytes() const { return std::get<Bytes>(storage_); }
    const FileHandle& fileHandle() const { return std::get<FileHandle>(storage_); }
    const Surface& surface() const { return std::get<Surface>(storage_); }
    std::optional<std::string> optionalString() const;
    std::optional<Bytes> optionalBytes() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, FileHandle, Surface> storage_;
};

using Arguments = std::vector<Value>;

}  // namespace xpc
