/*
 * Reads JSON into nlohmann documents and writes it back in the platform encoder's text. Reading
 * runs checkDepth over the raw text before nlohmann parses it, and corrupt maps each parse failure
 * to one PlatformError. Writing goes through Writer, a state machine over out_ and a stack of open
 * containers. beforeValue places commas and enforces key/value order, the end calls pop the stack,
 * and done_ marks a finished top-level value. Whole documents are written recursively by
 * writeDocument inside writeRollingBack, which restores all Writer state if anything throws.
 */
#include "Platform/Foundation/JSON.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace platform::JSON {

namespace {

// Without a path, the generic format message is used. With one, the message names only the file
// name, and the full path travels as the error's file path. The parser's own text goes into the
// underlying Error.
[[noreturn]] void corrupt(const std::string& detail, const std::string& path) {
    std::string text = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    std::optional<std::string> filePath;
    if (!path.empty()) {
        text = "The file \u201C" + std::filesystem::path(path).filename().string() +
               "\u201D couldn\u2019t be read because it isn\u2019t valid JSON.";
        filePath = path;
    }
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::propertyListReadCorrupt, std::move(text),
                        std::make_exception_ptr(Error(detail)), std::move(filePath));
}

// Refuses documents nested deeper than maximumDepth before a recursive consumer meets them.
void checkDepth(std::string_view text, const std::string& path) {
    int depth = 0;
    bool inString = false;
    // Counts bytes with no syntax check. Inside a string, a backslash skips the next byte so that
    // an escaped quote does not end the string, and brackets are ignored. The 513th open bracket
    // without a close fails, e.g. 513 '[' in a row, before nlohmann sees the text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maximumDepth)
                corrupt("Too many nested arrays or dictionaries (more than " + std::to_string(maximumDepth) + ").",
                        path);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

template <class Json>
Json parseText(std::string_view text, const std::string& path) {
    // The depth check runs over the whole text first, so a too-deep document is refused with the
    // depth message even when it is also malformed.
    checkDepth(text, path);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // corrupt never returns, so control does not fall off the end of the function.
        corrupt(e.what(), path);
    }
}

[[noreturn]] void misuse(const char* what) {
    throw Error(std::string("JSON writer misuse: ") + what);
}

}  // namespace

nlohmann::json parse(std::string_view text) {
    return parseText<nlohmann::json>(text, {});
}
nlohmann::ordered_json parseOrdered(std::string_view text) {
    return parseText<nlohmann::ordered_json>(text, {});
}

nlohmann::json readRegularFile(const std::filesystem::path& path, std::size_t maximumSize) {
    return parseText<nlohmann::json>(FileIO::readRegularFile(path, maximumSize), path.string());
}
nlohmann::ordered_json readOrderedRegularFile(const std::filesystem::path& path, std::size_t maximumSize) {
    return parseText<nlohmann::ordered_json>(FileIO::readRegularFile(path, maximumSize), path.string());
}

namespace {
template <class Json>
std::optional<std::int64_t> integerOf(const Json& value) noexcept {
    // nlohmann's is_number_integer is also true for unsigned numbers, so the unsigned case is
    // tested first to catch values above INT64_MAX, e.g. 9223372036854775808 gives nothing.
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.template get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.template get<double>();
        // 2^63 itself is out of range; every double below it converts exactly once integral.
        if (!std::isfinite(number) || number != std::trunc(number) || number < -0x1p63 || number >= 0x1p63)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> integerValue(const nlohmann::json& value) noexcept {
    return integerOf(value);
}
std::optional<std::int64_t> integerValue(const nlohmann::ordered_json& value) noexcept {
    return integerOf(value);
}

std::string encode(const nlohmann::json& value, EncodeOptions options) {
    Writer writer(options);
    writer.value(value);
    return std::move(writer).take();
}
std::string encode(const nlohmann::ordered_json& value, EncodeOptions options) {
    Writer writer(options);
    writer.value(value);
    return std::move(writer).take();
}

Writer::Writer(EncodeOptions options) : options_(options) {}

// Runs before every value. At top level it only forbids a second value. In an object it consumes
// the pending key. In an array it writes a comma before every element but the first, using that
// level's count.
void Writer::beforeValue() {
    if (done_) misuse("a second top-level value");
    if (isObject_.empty()) return;
    if (isObject_.back()) {
        if (!expectingValue_) misuse("a value in an object without a key");
        expectingValue_ = false;
        return;
    }
    if (count_.back()++ > 0) out_.push_back(',');
}

Writer& Writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    isObject_.push_back(true);
    count_.push_back(0);
    return *this;
}

Writer& Writer::endObject() {
    // expectingValue_ is true when a key was written without its value, so closing at that point
    // is misuse.
    if (isObject_.empty() || !isObject_.back() || expectingValue_) misuse("an unmatched end of object");
    out_.push_back('}');
    isObject_.pop_back();
    count_.pop_back();
    // Closing the outermost container completes the document; beforeValue refuses any later value.
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    isObject_.push_back(false);
    count_.push_back(0);
    return *this;
}

Writer& Writer::endArray() {
    if (isObject_.empty() || isObject_.back()) misuse("an unmatched end of array");
    out_.push_back(']');
    isObject_.pop_back();
    count_.pop_back();
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    if (isObject_.empty() || !isObject_.back() || expectingValue_) misuse("a key outside an object");
    // Object entries are counted here rather than in beforeValue, so the comma goes before the
    // key.
    if (count_.back()++ > 0) out_.push_back(',');
    writeString(name);
    out_.push_back(':');
    expectingValue_ = true;
    return *this;
}

void Writer::writeString(std::string_view text) {
    // Text is UTF-8 by contract; ill-formed bytes become U+FFFD rather than invalid JSON.
    std::string repaired;
    if (!Unicode::isValidUTF8(text)) {
        repaired = Unicode::repairingUTF8(text);
        text = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                if (options_.withoutEscapingSlashes)
                    out_.push_back('/');
                else
                    out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out_ += "\\u00";
                    out_.push_back(hex[(c >> 4) & 0xF]);
                    out_.push_back(hex[c & 0xF]);
                } else {
                    out_.push_back(c);
                }
        }
    }
    out_.push_back('"');
}

Writer& Writer::value(std::string_view text) {
    beforeValue();
    writeString(text);
    // A bare value at top level is a complete document on its own.
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::value(bool flag) {
    beforeValue();
    out_ += flag ? "true" : "false";
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::value(std::int64_t number) {
    beforeValue();
    out_ += std::to_string(number);
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::value(std::uint64_t number) {
    beforeValue();
    out_ += std::to_string(number);
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::value(double number) {
    std::string text = NumberText::jsonNumber(number);  // throws before anything is written
    beforeValue();
    out_ += text;
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::value(float number) {
    // As with double, the text is made before beforeValue, so a NaN leaves commas and counts
    // untouched. The float overload gives the value Float's own text.
    std::string text = NumberText::jsonNumber(number);
    beforeValue();
    out_ += text;
    if (isObject_.empty()) done_ = true;
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    if (isObject_.empty()) done_ = true;
    return *this;
}

template <class Json>
void Writer::writeDocument(const Json& document, int depth) {
    // Depth is counted from the document passed in, not from containers already open in the
    // Writer. A value 513 levels below the top throws.
    if (depth > maximumDepth)
        throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::coderInvalidValue,
                            "The data couldn\u2019t be written because it is nested too deeply.");
    switch (document.type()) {
        case nlohmann::json::value_t::object:
            beginObject();
            // Iteration follows the document's own key order: sorted for nlohmann::json, insertion
            // order for ordered_json.
            for (auto it = document.begin(); it != document.end(); ++it) {
                key(it.key());
                writeDocument(it.value(), depth + 1);
            }
            endObject();
            break;
        case nlohmann::json::value_t::array:
            beginArray();
            for (const auto& element : document) writeDocument(element, depth + 1);
            endArray();
            break;
        case nlohmann::json::value_t::string:
            value(document.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::boolean:
            value(document.template get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            value(document.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            value(document.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            value(document.template get<double>());
            break;
        case nlohmann::json::value_t::null:
        // A discarded value is written the same as a real null.
        case nlohmann::json::value_t::discarded:
            null();
            break;
        case nlohmann::json::value_t::binary:
            throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::coderInvalidValue,
                                "The data couldn\u2019t be written because binary values have no JSON form.");
    }
}

template <class Json>
Writer& Writer::writeRollingBack(const Json& document) {
    // A value that cannot be encoded (NaN, too deep) leaves the writer as it was before the call.
    const std::size_t mark = out_.size();
    // Both stacks are copied because a failure deep inside can leave containers opened or closed
    // partway through.
    const auto savedObject = isObject_;
    const auto savedCount = count_;
    const bool savedExpecting = expectingValue_, savedDone = done_;
    try {
        writeDocument(document, 0);
    } catch (...) {
        out_.resize(mark);
        isObject_ = savedObject;
        count_ = savedCount;
        expectingValue_ = savedExpecting;
        done_ = savedDone;
        throw;
    }
    return *this;
}

Writer& Writer::value(const nlohmann::json& document) {
    return writeRollingBack(document);
}
Writer& Writer::value(const nlohmann::ordered_json& document) {
    return writeRollingBack(document);
}

std::string Writer::take() && {
    // Only a finished document can be taken. The rvalue qualifier moves out_, so the Writer is
    // used up.
    if (!done_ || !isObject_.empty()) misuse("an incomplete document");
    return std::move(out_);
}

}  // namespace platform::JSON
