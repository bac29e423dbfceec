#pragma once
// The live-connection counter. The process ends once the last accepted connection has closed and
// been wound down; from that moment every new connection is refused, so that the bus starts a fresh
// process for the client's next connection instead of handing it to one that is about to exit.

#include <cstdint>
#include <mutex>

namespace halvane::speech {

class OfflineSpeechConnections {
public:
    // Counts a new connection; false (and nothing counted) once the process is exiting.
    bool accept();
    // Gives back one connection; true when it was the last one and the process must now exit.
    // On a count of 0 nothing changes and the answer is false.
    bool release();

    std::int64_t count() const;
    bool exiting() const;

private:
    mutable std::mutex lock_;
    std::int64_t count_ = 0;
    bool exiting_ = false;
};

}  // namespace halvane::speech
