#pragma once
// The system's unified log: records with a subsystem, a category, a type and a message.
//
// Records go to the systemd journal when one is reachable (silently nowhere otherwise), to every
// live `CaptureSink`, which is how tests read what was logged, and, once a program has asked for it
// (mirrorToStandardError), its notices, errors and faults to standard error as well.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::logging {

enum class LogType : std::uint8_t { debug, info, defaultType, error, fault };

std::string_view logTypeName(LogType type) noexcept;

// True when records reach the systemd journal (its socket is writable). A program whose records
// must be seen somewhere writes them to standard error as well where this is false.
bool journalReachable() noexcept;

// From this call on, every record of type `defaultType`, `error` or `fault` is also written to
// standard error, one line each with one write: "<program>[<pid>]: <notice|error|fault>: <message>"
// (control characters in the message become blanks). For a service: whoever started it (a bus
// daemon in a terminal, a session manager) reads its standard error, with or without a journal. The
// journal and capture sinks get every record as before. Calling it again replaces the program name;
// an empty name ends the mirror.
void mirrorToStandardError(std::string program);

// A logger for one (subsystem, category) pair; cheap to copy.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // True when a record of this type would reach any destination.
    bool isEnabled(LogType type) const noexcept;
    // Writes one record; never throws.
    void log(LogType type, std::string_view message) const noexcept;

private:
    std::string subsystem_;
    std::string category_;
};

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string message;
};

// Collects every record written while it is alive (from any thread). Several may be alive at once.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<LogRecord> records() const;
    void clear();

    struct State;

private:
    State* state_;
};

}  // namespace platform::logging
