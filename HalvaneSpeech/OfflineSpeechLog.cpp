#include "HalvaneSpeech/OfflineSpeechLog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Concurrency/TaskLocal.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"

namespace halvane::speech {

namespace {

// A framework error may describe itself over several lines or at great length: one line, bounded.
constexpr std::size_t maximumCauseBytes = 4096;
// The longest path the kernel gives for an open file.
constexpr std::size_t maximumLinkBytes = 4096;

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

// The copies of client files that one request's jobs made, with the client's names for them.
class RequestCopies {
public:
    void add(std::string copy, std::string client) {
        std::lock_guard lock(lock_);
        names_.emplace_back(std::move(copy), std::move(client));
    }
    std::string rename(std::string text) const {
        std::lock_guard lock(lock_);
        for (const auto& [copy, client] : names_) {
            if (copy.empty()) continue;
            for (auto at = text.find(copy); at != std::string::npos; at = text.find(copy, at + client.size()))
                text.replace(at, copy.size(), client);
        }
        return text;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> names_;
};

const platform::TaskLocal<std::shared_ptr<RequestCopies>> requestCopies{nullptr};

// The path the system knows for the file open behind `descriptor`.
std::string openFileName(int descriptor) {
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    std::string name(maximumLinkBytes, '\0');
    const auto length = ::readlink(link.c_str(), name.data(), name.size());
    if (length <= 0) return "the client's file";
    name.resize(static_cast<std::size_t>(length));
    return name;
}

}  // namespace

bool stoppedByClient(const std::exception_ptr& error) noexcept {
    if (!error) return true;
    try {
        if (platform::isCancellation(error)) return true;
        std::rethrow_exception(error);
    } catch (const OfflineSpeechError& failure) {
        return failure.byClient();
    } catch (...) {
    }
    return false;
}

namespace {

// The cause of `error`, whose stop by the client (stoppedByClient) is already known.
std::string failureCause(const std::exception_ptr& error, bool byClient) {
    if (byClient) return "cancelled";
    std::string cause;
    try {
        std::rethrow_exception(error);
    } catch (const OfflineSpeechError& failure) {
        cause = failure.detail().empty() ? failure.errorDescription() : failure.detail();
    } catch (...) {
        cause = platform::localizedDescription(error);
    }
    if (const auto copies = requestCopies.get()) return copies->rename(std::move(cause));
    return cause;
}

}  // namespace

std::string failureCause(const std::exception_ptr& error) {
    return failureCause(error, stoppedByClient(error));
}

void logRequestFailure(std::string_view request, const std::exception_ptr& error) noexcept {
    try {
        const bool byClient = stoppedByClient(error);
        const std::string message = std::string(request) + " failed: " + oneLine(failureCause(error, byClient));
        const auto type = byClient ? platform::logging::LogType::defaultType : platform::logging::LogType::error;
        // The service's log mirrors the record to standard error as well.
        requestLog().log(type, message);
    } catch (...) {
        // Logging never fails the request it describes.
    }
}

void withRequestLog(const std::function<void()>& operation) {
    requestCopies.withValue(std::make_shared<RequestCopies>(), operation);
}

void noteClientCopy(const std::filesystem::path& copy, int clientDescriptor) noexcept {
    try {
        if (const auto copies = requestCopies.get()) copies->add(copy.string(), openFileName(clientDescriptor));
    } catch (...) {
        // Without the note the log names the copy: still a cause, only a less helpful one.
    }
}

}  // namespace halvane::speech
