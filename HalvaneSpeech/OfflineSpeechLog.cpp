#include "HalvaneSpeech/OfflineSpeechLog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"

namespace halvane::speech {

namespace {

// A framework error may describe itself over several lines or at great length: one line, bounded.
constexpr std::size_t maximumCauseBytes = 4096;

std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(std::min(text.size(), maximumCauseBytes));
    for (const char c : text) {
        if (line.size() >= maximumCauseBytes) {
            line += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        line += byte < 0x20 || byte == 0x7f ? ' ' : c;
    }
    return line;
}

const platform::logging::Logger& requestLog() {
    static const platform::logging::Logger logger{std::string(serviceLogSubsystem), std::string(requestLogCategory)};
    return logger;
}

void writeToStandardError(const std::string& line) noexcept {
    std::size_t written = 0;
    while (written < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

void logRequestFailure(std::string_view request, std::string_view cause) noexcept {
    try {
        const std::string message = std::string(request) + " failed: " + oneLine(cause);
        requestLog().log(platform::logging::LogType::error, message);
        if (!platform::logging::journalReachable())
            writeToStandardError("HalvaneSpeech[" + std::to_string(::getpid()) + "]: error: " + message + "\n");
    } catch (...) {
        // Logging never fails the request it describes.
    }
}

std::string failureCause(const std::exception_ptr& error) {
    if (!error) return "cancelled";
    if (platform::isCancellation(error)) return "cancelled";
    return platform::localizedDescription(error);
}

}  // namespace halvane::speech
