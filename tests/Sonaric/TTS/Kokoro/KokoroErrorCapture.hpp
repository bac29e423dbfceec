#pragma once
// The KokoroAneError (or KokoroAneV3Error) a call throws, for tests that look at its case and texts.

#include <gtest/gtest.h>

#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"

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

// The same for the v3 pipeline's error.
template <typename Body>
sonaric::KokoroAneV3Error caughtV3Error(Body body) {
    try {
        body();
    } catch (const sonaric::KokoroAneV3Error& error) {
        return error;
    }
    ADD_FAILURE() << "no KokoroAneV3Error thrown";
    return sonaric::KokoroAneV3Error::invalidInput("none");
}

}  // namespace kokorotest
