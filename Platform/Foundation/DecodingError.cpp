/*
 * Builds the decoding error and its printed form, the case name followed by the key in
 * parentheses; the debug description becomes the error's description.
 */
#include "Platform/Foundation/DecodingError.hpp"

namespace platform {

namespace {
const char* caseName(DecodingError::Case c) {
    switch (c) {
        case DecodingError::Case::typeMismatch:
            return "typeMismatch";
        case DecodingError::Case::valueNotFound:
            return "valueNotFound";
        case DecodingError::Case::keyNotFound:
            return "keyNotFound";
        case DecodingError::Case::dataCorrupted:
            return "dataCorrupted";
    }
    // Reached only for a value outside the four named cases, which then prints as dataCorrupted.
    return "dataCorrupted";
}
}  // namespace

DecodingError::DecodingError(Case errorCase, std::string key, std::string debugDescription)
    : Error(std::move(debugDescription)), case_(errorCase), key_(std::move(key)) {}

std::string DecodingError::describing() const {
    return std::string(caseName(case_)) + "(" + key_ + ")";
}

}  // namespace platform
