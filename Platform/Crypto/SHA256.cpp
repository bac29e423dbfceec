/*
 * Computes SHA256 digests through a HashFunction set to SHA256; each one-shot helper builds a
 * fresh hasher, feeds it once and finalizes it into a 32-byte Digest.
 */
#include "Platform/Crypto/SHA256.hpp"

namespace platform {

SHA256::SHA256() : function_(detail::HashFunction::Algorithm::sha256) {}

SHA256::Digest SHA256::finalize() {
    Digest digest;
    function_.finalize(digest.bytes);
    return digest;
}

SHA256::Digest SHA256::hash(std::span<const std::uint8_t> bytes) {
    SHA256 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

SHA256::Digest SHA256::hash(std::string_view text) {
    SHA256 hasher;
    hasher.update(text);
    return hasher.finalize();
}

// Read failures propagate from updateWithFile as PlatformError.
SHA256::Digest SHA256::hashFile(const std::filesystem::path& path) {
    SHA256 hasher;
    hasher.updateWithFile(path);
    return hasher.finalize();
}

}  // namespace platform
