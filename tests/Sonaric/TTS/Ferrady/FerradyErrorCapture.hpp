#pragma once
// The FerradyError a call throws, for tests that look at its case and texts.

#include <gtest/gtest.h>

#include "Sonaric/TTS/Ferrady/FerradyError.hpp"

namespace ferradytest {

template <typename Body>
sonaric::FerradyError caughtFerradyError(Body body) {
    try {
        body();
    } catch (const sonaric::FerradyError& error) {
        return error;
    }
    ADD_FAILURE() << "no FerradyError thrown";
    return sonaric::FerradyError::notInitialized();
}

}  // namespace ferradytest
