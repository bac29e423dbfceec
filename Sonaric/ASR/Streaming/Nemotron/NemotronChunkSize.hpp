#pragma once
// The three chunk sizes of the English Nemotron streaming recogniser, each a bundle of its own in
// the model hub. The raw value is the chunk's audio in milliseconds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

enum class NemotronChunkSize : std::int64_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr std::array<NemotronChunkSize, 3> allNemotronChunkSizes = {
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

constexpr std::int64_t rawValue(NemotronChunkSize size) noexcept {
    return static_cast<std::int64_t>(size);
}

constexpr std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(std::int64_t raw) noexcept {
    for (auto size : allNemotronChunkSizes)
        if (rawValue(size) == raw) return size;
    return std::nullopt;
}

// The catalogue lists the three repositories one after another, in the order of the cases.
constexpr Repo repo(NemotronChunkSize size) noexcept {
    switch (size) {
        case NemotronChunkSize::ms2240:
            return Repo::nemotronStreaming2240;
        case NemotronChunkSize::ms1120:
            return Repo::nemotronStreaming1120;
        case NemotronChunkSize::ms560:
            break;
    }
    return Repo::nemotronStreaming560;
}

// The bundle's folder in the hub repository, "nemotron_coreml_<ms>ms".
inline std::string subdirectory(NemotronChunkSize size) {
    return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

}  // namespace sonaric
