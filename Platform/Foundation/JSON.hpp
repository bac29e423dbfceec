#pragma once
// JSON reading with clear errors, and JSON text exactly as the platform's JSON encoder writes it.
//
// Reading: nlohmann::json (keys sorted) or nlohmann::ordered_json (keys in file order, for
// documents whose key order matters). Syntax errors are PlatformError (Cocoa domain, 3840) naming
// the file and what is wrong; nesting deeper than 512 levels is refused the same way.
//
// Writing (encode, Writer): the encoder's default output: compact, no spaces, keys in the order
// given, "/" escaped as "\/", control characters as \b \f \n \r \t or \u00xx, other text as UTF-8,
// integers in decimal, Double and Float as NumberText::jsonNumber ("1", "0.1", "1e-05"). NaN and
// infinities cannot be encoded (PlatformError, Cocoa domain, 4866). A nlohmann document holds its
// floating values as double; write through Writer to give a value Float's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::JSON {

inline constexpr int maximumDepth = 512;

nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parseOrdered(std::string_view text);
// A document read with FileIO::readRegularFile (only a regular file, none larger than `maximumSize`,
// with its errors); syntax errors carry the path.
nlohmann::json readRegularFile(const std::filesystem::path& path, std::size_t maximumSize);
nlohmann::ordered_json readOrderedRegularFile(const std::filesystem::path& path, std::size_t maximumSize);

// A parsed number read as the platform reads a JSON number as Int: an integer within the 64-bit
// range, or an integral floating value within it ("2.0" gives 2); nothing for a fraction, a number
// out of range, a Boolean or any other value.
std::optional<std::int64_t> integerValue(const nlohmann::json& value) noexcept;
std::optional<std::int64_t> integerValue(const nlohmann::ordered_json& value) noexcept;

struct EncodeOptions {
    bool withoutEscapingSlashes = false;
};

std::string encode(const nlohmann::json& value, EncodeOptions options = {});
std::string encode(const nlohmann::ordered_json& value, EncodeOptions options = {});

// Streaming writer of the encoder's text. Calls must form one valid document: a key() before each
// value inside an object, matched begin/end; misuse throws platform::Error.
class Writer {
public:
    explicit Writer(EncodeOptions options = {});

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool flag);
    Writer& value(std::int64_t number);
    Writer& value(std::uint64_t number);
    Writer& value(int number) { return value(static_cast<std::int64_t>(number)); }
    Writer& value(long long number) { return value(static_cast<std::int64_t>(number)); }
    Writer& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
    Writer& value(unsigned long long number) { return value(static_cast<std::uint64_t>(number)); }
    Writer& value(double number);
    Writer& value(float number);
    Writer& value(const nlohmann::json& document);
    Writer& value(const nlohmann::ordered_json& document);
    Writer& null();

    // The text written so far; complete once every object and array is closed.
    const std::string& text() const noexcept { return out_; }
    std::string take() &&;

private:
    void beforeValue();
    void writeString(std::string_view text);
    template <class Json>
    void writeDocument(const Json& document, int depth);
    template <class Json>
    Writer& writeRollingBack(const Json& document);

    EncodeOptions options_;
    std::string out_;
    // One entry per open container: true for an object. Counts of items written per level.
    std::vector<bool> isObject_;
    std::vector<std::size_t> count_;
    bool expectingValue_ = false;  // inside an object, after key()
    bool done_ = false;
};

}  // namespace platform::JSON
