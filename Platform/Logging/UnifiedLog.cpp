/*
 * Fans each log record out to the capture sinks, to the systemd journal when its socket is
 * writable, and to a standard-error line for notice-level records and above once a program name is
 * set. A CaptureSink puts its State into a global list when it is built and takes it out when it
 * is destroyed, both under sinksMutex. Logger::log holds that same lock while appending, so it
 * never reaches a freed sink. The mirror name is a shared pointer swapped under its own lock,
 * which log copies before writing.
 */
#include "Platform/Logging/UnifiedLog.hpp"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

namespace platform::logging {

// Owned by its CaptureSink; the mutex keeps records() and clear() apart from appends made by log
// on any thread.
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

// Syslog priorities for the journal's PRIORITY field: debug 7, info 6, notice 5, error 3, critical
// 2; a value outside the enum falls back to notice.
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

// The program name of the standard-error mirror; none while there is no mirror. Read at every
// record, replaced rarely: a shared pointer copied under the lock.
std::mutex& mirrorMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const std::string>& mirrorProgram() {
    static std::shared_ptr<const std::string> program;
    return program;
}

// Mirror lines use the syslog word "notice" where logTypeName says "default".
std::string_view mirrorTypeName(LogType type) noexcept {
    return type == LogType::defaultType ? "notice" : logTypeName(type);
}

// Control bytes become blanks so a record stays on one line, e.g. "a\nb" is written as "a b". The
// loop keeps writing the remainder after a short write and retries after EINTR.
void writeMirrorLine(const std::string& program, LogType type, std::string_view message) {
    std::string line = program + "[" + std::to_string(::getpid()) + "]: " + std::string(mirrorTypeName(type)) + ": ";
    line.reserve(line.size() + message.size() + 1);
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        line += byte < 0x20 || byte == 0x7f ? ' ' : c;
    }
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the journal still has the record
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

void mirrorToStandardError(std::string program) {
    // The string is allocated before taking the lock; an empty name stores null, which ends the
    // mirror.
    auto shared = program.empty() ? nullptr : std::make_shared<const std::string>(std::move(program));
    std::lock_guard lock(mirrorMutex());
    mirrorProgram() = std::move(shared);
}

bool journalReachable() noexcept {
    // Containers and CI machines often have no journald; a missing socket means "nowhere to log",
    // which is not an error for the caller.
    static const bool reachable = ::access("/run/systemd/journal/socket", W_OK) == 0;
    // Computed once on the first call, so a journal that appears later is not used by this
    // process.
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

// The journal takes every type, the mirror only defaultType, error and fault, and a live capture
// sink takes any type.
bool Logger::isEnabled(LogType type) const noexcept {
    if (journalReachable()) return true;
    {
        std::lock_guard lock(mirrorMutex());
        if (mirrorProgram() && type >= LogType::defaultType) return true;
    }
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
            // The journal call may change errno; restoring it lets a caller log between a failing
            // call and reading errno.
            const int savedErrno = errno;
            sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                            syslogPriority(type), "SONARIC_SUBSYSTEM=%s", subsystem_.c_str(), "SONARIC_CATEGORY=%s",
                            category_.c_str(), nullptr);
            errno = savedErrno;
        }
        if (type >= LogType::defaultType) {
            // The pointer is copied under the lock and the write happens outside it, so a
            // concurrent mirrorToStandardError cannot free the name mid-write and a slow standard
            // error does not block it.
            std::shared_ptr<const std::string> program;
            {
                std::lock_guard lock(mirrorMutex());
                program = mirrorProgram();
            }
            if (program) {
                const int savedErrno = errno;
                writeMirrorLine(*program, type, message);
                errno = savedErrno;
            }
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
        // The State leaves the list before it is deleted; otherwise a log call on another thread
        // could still append to freed memory.
        list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    }
    delete state_;
}

// Returns a copy, so the caller can read it while other threads keep logging.
std::vector<LogRecord> CaptureSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace platform::logging
