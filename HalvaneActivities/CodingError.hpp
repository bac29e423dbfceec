#pragma once
// Why a timer state or activity attributes could not be decoded or encoded.
//
// They mirror the platform's coding errors (cases and coding path), so that a client sees the same
// kinds of failure the platform's decoder reports. Kept here until the shared layers have them.

#include <string>

#include "Platform/Foundation/Error.hpp"

namespace halvane::activities {

class DecodingError : public platform::Error {
public:
    enum class Case { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    // `key` is the key being decoded; empty for the top-level value.
    DecodingError(Case errorCase, std::string key, std::string debugDescription);

    Case errorCase() const noexcept { return case_; }
    const std::string& key() const noexcept { return key_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    // "keyNotFound(status)", "dataCorrupted(kind)", ...
    std::string describing() const override;

private:
    Case case_;
    std::string key_;
    std::string debugDescription_;
};

class EncodingError : public platform::Error {
public:
    enum class Case { invalidValue };

    EncodingError(Case errorCase, std::string key, std::string debugDescription);

    Case errorCase() const noexcept { return case_; }
    const std::string& key() const noexcept { return key_; }

    std::string describing() const override;

private:
    Case case_;
    std::string key_;
};

}  // namespace halvane::activities
