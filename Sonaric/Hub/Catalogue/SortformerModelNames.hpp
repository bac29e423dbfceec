#pragma once
// Bundle names of the streaming and offline Sortformer diarizers (repository `Repo::sortformer`).
//
// The configuration side of a variant (its preset `SortformerConfig`, compatibility of a
// configuration with a variant, the bundle a configuration names) lives with the diarizer, in
// Sonaric/Diarization/Streaming/SortformerConfig.hpp, so that the catalogue does not depend on it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"

namespace sonaric::ModelNames::Sortformer {

// Which build of a bundle is fetched.
enum class ModelPrecision { fp16, palettized };

inline constexpr std::array<ModelPrecision, 2> modelPrecisionAllCases{ModelPrecision::fp16, ModelPrecision::palettized};

// "fp16", "palettized".
constexpr std::string_view rawValue(ModelPrecision precision) noexcept {
    return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

// Exact match against the two raw values; anything else yields no value.
constexpr std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw) noexcept {
    for (auto precision : modelPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

// "v3/fp16", "v3/palettized": the folder of that build inside the repository.
constexpr std::string_view subdirectory(ModelPrecision precision) noexcept {
    return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}

// The seven model variants on the hub; each has a configuration preset of the same name.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };

inline constexpr std::array<Variant, 7> variantAllCases{
    Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,   Variant::balancedV2_1,
    Variant::highContextV2, Variant::highContextV2_1, Variant::efficientV2_1};

// The bundle's base name, e.g. "Sortformer_v2.1".
std::string_view name(Variant variant) noexcept;

// subdirectory(precision) + "/" + name(variant) + ".mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);

// The same as `fileName`.
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);

inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

// subdirectory(precision) + "/SortformerOffline_v2.1.mlmodelc".
std::string offlineBundle(ModelPrecision precision);

// The fp16 bundles of the seven variants (the palettized builds are never required).
const FileNameSet& requiredModels();

}  // namespace sonaric::ModelNames::Sortformer
