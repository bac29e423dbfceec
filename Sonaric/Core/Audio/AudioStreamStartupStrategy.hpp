#pragma once
// How an AudioStream forms its first chunks before a full chunk of audio exists: a zero-filled
// head (startSilent), chunks growing by one skip at a time (rampUpChunkSize), or nothing until a
// full chunk has arrived (waitForFullChunk).

namespace sonaric {

enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

}  // namespace sonaric
