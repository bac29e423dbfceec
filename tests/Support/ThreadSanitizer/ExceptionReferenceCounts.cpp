// Makes the reference count of libstdc++'s exceptions visible to ThreadSanitizer (tsan builds only).
//
// An exception handed to another thread (a URL task's error resuming the hub's download, a task's
// failure read by its awaiter) is shared through std::exception_ptr and the handlers that catch it.
// libstdc++ counts those references with acquire-release atomics inside the library, which is built
// without ThreadSanitizer, so the last release, which destroys the exception, looks unordered against
// the reads other threads made while they held a reference. Instead of suppressing every report with
// a frame in that release (which also hid real use-after-free of exceptions), the two entry points
// that drop a reference are wrapped here and tell ThreadSanitizer what the atomic does: every drop
// releases, and a drop that may be the last acquires first. A read made after its own reference was
// dropped stays unordered and is still reported.
//
// Linked before libstdc++ into every program of the tsan build, these definitions take the place of
// libstdc++'s own; each forwards to the library's after its annotation.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

void* nextDefinition(const char* symbol) {
    void* found = ::dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "tsan exception counts: no %s after this library\n", symbol);
        std::abort();
    }
    return found;
}

// libstdc++ keeps the exception object's address as the exception_ptr's only member.
void* objectOf(const std::exception_ptr& pointer) noexcept {
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    void* object = nullptr;
    __builtin_memcpy(&object, &pointer, sizeof object);
    return object;
}

}  // namespace

void std::__exception_ptr::exception_ptr::_M_release() noexcept {
    using Release = void (*)(std::exception_ptr*);
    static const auto next = reinterpret_cast<Release>(nextDefinition("_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv"));
    if (void* object = objectOf(*this)) {
        __tsan_release(object);
        __tsan_acquire(object);
    }
    next(this);
}

extern "C" void __cxa_end_catch() {
    using EndCatch = void (*)();
    static const auto next = reinterpret_cast<EndCatch>(nextDefinition("__cxa_end_catch"));
    // A reference of our own keeps the exception alive through the library's drop, so that the final
    // release, when it is this one, runs through the annotated _M_release above.
    std::exception_ptr held = std::current_exception();
    if (void* object = objectOf(held)) __tsan_release(object);
    next();
}
