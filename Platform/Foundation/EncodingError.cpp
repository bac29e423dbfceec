/*
 * Builds the encoding error, whose printed form is always invalidValue followed by the key in
 * parentheses.
 */
#include "Platform/Foundation/EncodingError.hpp"

namespace platform {

EncodingError::EncodingError(Case errorCase, std::string key, std::string debugDescription)
    : Error(std::move(debugDescription)), case_(errorCase), key_(std::move(key)) {}

std::string EncodingError::describing() const {
    return "invalidValue(" + key_ + ")";
}

}  // namespace platform
