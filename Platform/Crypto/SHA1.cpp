/*
 * Computes SHA1 digests through a HashFunction set to SHA1; each one-shot helper builds a fresh
 * hasher, feeds it once and finalizes it into a 20-byte Digest.
 */
#include "Platform/Crypto/SHA1.hpp"

namespace platform {

SHA1::SHA1() : function_(detail::HashFunction::Algorithm::sha1) {}

SHA1::Digest SHA1::finalize() {
    Digest digest;
    // This also resets the hasher for reuse.
    function_.finalize(digest.bytes);
    return digest;
}

SHA1::Digest SHA1::hash(std::span<const std::uint8_t> bytes) {
    SHA1 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

SHA1::Digest SHA1::hash(std::string_view text) {
    SHA1 hasher;
    hasher.update(text);
    return hasher.finalize();
}

SHA1::Digest SHA1::hashFile(const std::filesystem::path& path) {
    SHA1 hasher;
    hasher.updateWithFile(path);
    return hasher.finalize();
}

}  // namespace platform
