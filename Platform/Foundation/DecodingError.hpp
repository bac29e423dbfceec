#pragma once
// Why a value could not be decoded, with the cases of the platform's decoding error, so that a
// client sees the same kinds of failure the platform's decoder reports.

#include <string>

#include "Platform/Foundation/Error.hpp"

namespace platform {

class DecodingError : public Error {
public:
    enum class Case { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    // `key` is the key being decoded; empty for the top-level value. The debug description is
    // also the error's description.
    DecodingError(Case errorCase, std::string key, std::string debugDescription);

    Case errorCase() const noexcept { return case_; }
    const std::string& key() const noexcept { return key_; }
    const std::string& debugDescription() const noexcept { return errorDescription(); }

    // "keyNotFound(status)", "dataCorrupted(kind)", "typeMismatch()" ...
    std::string describing() const override;

private:
    Case case_;
    std::string key_;
};

}  // namespace platform
