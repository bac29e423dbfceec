#pragma once
// Receives the events of a data task as they happen: the response headers, each piece of the
// body, and the completion. Callbacks may arrive on any thread but never overlap for one task.

#include <cstdint>
#include <exception>
#include <span>

#include "Platform/Networking/HTTPURLResponse.hpp"

namespace platform {

class URLSessionTask;
class URLSessionDataTask;

enum class ResponseDisposition { allow, cancel };

class URLSessionDataDelegate {
public:
    virtual ~URLSessionDataDelegate() = default;

    // The final response's headers arrived (redirects already followed). `cancel` ends the task
    // with the "cancelled" error.
    virtual ResponseDisposition didReceiveResponse(URLSessionDataTask& task, const HTTPURLResponse& response) {
        (void)task;
        (void)response;
        return ResponseDisposition::allow;
    }
    // One piece of the body, valid only during the call.
    virtual void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data) {
        (void)task;
        (void)data;
    }
    // Called exactly once; `error` is null on success.
    virtual void didComplete(URLSessionTask& task, std::exception_ptr error) {
        (void)task;
        (void)error;
    }
};

}  // namespace platform
