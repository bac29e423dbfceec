#pragma once
// The one face of every cache-aware live recogniser, so that callers drive any model family the same
// way. Values are shared: the variant catalogue hands out std::shared_ptr<StreamingAsrManager>.
//
// Implementations are serial objects that stay re-entrant at their waits: `appendAudio` may run
// while a chunk waits for the encoder, and the chunk loop re-reads the buffer after each step. The
// partial-transcript callback may be called from any thread, inside a chunk step.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class AudioPCMBuffer;
}

namespace sonaric {

class StreamingAsrManager {
public:
    using TranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    virtual std::string displayName() const = 0;
    // Blocking: downloads when needed, then loads the models.
    virtual void loadModels() = 0;
    // Converts and buffers; runs no model. A buffer holding a NaN or infinite sample is refused
    // whole with ASRError::invalidAudioData (its value and index in the buffer): nothing of it is
    // buffered and the stream goes on as if it had never been sent.
    virtual void appendAudio(const platform::AudioPCMBuffer& buffer) = 0;
    virtual void processBufferedAudio() = 0;
    // Runs the remaining partial chunk and returns the final transcript.
    virtual std::string finish() = 0;
    // A recogniser whose reset cannot fail simply never throws here.
    virtual void reset() = 0;
    virtual void cleanup() noexcept = 0;
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

// Read-only views of what a live recogniser has accumulated since the last finish or reset.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonaric
