#pragma once
// How the runtime reports a programming error (a continuation resumed twice, a queue that waits on
// itself, a wait while a serial state's lock is held). Debug builds stop at once with the message,
// so the fault shows where it happens; release builds return and the caller takes its documented
// fallback.

namespace platform::detail {

// Debug builds: print "platform: <message>" to stderr and abort. Release builds: return.
void reportMisuse(const char* message) noexcept;

// Called by every operation that may block the calling thread. In debug builds it reports a wait
// made while the thread holds a SerialState lock (the rule is: lock only for synchronous stretches).
void checkMayBlock(const char* operation) noexcept;

// A value unique to the calling thread while it runs.
const void* currentThreadToken() noexcept;

// The number of SerialState locks the calling thread holds (kept in debug and release builds).
int& serialLocksHeld() noexcept;

}  // namespace platform::detail
