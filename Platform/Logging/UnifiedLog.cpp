#include "Platform/Logging/UnifiedLog.hpp"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace platform::logging {

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

namespace {

// Live capture sinks. Records are rare next to the work they describe, so one lock is enough.
std::mutex& sinksMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<CaptureSink::State*>& sinks() {
    static std::vector<CaptureSink::State*> list;
    return list;
}

int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug:
            return 7;
        case LogType::info:
            return 6;
        case LogType::defaultType:
            return 5;
        case LogType::error:
            return 3;
        case LogType::fault:
            return 2;
    }
    return 5;
}

}  // namespace

bool journalReachable() noexcept {
    // Containers and CI machines often have no journald; a missing socket means "nowhere to log",
    // which is not an error for the caller.
    static const bool reachable = ::access("/run/systemd/journal/socket", W_OK) == 0;
    return reachable;
}

std::string_view logTypeName(LogType type) noexcept {
    switch (type) {
        case LogType::debug:
            return "debug";
        case LogType::info:
            return "info";
        case LogType::defaultType:
            return "default";
        case LogType::error:
            return "error";
        case LogType::fault:
            return "fault";
    }
    return "default";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(LogType) const noexcept {
    if (journalReachable()) return true;
    std::lock_guard lock(sinksMutex());
    return !sinks().empty();
}

void Logger::log(LogType type, std::string_view message) const noexcept {
    try {
        {
            std::lock_guard lock(sinksMutex());
            for (auto* sink : sinks()) {
                std::lock_guard sinkLock(sink->mutex);
                sink->records.push_back({subsystem_, category_, type, std::string(message)});
            }
        }
        if (journalReachable()) {
            const int savedErrno = errno;
            sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                            syslogPriority(type), "SONARIC_SUBSYSTEM=%s", subsystem_.c_str(), "SONARIC_CATEGORY=%s",
                            category_.c_str(), nullptr);
            errno = savedErrno;
        }
    } catch (...) {
        // Logging never fails its caller; a record lost to memory exhaustion is acceptable.
    }
}

CaptureSink::CaptureSink() : state_(new State) {
    std::lock_guard lock(sinksMutex());
    sinks().push_back(state_);
}

CaptureSink::~CaptureSink() {
    {
        std::lock_guard lock(sinksMutex());
        auto& list = sinks();
        list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    }
    delete state_;
}

std::vector<LogRecord> CaptureSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace platform::logging
