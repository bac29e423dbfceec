#pragma once
// The root of every error the system throws.
//
// An error carries its human-readable description (what `errorDescription()` and `what()` return)
// and a "describing" text: the way the error reads when printed as a value, which for our error
// enumerations is the case name with its payload, and for platform errors the domain and code.

#include <exception>
#include <string>

namespace platform {

class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ~Error() override = default;

    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& errorDescription() const noexcept { return description_; }

    // The error printed as a value. Enumerations override this with "caseName(payload)".
    virtual std::string describing() const { return description_; }

private:
    std::string description_;
};

// The value text of any caught error: `describing()` for our errors, `what()` for the rest.
std::string describing(const std::exception& error);
std::string describing(const std::exception_ptr& error);

// The human-readable text of any caught error (our description, or `what()`).
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace platform
