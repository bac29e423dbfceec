#pragma once
// Thrown when the current task was cancelled and gave up cooperatively.

#include "Platform/Foundation/Error.hpp"

namespace platform {

class CancellationError : public Error {
public:
    CancellationError();
    std::string describing() const override { return "CancellationError()"; }
};

}  // namespace platform
