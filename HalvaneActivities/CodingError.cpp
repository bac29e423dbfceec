/*
 * Implements the two coding errors. Each keeps its case and key and passes a debug description to
 * the platform::Error base, and describing() renders case and key as one short text such as
 * "keyNotFound(status)".
 */
#include "HalvaneActivities/CodingError.hpp"

namespace halvane::activities {

namespace {
std::string caseName(DecodingError::Case c) {
    switch (c) {
        case DecodingError::Case::typeMismatch: return "typeMismatch";
        case DecodingError::Case::valueNotFound: return "valueNotFound";
        case DecodingError::Case::keyNotFound: return "keyNotFound";
        case DecodingError::Case::dataCorrupted: return "dataCorrupted";
    }
    // Reached only for a value outside the four enumerators. It falls back to the data-error name.
    return "dataCorrupted";
}
}  // namespace

// The description is copied into the base first and then moved into the member, so both hold the
// full text.
DecodingError::DecodingError(Case errorCase, std::string key, std::string debugDescription)
    : platform::Error(debugDescription), case_(errorCase), key_(std::move(key)), debugDescription_(std::move(debugDescription)) {}

std::string DecodingError::describing() const { return caseName(case_) + "(" + key_ + ")"; }

EncodingError::EncodingError(Case errorCase, std::string key, std::string debugDescription)
    : platform::Error(std::move(debugDescription)), case_(errorCase), key_(std::move(key)) {}

// There is only one case, so the name is fixed: key "remaining" gives "invalidValue(remaining)".
std::string EncodingError::describing() const { return "invalidValue(" + key_ + ")"; }

}  // namespace halvane::activities
