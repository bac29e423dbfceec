/*
 * Implements the logger and its console output. The two settings and the default subsystem live in
 * heap boxes that are never deleted, so they remain usable during static destruction. Each box has
 * its own mutex. A log call takes one snapshot of both settings, drops anything below the minimum,
 * and sends the rest to the unified log when its type is enabled. It then mirrors warnings and
 * worse to standard error. Mirror lines come from mirrorLine() and currentTimeText() and are
 * written whole by writeAll(). A failed stderr write is reported on stdout instead.
 */
#include "Sonaric/Core/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace sonaric {

namespace {

// The settings box: created on first use with the defaults, held only for the two-field read or write.
struct Settings {
    std::mutex mutex;
    AppLogger::Configuration configuration;
};
Settings& settings() {
    // Initialisation of the function-local static is thread-safe, so the box is created exactly
    // once.
    static Settings* box = new Settings;  // lives for the whole process, never destroyed
    return *box;
}

struct DefaultSubsystem {
    std::mutex mutex;
    std::string value = "com.kestrow";
};
DefaultSubsystem& defaultSubsystemBox() {
    static DefaultSubsystem* box = new DefaultSubsystem;
    return *box;
}

// One write call per line so lines from different threads never interleave; a short write
// (a full pipe) carries on with the rest rather than losing it.
bool writeAll(int fd, const std::string& bytes, int& error) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // write may accept fewer bytes than asked; the offset advances by what it took, and the
        // rest is retried.
        ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (written < 0) {
            // A signal interrupting the call retries the same range rather than failing the line.
            if (errno == EINTR) continue;
            // errno is copied out at once so the caller's strerror text describes this failure.
            error = errno;
            return false;
        }
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<AppLogger::Level> appLoggerLevelFromRawValue(std::int64_t raw) noexcept {
    // Only 0 (debug) through 5 (fault) map to a level; -1 or 6 give none.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<AppLogger::Level>(raw);
}

std::string_view levelName(AppLogger::Level level) noexcept {
    switch (level) {
        case AppLogger::Level::debug:
            return "DEBUG";
        case AppLogger::Level::info:
            return "INFO";
        case AppLogger::Level::notice:
            return "NOTICE";
        case AppLogger::Level::warning:
            return "WARN";
        case AppLogger::Level::error:
            return "ERROR";
        case AppLogger::Level::fault:
            return "FAULT";
    }
    // Reached only for a value outside the listed cases, such as a level cast from raw 7.
    return "DEBUG";
}

platform::logging::LogType logType(AppLogger::Level level) noexcept {
    using platform::logging::LogType;
    switch (level) {
        case AppLogger::Level::debug:
            return LogType::debug;
        case AppLogger::Level::info:
            return LogType::info;
        case AppLogger::Level::notice:
            return LogType::defaultType;
        case AppLogger::Level::warning:
            // Warning and error both record as the error type; notice records as the default type.
            return LogType::error;
        case AppLogger::Level::error:
            return LogType::error;
        case AppLogger::Level::fault:
            return LogType::fault;
    }
    return LogType::defaultType;
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const noexcept {
    // Both settings are read under one lock, so a concurrent change cannot pair a new level with
    // the old mirroring flag.
    const Configuration snapshot = configuration();
    // Example: with the minimum set to warning (3), an info message (1) reaches neither the
    // unified log nor the console.
    if (level < snapshot.minimumLevel) return;
    const auto type = logType(level);
    if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
    // !(level < warning) means warning, error or fault. Mirroring does not depend on whether the
    // unified log accepted the message.
    if (snapshot.mirrorsToConsole && !(level < Level::warning)) {
        mirrorToStandardError(level, category(), message);
    }
}

AppLogger::Configuration AppLogger::configuration() {
    auto& box = settings();
    std::lock_guard lock(box.mutex);
    // The configuration is copied out while the lock is held, so callers never see a half-written
    // update.
    return box.configuration;
}

AppLogger::Level AppLogger::minimumLevel() {
    return configuration().minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    auto& box = settings();
    std::lock_guard lock(box.mutex);
    box.configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    return configuration().mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool mirrors) {
    auto& box = settings();
    std::lock_guard lock(box.mutex);
    box.configuration.mirrorsToConsole = mirrors;
}

std::string AppLogger::defaultSubsystem() {
    auto& box = defaultSubsystemBox();
    std::lock_guard lock(box.mutex);
    return box.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    auto& box = defaultSubsystemBox();
    std::lock_guard lock(box.mutex);
    box.value = std::move(subsystem);
}

std::string currentTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[16];
    // Sixteen bytes hold the 12 characters of "HH:mm:ss.SSS" plus the terminator. tv_nsec /
    // 1000000 gives milliseconds 0–999, so 123456789 ns prints "123".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

std::string mirrorLine(std::string_view timeText, AppLogger::Level level, std::string_view category,
                       std::string_view message) {
    std::string line;
    // The 32 spare bytes cover the fixed text: the brackets, "Sonaric.", the newline and the
    // longest level name. That is about 24 characters, so the line is built with one allocation.
    line.reserve(timeText.size() + category.size() + message.size() + 32);
    line += '[';
    line += timeText;
    line += "] [";
    line += levelName(level);
    line += "] [Sonaric.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void AppLogger::mirrorToStandardError(Level level, std::string_view category, std::string_view message) noexcept {
    try {
        // The whole line is built before writing, so writeAll can hand it to one write call.
        const std::string line = mirrorLine(currentTimeText(), level, category, message);
        int error = 0;
        if (!writeAll(STDERR_FILENO, line, error)) {
            std::string notice = "Failed to write to stderr: ";
            notice += std::strerror(error);
            notice += '\n';
            int ignored = 0;
            // The stdout notice is best-effort: its own failure is ignored.
            writeAll(STDOUT_FILENO, notice, ignored);
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) noexcept {
    try {
        // This lock orders only writes made through this console; AppLogger's mirroring does not
        // take it, so their lines may still interleave.
        std::lock_guard lock(mutex_);
        const std::string line = mirrorLine(currentTimeText(), level, category, message);
        int error = 0;
        if (!writeAll(STDERR_FILENO, line, error)) {
            std::string notice = "Fatal: Failed to write to standard error. Underlying error: ";
            notice += std::strerror(error);
            notice += '\n';
            int ignored = 0;
            writeAll(STDOUT_FILENO, notice, ignored);
        }
    } catch (...) {
    }
}

}  // namespace sonaric
