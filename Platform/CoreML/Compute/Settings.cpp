#include "Platform/CoreML/Compute/Settings.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace coreml::compute {

std::optional<std::uint64_t> sizeSetting(const char* name) {
    const char* text = std::getenv(name);
    // Digits first: strtoull also takes leading spaces and a sign, and reads " -1" as the largest
    // number there is (an unbounded cache, memory or loop where a bound was meant).
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE) return std::nullopt;
    std::uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') scale = 1ull << 10;
    if (*end == 'M' || *end == 'm') scale = 1ull << 20;
    if (*end == 'G' || *end == 'g') scale = 1ull << 30;
    if (scale != 1) ++end;
    if (*end != '\0' || value == 0 || value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return value * scale;
}

}  // namespace coreml::compute
