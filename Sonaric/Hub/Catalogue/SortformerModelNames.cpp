/*
 * Maps each Sortformer variant to its bundle base name and builds bundle paths of the form
 * "<precision folder>/<name>.mlmodelc". `fileName`, `bundle` and `offlineBundle` all start from
 * `subdirectory`. `requiredModels` collects the fp16 path of every variant into one set, built on
 * first use and shared by later calls.
 */
#include "Sonaric/Hub/Catalogue/SortformerModelNames.hpp"

namespace sonaric::ModelNames::Sortformer {

std::string_view name(Variant variant) noexcept {
    switch (variant) {
        case Variant::fastV2:
            return "Sortformer_v2";
        case Variant::fastV2_1:
            return "Sortformer_v2.1";
        case Variant::balancedV2:
            return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1:
            return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2:
            return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1:
            return "SortformerNvidiaHigh_v2.1";
        case Variant::efficientV2_1:
            return "SortformerEfficient_v2.1";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it falls back to
    // the default variant's name.
    return "Sortformer_v2.1";
}

std::string fileName(Variant variant, ModelPrecision precision) {
    std::string text(subdirectory(precision));
    // For example, fastV2_1 with palettized gives "v3/palettized/Sortformer_v2.1.mlmodelc".
    text.append("/").append(name(variant)).append(".mlmodelc");
    return text;
}

std::string bundle(Variant variant, ModelPrecision precision) {
    return fileName(variant, precision);
}

std::string offlineBundle(ModelPrecision precision) {
    std::string text(subdirectory(precision));
    text.append("/").append(offlineModelName).append(".mlmodelc");
    return text;
}

const FileNameSet& requiredModels() {
    // A function-local static: built once with thread-safe initialisation, and every later call
    // returns the same set.
    static const FileNameSet set = [] {
        FileNameSet models;
        for (Variant variant : variantAllCases) models.insert(fileName(variant, ModelPrecision::fp16));
        return models;
    }();
    return set;
}

}  // namespace sonaric::ModelNames::Sortformer
