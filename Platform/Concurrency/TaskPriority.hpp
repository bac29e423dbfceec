#pragma once
// Task priorities, accepted everywhere a priority can be given. Every task runs on a thread of its
// own at the process's normal scheduling priority: the value is kept (a child task inherits it) but
// it does not change how threads are scheduled.

#include <cstdint>

namespace platform {

enum class TaskPriority : std::uint8_t {
    background = 9,
    low = 17,
    utility = 17,
    medium = 21,
    high = 25,
    userInitiated = 25,
};

}  // namespace platform
