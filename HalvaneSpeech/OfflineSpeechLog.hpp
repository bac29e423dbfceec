#pragma once
// Why a request failed. Replies carry only their request's fixed failure string, so the cause of a
// failure is written here, once per failed request: an error record in the unified log (subsystem
// "com.ostrel.HalvaneSpeech", category "Requests"), which reaches the systemd journal where one is
// reachable. Where none is, the same line goes to standard error, which the bus that started the
// service hands on (a private bus started in a terminal shows it there).

#include <exception>
#include <string>
#include <string_view>

namespace halvane::speech {

inline constexpr std::string_view serviceLogSubsystem = "com.ostrel.HalvaneSpeech";
inline constexpr std::string_view requestLogCategory = "Requests";

// "<request> failed: <cause>", the cause made one line of bounded length. Never throws.
void logRequestFailure(std::string_view request, std::string_view cause) noexcept;

// The cause of `error` as logged: its description, or "cancelled" for a cancellation.
std::string failureCause(const std::exception_ptr& error);

}  // namespace halvane::speech
