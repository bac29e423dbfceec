#include "Platform/CoreML/Compute/Settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace coreml::compute {

std::optional<std::uint64_t> sizeSetting(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE || text[0] == '-') return std::nullopt;
    std::uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') scale = 1ull << 10;
    if (*end == 'M' || *end == 'm') scale = 1ull << 20;
    if (*end == 'G' || *end == 'g') scale = 1ull << 30;
    if (scale != 1) ++end;
    if (*end != '\0' || value == 0 || value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return value * scale;
}

}  // namespace coreml::compute
