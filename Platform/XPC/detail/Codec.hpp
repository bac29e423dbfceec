#pragma once
// Writing values into sd-bus messages and reading them back, checked against an argument list.

#include <optional>
#include <string>
#include <vector>

#include "Platform/XPC/Interface.hpp"
#include "Platform/XPC/Value.hpp"

typedef struct sd_bus_message sd_bus_message;

namespace xpc::detail {

std::string signatureOf(const std::vector<ArgumentType>& types);

// Throws std::invalid_argument when `values` do not fit `types` (a programming error of the sender).
void checkValues(const Arguments& values, const std::vector<ArgumentType>& types, const InterfaceLimits& limits,
                 const char* what);

// Appends `values` (already checked); returns a negative errno on failure.
int appendValues(sd_bus_message* message, const Arguments& values, const std::vector<ArgumentType>& types);

struct ReadFailure {
    const char* errorName;
    std::string message;
};

// Reads the whole body of `message` as `types`. The signature must match exactly; strings and data
// are bounded by `limits`; descriptors are duplicated (the message keeps its own copies).
std::optional<ReadFailure> readValues(sd_bus_message* message, const std::vector<ArgumentType>& types,
                                      const InterfaceLimits& limits, Arguments& values);

}  // namespace xpc::detail
