#pragma once
// The live input a streaming session belongs to.

namespace sonaric {

enum class AudioSource { microphone, system };

}  // namespace sonaric
