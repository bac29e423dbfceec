#pragma once
// Stateless steps the cache-aware live recognisers share; the recognisers own the buffers and pass
// them in.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform {
class AudioPCMBuffer;
}

namespace sonaric {

class AudioConverter;
class Tokenizer;

namespace StreamingAsrUtils {

// Appends `buffer` to `audioBuffer` in the converter's target format, copying the first channel
// when the format already matches. A conversion failure leaves `audioBuffer` unchanged.
void appendAudio(const platform::AudioPCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);

// The buffer's samples in the converter's target format, for a recogniser that converts outside
// its lock and appends under it. Throws the converter's error.
std::vector<float> convertedSamples(const platform::AudioPCMBuffer& buffer, const AudioConverter& converter);

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks) noexcept;

// Runs the buffer's first `chunkSamples` samples (zero-padded when shorter) as the last chunk and
// empties the buffer on success; false when the buffer was empty. A failing callback leaves the
// padded buffer in place for a retry. Throws sonaric::Error for a chunk under one sample.
bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);
// The same for a buffer that appends reach under `mutex` while the tail waits for its models: the
// tail is taken out and run from a buffer of its own, so audio appended meanwhile is new audio and
// stays buffered; when the chunk fails, the padded tail goes back in front of it for a retry.
bool processRemainingAudio(std::mutex& mutex, std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);

std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils
}  // namespace sonaric
