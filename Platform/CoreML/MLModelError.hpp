#pragma once
// Errors of the model layer: the CoreML error domain and its codes.
//
// Model errors are `platform::PlatformError` values in the domain "com.apple.CoreML", the domain the
// platform's own model framework reports, so that callers which pass model errors through unchanged
// (or classify them by domain and code) see the same values on Linux. The description always names
// what failed: the file, the feature, or the operation and its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PlatformError.hpp"

namespace coreml {

inline constexpr std::string_view MLModelErrorDomain = "com.apple.CoreML";

// The platform's model error codes.
enum class MLModelErrorCode : std::int64_t {
    generic = 0,
    featureType = 1,
    io = 3,
    customLayer = 4,
    customModel = 5,
    update = 6,
    parameters = 7,
    modelDecryptionKeyFetch = 8,
    modelDecryption = 9,
    modelCollection = 10,
    predictionCancelled = 11,
};

// A model error with this code and description; `filePath` names the file involved, if any.
platform::PlatformError makeModelError(MLModelErrorCode code, std::string description,
                                       std::optional<std::string> filePath = std::nullopt);

// Throws `makeModelError(code, description, filePath)`.
[[noreturn]] void throwModelError(MLModelErrorCode code, std::string description,
                                  std::optional<std::string> filePath = std::nullopt);

}  // namespace coreml
