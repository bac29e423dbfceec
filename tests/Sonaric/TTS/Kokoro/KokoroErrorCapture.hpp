#pragma once
// The KokoroAneError a call throws, for tests that look at its case and texts.

#include <gtest/gtest.h>

#include "Sonaric/TTS/Kokoro/KokoroAneError.hpp"

namespace kokorotest {

template <typename Body>
sonaric::KokoroAneError caughtKokoroError(Body body) {
    try {
        body();
    } catch (const sonaric::KokoroAneError& error) {
        return error;
    }
    ADD_FAILURE() << "no KokoroAneError thrown";
    return sonaric::KokoroAneError::inputProcessingFailed("none");
}

}  // namespace kokorotest
