#pragma once
// The synthesis back ends of the framework. A name only: nothing in the framework switches on it.

namespace sonaric {

enum class TtsBackend {
    pocketTts,
    kokoroAne,
    styletts2,
    supertonic3,
    luxtts,
    neuTts,
    prosel,
    chatterbox,
    chatterboxTindel,
    ferrady,
};

}  // namespace sonaric
