#pragma once
// Why a request failed. Replies carry only their request's fixed failure string, so the cause of a
// failure is written here, once per failed request: a record in the unified log (subsystem
// "com.ostrel.HalvaneSpeech", category "Requests"), which reaches the systemd journal where one is
// reachable and, once the service has started its log's mirror, standard error as well, which the
// bus that started the service hands on (a private bus started in a terminal shows it there).
//
// A failure is an error record; a request the client itself stopped (its cancel, or its connection
// closing) is no fault of the service's and is a notice.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::speech {

inline constexpr std::string_view serviceLogSubsystem = "com.ostrel.HalvaneSpeech";
inline constexpr std::string_view requestLogCategory = "Requests";

// "<request> failed: <cause>", the cause made one line of bounded length, at error level, or at
// notice level when the client stopped the request. `error` null stands for a result that came
// after the client's cancel. Never throws.
void logRequestFailure(std::string_view request, const std::exception_ptr& error) noexcept;

// The cause of `error` as logged: "cancelled" for the client's cancellation; an OfflineSpeechError's
// detail where it has one (which rule or limit, with what values), else its description; any other
// error's description. Where a request's job noted its private copy of a client's file, the copy's
// path is replaced by the client's file's.
std::string failureCause(const std::exception_ptr& error);

// True for a failure that is the client's own stop of the request.
bool stoppedByClient(const std::exception_ptr& error) noexcept;

// Runs `operation` as one request: the jobs it starts (on the work queue too) note their copies of
// client files for the request's log line.
void withRequestLog(const std::function<void()>& operation);

// The job's private copy at `copy` is of the client's file open behind `clientDescriptor`: a failure
// that names the copy names the client's file instead (by the path the system knows for the open
// file, since the request carries only the descriptor). Nothing happens outside a request. Never
// throws.
void noteClientCopy(const std::filesystem::path& copy, int clientDescriptor) noexcept;

}  // namespace halvane::speech
