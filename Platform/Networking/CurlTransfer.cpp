/*
 * Runs one HTTP(S) request through libcurl on the calling thread. perform checks the request, sets
 * up an easy handle inside a private multi handle, then loops on curl_multi_perform and
 * curl_multi_poll, checking the task's cancel flag and the idle and resource timeouts between
 * rounds. Inside that loop libcurl calls header, which rebuilds the status and fields of each
 * response in turn, and write, which hands the final response to the task once through
 * deliverResponse before passing body bytes to the delegate. Both callbacks refresh lastActivity_,
 * which drives the idle timeout, and abort the transfer when cancellation is requested.
 */
#include "Platform/Networking/CurlTransfer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Platform/Networking/SessionCore.hpp"
#include "Platform/Networking/URLError.hpp"
#include "Platform/Networking/URLSessionDataDelegate.hpp"
#include "Platform/Networking/URLSessionTask.hpp"

namespace platform::detail {

namespace {

constexpr long kMaximumRedirects = 16;
// Big enough that a fast local transfer is not dominated by per-chunk overhead, small enough that
// progress and the idle timer still see every few hundred kilobytes.
constexpr long kReceiveBufferSize = 512 * 1024;

// Zero, negative, NaN and infinite mean no limit and give max(). Other values are rounded up to
// whole milliseconds with at least 1: 2.5 s gives 2500 ms, and 0.0004 s gives 1 ms. Above 1e15 ms
// the value also gives max(), which keeps the int64 conversion in range.
std::chrono::milliseconds millisecondsFor(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return std::chrono::milliseconds::max();
    double ms = seconds * 1000.0;
    if (ms > 1e15) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(ms))));
}

bool hasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 makes the NUL part of the set; the literal alone would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Header lines from libcurl end in CRLF, so trailing CR and LF are stripped along with blanks.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Hosts that never go through a proxy taken from the environment: the local machine.
std::string noProxyList() {
    // The local hosts always bypass the proxy. Only the first non-empty variable is appended, and
    // lower-case no_proxy is checked first.
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            list += ",";
            list += value;
            break;
        }
    }
    return list;
}

std::int64_t urlCodeFor(CURLcode code, long osErrno) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return URLErrorCode::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLErrorCode::dnsLookupFailed;
        case CURLE_COULDNT_CONNECT:
            // A connect failure with ENETUNREACH or ENETDOWN means the machine has no route at
            // all, not that this host refused.
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return URLErrorCode::notConnectedToInternet;
            return URLErrorCode::cannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return URLErrorCode::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return URLErrorCode::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return URLErrorCode::serverCertificateUntrusted;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLErrorCode::unsupportedURL;
        case CURLE_URL_MALFORMAT:
            return URLErrorCode::badURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLErrorCode::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_RANGE_ERROR:
            return URLErrorCode::badServerResponse;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_AGAIN:
        case CURLE_NO_CONNECTION_AVAILABLE:
            return URLErrorCode::resourceUnavailable;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLErrorCode::cancelled;
        // Codes not listed here map to unknown; errorFor still keeps the exact libcurl code as the
        // underlying error.
        default:
            return URLErrorCode::unknown;
    }
}

}  // namespace

CurlTransfer::CurlTransfer(URLSessionTask& task) : task_(task) {}

// The easy handle is removed from the multi handle before either is cleaned up. multi_ is cleared
// under the lock so that a late wakeUp does nothing. Both handles may be null if perform failed
// early or never ran.
CurlTransfer::~CurlTransfer() {
    std::lock_guard lock(multiMutex_);
    if (multi_ != nullptr) {
        if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
}

void CurlTransfer::wakeUp() {
    std::lock_guard lock(multiMutex_);
    // Interrupts a curl_multi_poll in perform so the loop re-checks the cancel flag at once.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    // The self pointer is `this`, set through CURLOPT_HEADERDATA; size times count is the byte
    // length.
    return static_cast<CurlTransfer*>(self)->header(std::string_view(data, size * count));
}

std::size_t CurlTransfer::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->write(data, size * count);
}

std::size_t CurlTransfer::header(std::string_view line) {
    lastActivity_ = Clock::now();
    // Any return other than the line's length makes libcurl abort the transfer with a write error,
    // which perform reports as cancelled.
    if (task_.cancelRequested_.load()) return 0;
    if (line.starts_with("HTTP/")) {
        // A new response begins: a redirect hop or an interim response left the earlier headers behind.
        parsedHeaders_ = HTTPHeaders();
        parsedStatus_.reset();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            int status = 0;
            // Only the three characters after the first space are parsed. "HTTP/1.1 200 OK" gives
            // 200 and "HTTP/2 404" gives 404, but "HTTP/1.1 20" leaves the status empty because
            // end stops short of three digits.
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
            if (ec == std::errc() && end == rest.data() + 3) parsedStatus_ = status;
        }
        return line.size();
    }
    std::string_view content = trimmed(line);
    if (content.empty()) return line.size();  // end of this response's header block
    // The untrimmed line is checked here because trimming removed the leading blank that marks a
    // continuation.
    if ((line.front() == ' ' || line.front() == '\t') && !parsedHeaders_.empty()) {
        // An obsolete folded continuation of the previous field.
        parsedHeaders_.appendToLastValue(" " + std::string(content));
        return line.size();
    }
    auto colon = content.find(':');
    // A line with no colon or an empty name is skipped without failing the transfer.
    if (colon == std::string_view::npos || colon == 0) return line.size();  // not a field; ignore it
    parsedHeaders_.add(std::string(trimmed(content.substr(0, colon))), std::string(trimmed(content.substr(colon + 1))));
    return line.size();
}

bool CurlTransfer::deliverResponse() {
    // Runs once; later calls repeat the first outcome, so write and the end of perform can both
    // call it.
    if (responseDelivered_) return !responseRefused_;
    responseDelivered_ = true;
    HTTPURLResponse response;
    response.statusCode = parsedStatus_.value_or(0);
    response.headers = parsedHeaders_;
    char* effective = nullptr;
    // The effective URL reflects redirects; the request URL is the fallback when libcurl gives
    // none.
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
        response.url = effective;
    else
        response.url = task_.request_.url;
    {
        std::lock_guard lock(task_.mutex_);
        // Stored before the delegate runs so the task's response is already readable from inside
        // the callback.
        task_.response_ = response;
    }
    if (task_.delegate_) {
        auto& dataTask = static_cast<URLSessionDataTask&>(task_);
        if (task_.delegate_->didReceiveResponse(dataTask, response) == ResponseDisposition::cancel) {
            responseRefused_ = true;
            // A refusal also sets the cancel flag, so the callbacks and perform's loop all stop
            // the transfer as a cancellation.
            task_.cancelRequested_.store(true);
            return false;
        }
    }
    return true;
}

std::size_t CurlTransfer::write(const char* data, std::size_t length) {
    lastActivity_ = Clock::now();
    // The flag is checked again after each delegate call, because either call may request
    // cancellation.
    if (task_.cancelRequested_.load()) return CURL_WRITEFUNC_ERROR;
    if (!deliverResponse()) return CURL_WRITEFUNC_ERROR;
    if (task_.cancelRequested_.load()) return CURL_WRITEFUNC_ERROR;
    // Empty chunks still deliver the response but are not passed on as data.
    if (task_.delegate_ && length > 0) {
        auto& dataTask = static_cast<URLSessionDataTask&>(task_);
        task_.delegate_->didReceiveData(dataTask, std::span(reinterpret_cast<const std::uint8_t*>(data), length));
    }
    if (task_.cancelRequested_.load()) return CURL_WRITEFUNC_ERROR;
    return length;
}

std::exception_ptr CurlTransfer::errorFor(CURLcode code) {
    long osErrno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    // libcurl's error buffer holds the specific message when it was filled; otherwise the generic
    // text for the code is used.
    std::string detail = errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
    auto underlying = std::make_exception_ptr(PlatformError("libcurl", static_cast<std::int64_t>(code), detail));
    return std::make_exception_ptr(urlError(urlCodeFor(code, osErrno), underlying));
}

std::exception_ptr CurlTransfer::perform() {
    const auto& request = task_.request_;
    const auto& configuration = task_.session_->configuration;

    // Header fields are checked before any handle exists, so a rejected request has nothing to
    // clean up. A CR, LF or NUL could otherwise split into a second header line.
    for (const auto& [name, value] : request.headers.fields()) {
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value) || name.find(':') != std::string::npos)
            return std::make_exception_ptr(PlatformError(std::string(ErrorDomain::url), URLErrorCode::badURL,
                                                         "The request carries a malformed header field: " + name));
    }
    if (hasLineBreakOrNul(request.url) || hasLineBreakOrNul(request.httpMethod))
        return std::make_exception_ptr(urlError(URLErrorCode::badURL));

    easy_ = curl_easy_init();
    {
        std::lock_guard lock(multiMutex_);
        // Created under the lock because wakeUp may read multi_ from another thread.
        multi_ = curl_multi_init();
    }
    if (easy_ == nullptr || multi_ == nullptr)
        return std::make_exception_ptr(urlError(URLErrorCode::resourceUnavailable));

    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    // Stops libcurl from using signals, which a multi-threaded process cannot share.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Only the web protocols, also after a redirect: a server must not be able to point us at a
    // local file or another scheme.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxyList().c_str());
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SHARE, task_.session_->share);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Sonaric (libcurl)");
    // GET is libcurl's default method; HEAD needs NOBODY so that no body is awaited.
    if (request.httpMethod == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (request.httpMethod != "GET") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
    }
    if (configuration.httpShouldSetCookies && configuration.hasCookieStorage && request.httpShouldHandleCookies)
        curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, shared by the session

    HTTPHeaders headers = request.headers;
    // Request fields win over session defaults, compared without regard to case.
    for (const auto& [name, value] : configuration.httpAdditionalHeaders.fields())
        if (!headers.contains(name)) headers.add(name, value);
    // curl adds "Accept: */*" unless told otherwise; a platform client sends it too, so it stays.
    for (const auto& [name, value] : headers.fields()) {
        // libcurl treats "Name;" as a field with an empty value, while "Name:" would remove the
        // field.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (hasLineBreakOrNul(line)) continue;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (headerList_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

    // A request timeout of 0 or less defers to the session's value.
    double idleSeconds =
        request.timeoutInterval > 0 ? request.timeoutInterval : configuration.timeoutIntervalForRequest;
    const auto idleTimeout = millisecondsFor(idleSeconds);
    const auto resourceTimeout = millisecondsFor(configuration.timeoutIntervalForResource);
    const auto start = Clock::now();
    lastActivity_ = start;
    // The connect phase gets the same limit, clamped to long, because libcurl's own connect timer
    // is separate from this loop.
    if (idleTimeout != std::chrono::milliseconds::max())
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min<std::int64_t>(idleTimeout.count(), LONG_MAX)));

    curl_multi_add_handle(multi_, easy_);

    bool cancelled = false;
    bool resourceExpired = false;
    for (;;) {
        if (task_.cancelRequested_.load()) {
            cancelled = true;
            break;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) {
            auto underlying = std::make_exception_ptr(
                PlatformError("libcurl", static_cast<std::int64_t>(mc), curl_multi_strerror(mc)));
            return std::make_exception_ptr(urlError(URLErrorCode::unknown, underlying));
        }
        // No running transfers means this handle has finished; its result is read below.
        if (running == 0) break;
        auto now = Clock::now();
        auto sinceActivity = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity_);
        auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        if (idleTimeout != std::chrono::milliseconds::max() && sinceActivity >= idleTimeout) {
            timedOutByIdle_ = true;
            break;
        }
        if (resourceTimeout != std::chrono::milliseconds::max() && sinceStart >= resourceTimeout) {
            resourceExpired = true;
            break;
        }
        // The wait ends at the nearer deadline, capped at one second. With a 5000 ms idle limit
        // and 4200 ms since activity, it waits 800 ms. At least 1 ms is kept, because 0 would make
        // the loop spin.
        std::int64_t waitMs = 1000;
        if (idleTimeout != std::chrono::milliseconds::max())
            waitMs = std::min<std::int64_t>(waitMs, (idleTimeout - sinceActivity).count());
        if (resourceTimeout != std::chrono::milliseconds::max())
            waitMs = std::min<std::int64_t>(waitMs, (resourceTimeout - sinceStart).count());
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(waitMs, 1)), nullptr);
    }

    // Cancellation takes precedence over a timeout reached in the same round.
    if (cancelled) return std::make_exception_ptr(urlError(URLErrorCode::cancelled));
    if (timedOutByIdle_ || resourceExpired) return std::make_exception_ptr(urlError(URLErrorCode::timedOut));

    CURLcode result = CURLE_OK;
    int pending = 0;
    // All messages are drained, and only this handle's completion result is kept.
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result = message->data.result;
    }
    if (result != CURLE_OK) {
        // Our own callbacks stop a transfer only to cancel it.
        if (task_.cancelRequested_.load() && (result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK))
            return std::make_exception_ptr(urlError(URLErrorCode::cancelled));
        return errorFor(result);
    }
    // A transfer that ended without any status line is not a valid HTTP response.
    if (!parsedStatus_) return std::make_exception_ptr(urlError(URLErrorCode::badServerResponse));
    // Delivers the response when write never ran, as for HEAD or an empty body.
    if (!deliverResponse()) return std::make_exception_ptr(urlError(URLErrorCode::cancelled));
    return nullptr;
}

}  // namespace platform::detail
