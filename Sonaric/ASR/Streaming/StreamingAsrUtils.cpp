/*
 * Turns platform audio buffers into float samples in a converter's target format and runs a final
 * zero-padded chunk through a caller's callback, on buffers the recognisers own. The locked
 * processRemainingAudio wraps the unlocked one, holding the mutex only to take the buffer out and,
 * on failure, to put it back.
 */
#include "Sonaric/ASR/Streaming/StreamingAsrUtils.hpp"

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric::StreamingAsrUtils {

void appendAudio(const platform::AudioPCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
    if (converter.matchesTargetFormat(buffer.format())) {
        const float* const* channels = buffer.floatChannelData();
        // A buffer with no channel data or no frames appends nothing.
        if (channels == nullptr || buffer.frameLength() == 0) return;
        // Only channel 0 is read, frameLength floats from its start.
        audioBuffer.insert(audioBuffer.end(), channels[0], channels[0] + buffer.frameLength());
        return;
    }
    // Converted completely before anything is appended, so a failure leaves the buffer as it was.
    std::vector<float> converted = converter.convertBuffer(buffer, converter.targetFormat());
    audioBuffer.insert(audioBuffer.end(), converted.begin(), converted.end());
}

std::vector<float> convertedSamples(const platform::AudioPCMBuffer& buffer, const AudioConverter& converter) {
    std::vector<float> samples;
    appendAudio(buffer, converter, samples);
    return samples;
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks) noexcept {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    // Checked before the empty test, so a bad size throws even with nothing buffered.
    if (chunkSamples < 1)
        throw Error("The last chunk must hold at least one sample (got " + std::to_string(chunkSamples) + ")");
    if (audioBuffer.empty()) return false;
    const auto length = static_cast<std::size_t>(chunkSamples);
    // Example: 1,000 buffered samples with chunkSamples 1,600 gain 600 zeros; 2,000 samples give a
    // 1,600-sample chunk, and the clear below drops the other 400.
    if (audioBuffer.size() < length) audioBuffer.resize(length, 0.0f);
    // A copy: the callback may wait, and the owner's buffer may grow meanwhile.
    std::vector<float> chunk(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(length));
    processChunk(chunk);
    // Reached only when the callback returns; if it throws, the buffer keeps its padded samples.
    audioBuffer.clear();
    return true;
}

bool processRemainingAudio(std::mutex& mutex, std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    std::vector<float> tail;
    {
        std::lock_guard lock(mutex);
        // Swapping leaves the shared buffer empty, so appends during the callback start over at
        // its front.
        tail.swap(audioBuffer);
    }
    try {
        return processRemainingAudio(tail, chunkSamples, processChunk);
    } catch (...) {
        std::lock_guard lock(mutex);
        // The old tail goes first and audio appended while the chunk ran goes after it, keeping
        // time order.
        tail.insert(tail.end(), audioBuffer.begin(), audioBuffer.end());
        audioBuffer.swap(tail);
        throw;
    }
}

std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonaric::StreamingAsrUtils
