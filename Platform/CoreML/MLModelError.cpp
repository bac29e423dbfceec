/*
 * Builds model errors as platform errors in the CoreML domain, carrying the code's numeric value
 * and the optional file path, and throws them.
 */
#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

platform::PlatformError makeModelError(MLModelErrorCode code, std::string description,
                                       std::optional<std::string> filePath) {
    return platform::PlatformError(std::string(MLModelErrorDomain), static_cast<std::int64_t>(code),
                                   std::move(description), nullptr, std::move(filePath));
}

void throwModelError(MLModelErrorCode code, std::string description, std::optional<std::string> filePath) {
    throw makeModelError(code, std::move(description), std::move(filePath));
}

}  // namespace coreml
