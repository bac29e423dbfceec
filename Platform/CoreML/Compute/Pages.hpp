#pragma once
// Giving the pages of a weight file back once their contents live elsewhere.

#include <cstddef>

namespace coreml::compute {

// Drops the pages wholly inside [data, data + bytes) from this process when they belong to one
// read-only mapping of a file (the weight file): they are read back from the file if touched again,
// so this is safe whoever else reads them. Anything else (memory of our own) is left alone.
void releaseMappedPages(const void* data, std::size_t bytes) noexcept;

}  // namespace coreml::compute
