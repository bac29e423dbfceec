/*
 * Guards the count and the exiting flag with one mutex, so accept and release never interleave.
 * Once release takes the count to zero, exiting is set; no code here clears it, so every later
 * accept is refused.
 */
#include "HalvaneSpeech/OfflineSpeechConnections.hpp"

namespace halvane::speech {

bool OfflineSpeechConnections::accept() {
    std::lock_guard lock(lock_);
    if (exiting_) return false;
    ++count_;
    return true;
}

bool OfflineSpeechConnections::release() {
    std::lock_guard lock(lock_);
    if (count_ < 1) return false;
    --count_;
    if (count_ == 0) exiting_ = true;
    return exiting_;
}

std::int64_t OfflineSpeechConnections::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

bool OfflineSpeechConnections::exiting() const {
    std::lock_guard lock(lock_);
    return exiting_;
}

}  // namespace halvane::speech
