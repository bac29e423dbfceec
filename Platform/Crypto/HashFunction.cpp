/*
 * Wraps an OpenSSL digest context for SHA256 or SHA1. Construction starts the digest, update feeds
 * bytes, and finalize writes the result and restarts the context, so one object can hash several
 * messages in turn. A copy duplicates the running state. updateWithFile opens a regular file and
 * feeds it in 1 MiB pieces, up to its size at opening. OpenSSL failures become PlatformError
 * values in the OpenSSL domain.
 */
#include "Platform/Crypto/HashFunction.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace platform::detail {

namespace {
[[noreturn]] void throwOpenSSL(const char* what) {
    // Takes the oldest queued OpenSSL error; with none queued (code 0) the message is just `what`.
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw PlatformError("OpenSSL", static_cast<std::int64_t>(code),
                        std::string(what) + (code != 0 ? std::string(": ") + text : std::string()));
}

const EVP_MD* digestFor(HashFunction::Algorithm algorithm) {
    return algorithm == HashFunction::Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
}
}  // namespace

struct HashFunction::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

HashFunction::HashFunction(Algorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr) throwOpenSSL("cannot create a digest context");
    if (EVP_DigestInit_ex(context_->ctx, digestFor(algorithm_), nullptr) != 1) throwOpenSSL("cannot start a digest");
}

HashFunction::~HashFunction() = default;
HashFunction::HashFunction(HashFunction&&) noexcept = default;
HashFunction& HashFunction::operator=(HashFunction&&) noexcept = default;

HashFunction::HashFunction(const HashFunction& other)
    : algorithm_(other.algorithm_), context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr) throwOpenSSL("cannot create a digest context");
    if (EVP_MD_CTX_copy_ex(context_->ctx, other.context_->ctx) != 1) throwOpenSSL("cannot copy a digest");
}

HashFunction& HashFunction::operator=(const HashFunction& other) {
    if (this != &other) {
        // Copying first and then moving in leaves this object unchanged if the copy throws.
        HashFunction copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void HashFunction::update(const void* data, std::size_t size) {
    // Empty input never reaches OpenSSL, so data may be null when size is zero.
    if (size == 0) return;
    if (EVP_DigestUpdate(context_->ctx, data, size) != 1) throwOpenSSL("cannot update a digest");
}

void HashFunction::finalize(std::span<std::uint8_t> out) {
    unsigned int length = 0;
    unsigned char buffer[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(context_->ctx, buffer, &length) != 1) throwOpenSSL("cannot finish a digest");
    // The span must be exactly the digest size: 32 bytes for SHA256, 20 for SHA1.
    if (length != out.size()) throwOpenSSL("unexpected digest length");
    std::copy(buffer, buffer + length, out.begin());
    // Restarting lets the same object hash the next message.
    if (EVP_DigestInit_ex(context_->ctx, digestFor(algorithm_), nullptr) != 1) throwOpenSSL("cannot restart a digest");
}

void HashFunction::updateWithFile(const std::filesystem::path& path) {
    updateWithFile(path, nullptr);
}

void HashFunction::updateWithFile(const std::filesystem::path& path, const std::function<void()>& beforePiece) {
    FileIO::OpenedRegularFile opened;
    try {
        opened = FileIO::openRegularFile(path);
    } catch (const PlatformError& error) {
        // A FIFO, device or socket is refused as the platform's reads refuse it; any other failure
        // (no such file, a folder) is the system's own error.
        if (FileIO::isRefusedRead(error) && !chainContains(error.underlying(), ErrorDomain::posix, EISDIR)) throw;
        // Other failures, and a refused read caused by a folder (EISDIR), rethrow the system's own
        // error.
        std::rethrow_exception(error.underlying());
    }
    const int fd = opened.descriptor;
    // The digest is of the file as it was opened: a file that grows meanwhile is not followed.
    auto left = static_cast<std::uintmax_t>(opened.size);
    // 1 << 20 bytes is 1 MiB; the buffer is reused for every piece.
    std::vector<unsigned char> buffer(1 << 20);
    // A 2.5 MiB file takes three reads of 1, 1 and 0.5 MiB, each asking for at most what is left.
    while (left > 0) {
        if (beforePiece) {
            try {
                beforePiece();
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        const ssize_t n =
            ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uintmax_t>(left, buffer.size())));
        if (n < 0) {
            // An interrupted read is retried from the loop's top, so beforePiece runs again first.
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw PlatformError::posix(saved, path.string());
        }
        // A file that shrank since opening ends early without an error.
        if (n == 0) break;
        left -= static_cast<std::uintmax_t>(n);
        try {
            update(buffer.data(), static_cast<std::size_t>(n));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
}

}  // namespace platform::detail
