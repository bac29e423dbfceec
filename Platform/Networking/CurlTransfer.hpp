#pragma once
// One libcurl transfer driven on the calling thread (internal to the networking layer).
//
// The transfer runs its own multi handle so that a cancellation from another thread wakes it at
// once instead of waiting for the next progress tick, and so that the idle timeout is ours: it
// restarts with every byte received, and a transfer that keeps making progress never times out.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Networking/HTTPURLResponse.hpp"

namespace platform {
class URLSessionTask;
class URLSessionDataTask;
}  // namespace platform

namespace platform::detail {

class CurlTransfer {
public:
    explicit CurlTransfer(URLSessionTask& task);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Runs to the end; returns the error the task ends with (null on success).
    std::exception_ptr perform();
    // Wakes a waiting transfer so that it sees a cancellation at once (any thread).
    void wakeUp();

private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t header(std::string_view line);
    std::size_t write(const char* data, std::size_t length);
    // Hands the parsed final response to the task and its delegate; false when the delegate
    // refused it.
    bool deliverResponse();
    std::exception_ptr errorFor(CURLcode code);

    URLSessionTask& task_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    std::mutex multiMutex_;  // guards multi_ against wakeUp() while it is torn down
    curl_slist* headerList_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastActivity_;

    // The response being parsed; reset by each new status line (redirects, interim responses).
    std::optional<int> parsedStatus_;
    HTTPHeaders parsedHeaders_;
    bool responseDelivered_ = false;
    bool responseRefused_ = false;
    bool timedOutByIdle_ = false;
    std::exception_ptr requestError_;
};

}  // namespace platform::detail
