/*
 * Turns each AsrModelVersion into its name, blank token id, predictor depth, encoder width,
 * front-end layout, family flag and catalogue repository. Every function is a plain switch or
 * comparison with no shared state.
 */
#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"

namespace sonaric {

std::string_view caseName(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return "v2";
        case AsrModelVersion::v3:
            return "v3";
        case AsrModelVersion::velden:
            return "velden";
        case AsrModelVersion::zarin:
            return "zarin";
        case AsrModelVersion::tarvik2:
            return "tarvik2";
        case AsrModelVersion::tdtCtc110m:
            return "tdtCtc110m";
        case AsrModelVersion::tdtJa:
            return "tdtJa";
    }
    // Reached only by a value outside the seven enumerators, since every named case returns; such
    // a value reads as "v3". The same fallback is used in `repo` below.
    return "v3";
}

std::int64_t blankId(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            return 1024;
        case AsrModelVersion::tdtJa:
            return 3072;
        // Covers v3, velden, zarin and tarvik2, so every v3-family release has blank id 8192 and
        // real pieces 0 to 8191.
        default:
            return 8192;
    }
}

std::int64_t decoderLayers(AsrModelVersion version) noexcept {
    // Only tdtCtc110m has a one-layer predictor and 512-wide encoder vectors; every other release
    // uses 2 and 1024.
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::int64_t encoderHiddenSize(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool hasFusedEncoder(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m;
}

bool isV3Family(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::v3 || version == AsrModelVersion::velden || version == AsrModelVersion::zarin ||
           version == AsrModelVersion::tarvik2;
}

Repo repo(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2:
            return Repo::parakeetV2;
        case AsrModelVersion::v3:
            return Repo::parakeetV3;
        case AsrModelVersion::velden:
            return Repo::parakeetVelden;
        case AsrModelVersion::zarin:
            return Repo::parakeetZarin;
        case AsrModelVersion::tarvik2:
            return Repo::tarvik2;
        case AsrModelVersion::tdtCtc110m:
            return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa:
            return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

}  // namespace sonaric
