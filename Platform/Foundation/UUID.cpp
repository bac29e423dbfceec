#include "Platform/Foundation/UUID.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

namespace {

// Kernel randomness fetched 32 identifiers at a time: one system call per identifier dominated the
// cost of code that makes many (every diarizer segment has one). Each thread has its own pool, and
// a forked child discards what it inherited, so parent and child never hand out the same bytes.
struct RandomPool {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t used = 512;
};
thread_local RandomPool pool;
std::once_flag forkHandlerInstalled;

void discardPool() noexcept {
    pool.used = pool.bytes.size();
}

void takeRandomBytes(std::uint8_t* out, std::size_t count) {
    std::call_once(forkHandlerInstalled, [] { pthread_atfork(nullptr, nullptr, discardPool); });
    if (pool.used + count > pool.bytes.size()) {
        std::size_t filled = 0;
        while (filled < pool.bytes.size()) {
            const ssize_t n = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PlatformError::posix(errno);
            }
            filled += static_cast<std::size_t>(n);
        }
        pool.used = 0;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, count);
    std::memset(pool.bytes.data() + pool.used, 0, count);  // handed out once only
    pool.used += count;
}

}  // namespace

void secureRandomBytes(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        const std::size_t part = std::min<std::size_t>(count, 64);
        takeRandomBytes(out, part);
        out += part;
        count -= part;
    }
}

UUID::UUID() {
    takeRandomBytes(bytes_.data(), bytes_.size());
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes_[i] >> 4]);
        out.push_back(hex[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace platform
