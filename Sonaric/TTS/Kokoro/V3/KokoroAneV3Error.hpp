#pragma once
// The error of the bucketed v3 pipeline and its native harmonic source. Like the platform errors
// of types that give no text of their own, the description is the generic "The operation
// couldn’t be completed. (Sonaric.KokoroAneV3Error error N.)"; the message travels as payload and
// shows in describing().

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class KokoroAneV3Error : public ErrorEnumeration<KokoroAneV3Error> {
public:
    enum class Case {
        invalidInput,   // bad arguments or data, model outputs of the wrong size included
        missingOutput,  // a model produced no output under the expected feature name
        missingModel,   // a needed model or bucket is not loaded
    };

    static KokoroAneV3Error invalidInput(std::string message);
    static KokoroAneV3Error missingOutput(std::string name);
    static KokoroAneV3Error missingModel(std::string name);

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    // "invalidInput(\"Invalid resize shape\")"
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    KokoroAneV3Error(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

}  // namespace sonaric
