#pragma once
// How an AudioStream cuts chunks: every chunk in sequence, `skipSize` apart (useFixedSkip), or only
// the newest chunk, discarding what arrived in between (useMostRecent).

namespace sonaric {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };

}  // namespace sonaric
