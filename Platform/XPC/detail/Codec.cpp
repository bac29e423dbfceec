/*
 * Converts between the layer's Value lists and sd-bus message bodies, taking each argument's D-Bus
 * type from an ArgumentType list. Senders call checkValues first, which throws on any count, type,
 * size or text problem, and then appendValues, which assumes those checks passed and reports only
 * sd-bus errors as negative numbers. Receivers call readValues, which compares the whole body
 * signature with signatureOf(types) before reading anything. It then reads value by value and
 * stops at the first problem with a ReadFailure that names a D-Bus error. Optional values travel
 * as arrays of zero or one element, and a surface travels as a struct of descriptor, three 64-bit
 * integers, an unsigned 32-bit integer and a string.
 */
#include "Platform/XPC/detail/Codec.hpp"

#include <systemd/sd-bus.h>
#include <stdexcept>

#include "Platform/Foundation/Unicode.hpp"
#include "Platform/XPC/detail/Protocol.hpp"

namespace xpc::detail {

namespace {

// Struct contents of a surface: descriptor, width, height, bytes per row, pixel format and color
// space, in the order appendValue writes them and readValue reads them. The literal passed to
// sd_bus_message_append for a surface has to stay identical to this.
constexpr const char* surfaceSignature = "hxxxus";

// One D-Bus signature fragment per type, which signatureOf concatenates: {string, optionalBytes,
// surface} becomes "saay(hxxxus)". An enum value not listed here adds nothing.
const char* typeSignature(ArgumentType type) {
    switch (type) {
        case ArgumentType::boolean:
            return "b";
        case ArgumentType::int64:
            return "x";
        case ArgumentType::float64:
            return "d";
        case ArgumentType::string:
            return "s";
        case ArgumentType::optionalString:
            return "as";
        case ArgumentType::bytes:
            return "ay";
        case ArgumentType::optionalBytes:
            return "aay";
        case ArgumentType::fileHandle:
            return "h";
        case ArgumentType::surface:
            return "(hxxxus)";
    }
    return "";
}

// D-Bus strings are UTF-8 without NUL characters; anything else would be refused on the wire.
bool isSendableString(const std::string& text) {
    return text.find('\0') == std::string::npos && platform::Unicode::isValidUTF8(text);
}

int appendString(sd_bus_message* message, const std::string& text) {
    return sd_bus_message_append_basic(message, 's', text.c_str());
}

int appendBytes(sd_bus_message* message, const Bytes& bytes) {
    return sd_bus_message_append_array(message, 'y', bytes.data(), bytes.size());
}

// Appends one value whose kind checkValues has already matched against `type`, and returns the
// sd-bus result: 0 or more on success, a negative errno on failure.
int appendValue(sd_bus_message* message, const Value& value, ArgumentType type) {
    switch (type) {
        case ArgumentType::boolean: {
            // sd-bus takes a D-Bus boolean from an int, so the bool is widened first.
            int flag = value.boolean() ? 1 : 0;
            return sd_bus_message_append_basic(message, 'b', &flag);
        }
        case ArgumentType::int64: {
            std::int64_t number = value.int64();
            return sd_bus_message_append_basic(message, 'x', &number);
        }
        case ArgumentType::float64: {
            double number = value.float64();
            return sd_bus_message_append_basic(message, 'd', &number);
        }
        case ArgumentType::string:
            return appendString(message, value.string());
        case ArgumentType::bytes:
            return appendBytes(message, value.bytes());
        case ArgumentType::optionalString:
        // A nil optional is written as an empty array and a present one as a one-element array;
        // readValue refuses arrays with more elements. The container is closed even when it is
        // empty.
        case ArgumentType::optionalBytes: {
            const bool isString = type == ArgumentType::optionalString;
            int r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, isString ? "s" : "ay");
            if (r < 0) return r;
            if (!value.isNil()) {
                r = isString ? appendString(message, value.string()) : appendBytes(message, value.bytes());
                if (r < 0) return r;
            }
            return sd_bus_message_close_container(message);
        }
        case ArgumentType::fileHandle: {
            int fd = value.fileHandle().fileDescriptor();
            return sd_bus_message_append_basic(message, 'h', &fd);
        }
        case ArgumentType::surface: {
            const Surface& surface = value.surface();
            // The struct is opened with the same signature that readValue enters, and the six
            // fields are appended inside it in that order.
            int r = sd_bus_message_open_container(message, SD_BUS_TYPE_STRUCT, surfaceSignature);
            if (r < 0) return r;
            int fd = surface.fileHandle().fileDescriptor();
            std::int64_t width = surface.width(), height = surface.height(), bytesPerRow = surface.bytesPerRow();
            std::uint32_t format = surface.pixelFormat();
            r = sd_bus_message_append(message, "hxxxus", fd, width, height, bytesPerRow, format,
                                      surface.colorSpace().c_str());
            if (r < 0) return r;
            return sd_bus_message_close_container(message);
        }
    }
    return -EINVAL;
}

// Malformed input is answered with the standard InvalidArgs error; size overruns use
// LimitsExceeded instead.
ReadFailure invalid(std::string message) {
    return {protocol::invalidArgsError, std::move(message)};
}

// The pointer that sd-bus hands back belongs to the message, so the text is copied into `out`. The
// limit counts bytes and is checked after the read, so an over-long string is refused rather than
// truncated.
std::optional<ReadFailure> readString(sd_bus_message* message, const InterfaceLimits& limits, std::string& out) {
    const char* text = nullptr;
    if (sd_bus_message_read_basic(message, 's', &text) < 0 || text == nullptr) return invalid("unreadable string");
    const std::string_view view(text);
    if (view.size() > limits.maximumStringLength)
        return ReadFailure{protocol::limitsExceededError, "string of " + std::to_string(view.size()) +
                                                              " bytes exceeds the limit of " +
                                                              std::to_string(limits.maximumStringLength)};
    out.assign(view);
    return std::nullopt;
}

// Follows the same pattern as readString for a byte array: the data points into the message and is
// copied into `out` only after its size has passed maximumDataLength.
std::optional<ReadFailure> readBytes(sd_bus_message* message, const InterfaceLimits& limits, Bytes& out) {
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(message, 'y', &data, &size) < 0) return invalid("unreadable data");
    if (size > limits.maximumDataLength)
        return ReadFailure{protocol::limitsExceededError, "data of " + std::to_string(size) +
                                                              " bytes exceeds the limit of " +
                                                              std::to_string(limits.maximumDataLength)};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.assign(bytes, bytes + size);
    return std::nullopt;
}

// The descriptor read from the message stays owned by the message, and FileHandle::duplicate makes
// the copy that the Value keeps. A negative number counts as unreadable. Any exception from the
// duplication becomes a LimitsExceeded failure that carries the exception's text.
std::optional<ReadFailure> readDescriptor(sd_bus_message* message, FileHandle& out) {
    int fd = -1;
    if (sd_bus_message_read_basic(message, 'h', &fd) < 0 || fd < 0) return invalid("unreadable descriptor");
    try {
        out = FileHandle::duplicate(fd);
    } catch (const std::exception& error) {
        return ReadFailure{protocol::limitsExceededError, std::string("descriptor not taken: ") + error.what()};
    }
    return std::nullopt;
}

// Reads one value of `type` at the current position. On failure `out` may already hold a partial
// value; readValues returns before storing it.
std::optional<ReadFailure> readValue(sd_bus_message* message, ArgumentType type, const InterfaceLimits& limits,
                                     Value& out) {
    switch (type) {
        case ArgumentType::boolean: {
            int flag = 0;
            if (sd_bus_message_read_basic(message, 'b', &flag) < 0) return invalid("unreadable boolean");
            out = Value(flag != 0);
            return std::nullopt;
        }
        case ArgumentType::int64: {
            std::int64_t number = 0;
            if (sd_bus_message_read_basic(message, 'x', &number) < 0) return invalid("unreadable integer");
            out = Value(number);
            return std::nullopt;
        }
        case ArgumentType::float64: {
            double number = 0;
            if (sd_bus_message_read_basic(message, 'd', &number) < 0) return invalid("unreadable number");
            out = Value(number);
            return std::nullopt;
        }
        case ArgumentType::string: {
            std::string text;
            if (auto failure = readString(message, limits, text)) return failure;
            out = Value(std::move(text));
            return std::nullopt;
        }
        case ArgumentType::bytes: {
            Bytes bytes;
            if (auto failure = readBytes(message, limits, bytes)) return failure;
            out = Value(std::move(bytes));
            return std::nullopt;
        }
        case ArgumentType::optionalString:
        case ArgumentType::optionalBytes: {
            const bool isString = type == ArgumentType::optionalString;
            // A result of zero from entering the array is refused in the same way as a negative
            // one.
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, isString ? "s" : "ay") <= 0)
                return invalid("unreadable optional value");
            out = Value();
            // Reads until the array is exhausted. No element leaves `out` nil and one element sets
            // it. For ["a", "b"], the second pass fails before its element is read.
            for (int count = 0; sd_bus_message_at_end(message, false) == 0; ++count) {
                if (count == 1) return invalid("an optional value holds more than one element");
                std::optional<ReadFailure> failure;
                if (isString) {
                    std::string text;
                    failure = readString(message, limits, text);
                    out = Value(std::move(text));
                } else {
                    Bytes bytes;
                    failure = readBytes(message, limits, bytes);
                    out = Value(std::move(bytes));
                }
                if (failure) return failure;
            }
            if (sd_bus_message_exit_container(message) < 0) return invalid("unreadable optional value");
            return std::nullopt;
        }
        case ArgumentType::fileHandle: {
            FileHandle handle;
            if (auto failure = readDescriptor(message, handle)) return failure;
            out = Value(std::move(handle));
            return std::nullopt;
        }
        // The struct's first field goes through readDescriptor, so the surface gets its own
        // duplicate; the other five fields are read in one call.
        case ArgumentType::surface: {
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_STRUCT, surfaceSignature) <= 0)
                return invalid("unreadable surface");
            FileHandle memory;
            if (auto failure = readDescriptor(message, memory)) return failure;
            std::int64_t width = 0, height = 0, bytesPerRow = 0;
            std::uint32_t format = 0;
            const char* colorSpace = nullptr;
            if (sd_bus_message_read(message, "xxxus", &width, &height, &bytesPerRow, &format, &colorSpace) < 0 ||
                colorSpace == nullptr || sd_bus_message_exit_container(message) < 0)
                return invalid("unreadable surface");
            std::string problem;
            // When Surface::adopt returns nothing, the explanation it wrote into `problem` becomes
            // the InvalidArgs message.
            auto surface = Surface::adopt(std::move(memory), width, height, bytesPerRow, format, colorSpace, problem);
            if (!surface) return invalid(problem);
            out = Value(std::move(*surface));
            return std::nullopt;
        }
    }
    return invalid("unknown argument type");
}

}  // namespace

std::string signatureOf(const std::vector<ArgumentType>& types) {
    std::string signature;
    for (auto type : types) signature += typeSignature(type);
    return signature;
}

// This is the sender-side check that runs before appendValues. Nil values skip the size checks.
// Every message starts with `what` and a 1-based position; for example, with `what` set to "call",
// an oversized second bytes value reads "call: value 2 is larger than the interface allows".
void checkValues(const Arguments& values, const std::vector<ArgumentType>& types, const InterfaceLimits& limits,
                 const char* what) {
    if (values.size() != types.size())
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(values.size()) + " value(s) given, " +
                                    std::to_string(types.size()) + " expected");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& value = values[i];
        const auto type = types[i];
        const auto position = std::string(what) + ": value " + std::to_string(i + 1);
        if (!value.matches(type))
            throw std::invalid_argument(position + " is not a " + std::string(argumentTypeName(type)));
        if (value.isNil()) continue;
        if (type == ArgumentType::string || type == ArgumentType::optionalString) {
            if (value.string().size() > limits.maximumStringLength)
                throw std::invalid_argument(position + " is longer than the interface allows");
            // Text is also checked for UTF-8 and NUL bytes here. The problem then shows up as an
            // exception naming the position, rather than as an errno from appendValues.
            if (!isSendableString(value.string()))
                throw std::invalid_argument(position + " is not UTF-8 text without NUL characters");
        }
        if ((type == ArgumentType::bytes || type == ArgumentType::optionalBytes) &&
            value.bytes().size() > limits.maximumDataLength)
            throw std::invalid_argument(position + " is larger than the interface allows");
    }
}

// Indexes `types` by the positions in `values`, so it relies on checkValues having confirmed equal
// counts. It stops at the first negative result, and the values before it are already in the
// message.
int appendValues(sd_bus_message* message, const Arguments& values, const std::vector<ArgumentType>& types) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        int r = appendValue(message, values[i], types[i]);
        if (r < 0) return r;
    }
    return 0;
}

// The full body signature is checked before any value is read. Types {int64, string} expect "xs",
// so a body of "xsb" or "sx" fails and no descriptor is duplicated. If a failure comes part-way
// through, `values` keeps the values read before it.
std::optional<ReadFailure> readValues(sd_bus_message* message, const std::vector<ArgumentType>& types,
                                      const InterfaceLimits& limits, Arguments& values) {
    const std::string expected = signatureOf(types);
    const char* actual = sd_bus_message_get_signature(message, true);
    if (actual == nullptr || expected != actual)
        return invalid("arguments of type \"" + std::string(actual ? actual : "") + "\" given, \"" + expected +
                       "\" expected");
    values.clear();
    values.reserve(types.size());
    for (auto type : types) {
        Value value;
        if (auto failure = readValue(message, type, limits, value)) return failure;
        values.push_back(std::move(value));
    }
    return std::nullopt;
}

}  // namespace xpc::detail
