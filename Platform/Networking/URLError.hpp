#pragma once
// URL-loading errors: PlatformError values in the URL domain with the platform's texts.

#include <cstdint>
#include <exception>
#include <string>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

// The human-readable text of a URL-loading error code.
std::string urlErrorDescription(std::int64_t code);

// A URL-domain error; `underlying` carries the transport library's own report when there is one.
PlatformError urlError(std::int64_t code, std::exception_ptr underlying = nullptr);

}  // namespace platform
