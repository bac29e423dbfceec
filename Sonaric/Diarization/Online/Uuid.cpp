/*
 * Generates version-4 UUID bytes from the kernel's getrandom, falling back to std::random_device,
 * and formats them as upper-case hexadecimal text.
 */
#include "Sonaric/Diarization/Online/Uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace sonaric {

Uuid Uuid::random() {
    Uuid uuid;
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted, so it is retried from the first
    // unfilled byte until all sixteen are set.
    while (filled < uuid.bytes_.size()) {
        const ssize_t got = ::getrandom(uuid.bytes_.data() + filled, uuid.bytes_.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No kernel source (very old kernels, seccomp filters): fall back to random_device.
            std::random_device device;
            // The fallback overwrites all sixteen bytes, including any that getrandom already
            // filled.
            for (auto& byte : uuid.bytes_) byte = static_cast<std::uint8_t>(device());
            break;
        }
    }
    // Keeps the low nibble and forces the high nibble to 4.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string Uuid::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace sonaric
