#pragma once
// Why a value could not be encoded: the platform's encoding error, whose one case is a value the
// format cannot hold (a NaN or infinite number in JSON, text that is not UTF-8).

#include <string>

#include "Platform/Foundation/Error.hpp"

namespace platform {

class EncodingError : public Error {
public:
    enum class Case { invalidValue };

    // `key` is the key being encoded; empty for the top-level value. The debug description is
    // also the error's description.
    EncodingError(Case errorCase, std::string key, std::string debugDescription);

    Case errorCase() const noexcept { return case_; }
    const std::string& key() const noexcept { return key_; }

    // "invalidValue(remaining)"
    std::string describing() const override;

private:
    Case case_;
    std::string key_;
};

}  // namespace platform
