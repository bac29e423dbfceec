#pragma once
// HTTP header fields: names compared without regard to ASCII case, order of arrival kept.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HTTPHeaders {
public:
    // The value of a field, or none. Repeated fields of a response are joined with ", ", the way
    // a client library presents them.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }
    // Replaces every field of that name; none removes them.
    void set(std::string_view name, std::optional<std::string> value);
    // Adds one more field of that name (as received).
    void add(std::string name, std::string value);
    // Extends the value of the field added last (a folded header line).
    void appendToLastValue(std::string_view text) {
        if (!fields_.empty()) fields_.back().second += text;
    }

    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }
    bool empty() const noexcept { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept;

}  // namespace platform
