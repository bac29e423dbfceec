/*
 * Holds header fields as name/value pairs in arrival order and looks them up by name without
 * regard to ASCII case.
 */
#include "Platform/Networking/HTTPHeaders.hpp"

#include <algorithm>

namespace platform {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded; all other bytes must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    std::optional<std::string> result;
    // Every matching field counts. "Accept: a" followed by "accept: b" gives "a, b", and no match
    // gives no value.
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!equalsIgnoringASCIICase(fieldName, name)) continue;
        if (result) {
            *result += ", ";
            *result += fieldValue;
        } else {
            result = fieldValue;
        }
    }
    return result;
}

void HTTPHeaders::set(std::string_view name, std::optional<std::string> value) {
    // Removes all case-insensitive matches, then appends the new field at the end, so its position
    // may change.
    std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringASCIICase(field.first, name); });
    if (value) fields_.emplace_back(std::string(name), std::move(*value));
}

void HTTPHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

}  // namespace platform
