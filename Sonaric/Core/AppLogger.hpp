#pragma once
// The framework's logger. Each component owns an AppLogger with its category; messages go to the
// unified log, and warnings and worse are mirrored to standard error as one line:
//   "[HH:mm:ss.SSS] [WARN] [Sonaric.<category>] <message>\n"
// Two process-wide settings, the minimum level and console mirroring, decide what is written;
// a host sets them at start-up.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Logging/UnifiedLog.hpp"

namespace sonaric {

class AppLogger {
public:
    enum class Level : std::int64_t { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // Uses the current `defaultSubsystem()`.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const noexcept { log(Level::debug, message); }
    void info(std::string_view message) const noexcept { log(Level::info, message); }
    void notice(std::string_view message) const noexcept { log(Level::notice, message); }
    void warning(std::string_view message) const noexcept { log(Level::warning, message); }
    void error(std::string_view message) const noexcept { log(Level::error, message); }
    void fault(std::string_view message) const noexcept { log(Level::fault, message); }
    void log(Level level, std::string_view message) const noexcept;

    const platform::logging::Logger& osLogger() const noexcept { return osLogger_; }
    const std::string& subsystem() const noexcept { return osLogger_.subsystem(); }
    const std::string& category() const noexcept { return osLogger_.category(); }

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);
    // Both settings read together, as one message sees them.
    static Configuration configuration();

    // "com.kestrow" until replaced; affects loggers made afterwards.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // Writes the mirror line for (level, category, message) to standard error with one write call.
    static void mirrorToStandardError(Level level, std::string_view category, std::string_view message) noexcept;

private:
    platform::logging::Logger osLogger_;
};

constexpr std::int64_t rawValue(AppLogger::Level level) noexcept {
    return static_cast<std::int64_t>(level);
}
// The level with this raw value, or none outside 0...5.
std::optional<AppLogger::Level> appLoggerLevelFromRawValue(std::int64_t raw) noexcept;
// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view levelName(AppLogger::Level level) noexcept;
// The unified-log type a level is recorded as.
platform::logging::LogType logType(AppLogger::Level level) noexcept;
constexpr bool operator<(AppLogger::Level a, AppLogger::Level b) noexcept {
    return rawValue(a) < rawValue(b);
}

// A serial writer of mirror lines with its own time formatter. Nothing in the framework makes one;
// it exists for hosts that want console lines without going through a logger.
class LogConsole {
public:
    LogConsole() = default;
    void write(AppLogger::Level level, std::string_view category, std::string_view message) noexcept;

private:
    std::mutex mutex_;  // one operation at a time
};

// The mirror line for a given time text, without writing it (shared by the logger and LogConsole).
std::string mirrorLine(std::string_view timeText, AppLogger::Level level, std::string_view category,
                       std::string_view message);
// The current local time as "HH:mm:ss.SSS".
std::string currentTimeText();

}  // namespace sonaric
