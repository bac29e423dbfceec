#pragma once
// Carries a server's requested retry delay from the HTTP layer to the retry loop, around the
// error that describes the failure. The retry loop unwraps it; callers never see one.

#include <exception>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric::RetryPolicy {

class RetryAfterHint : public Error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter)
        : Error(platform::localizedDescription(underlying)),
          underlying_(std::move(underlying)),
          retryAfter_(retryAfter) {}

    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // Seconds, 0 or more.
    double retryAfter() const noexcept { return retryAfter_; }

    std::string describing() const override {
        return "RetryAfterHint(underlying: " + platform::describing(underlying_) +
               ", retryAfter: " + platform::NumberText::description(retryAfter_) + ")";
    }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
};

}  // namespace sonaric::RetryPolicy
