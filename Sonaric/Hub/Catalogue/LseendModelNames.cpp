/*
 * Builds the LS-EEND catalogue names: each variant has a fixed text prefix, each step size a
 * folder name, and the two are joined into a model name and a relative bundle path. The default
 * bundle and the set of required models are built from the same fileName function, so a change to
 * the naming reaches both. The required set is built on the first call and kept for later calls.
 */
#include "Sonaric/Hub/Catalogue/LseendModelNames.hpp"

namespace sonaric::ModelNames::LSEEND {

std::string_view description(Variant variant) noexcept {
    switch (variant) {
        case Variant::ami:
            return "ls_eend_ami";
        case Variant::callhome:
            return "ls_eend_ch";
        case Variant::dihard2:
            return "ls_eend_dih2";
        case Variant::dihard3:
            return "ls_eend_dih3";
    }
    // Reached only for a value outside the four enumerators, which then maps to the dihard3
    // prefix.
    return "ls_eend_dih3";
}

std::string_view name(Variant variant) noexcept {
    return description(variant);
}

std::string_view description(StepSize step) noexcept {
    switch (step) {
        case StepSize::step100ms:
            return "100ms";
        case StepSize::step200ms:
            return "200ms";
        case StepSize::step300ms:
            return "300ms";
        case StepSize::step400ms:
            return "400ms";
        case StepSize::step500ms:
            return "500ms";
    }
    // Reached only for a value outside the five enumerators, which then maps to the 100 ms folder.
    return "100ms";
}

std::string name(Variant variant, StepSize step) {
    std::string text(name(variant));
    text.append("_").append(description(step));
    return text;
}

std::string fileName(Variant variant, StepSize step) {
    std::string text(description(step));
    // For dihard2 at 300 ms this yields "300ms/ls_eend_dih2_300ms.mlmodelc": the step folder, then
    // the full model name.
    text.append("/").append(name(variant, step)).append(".mlmodelc");
    return text;
}

std::vector<std::string> bundle(Variant variant, StepSize step) {
    return {fileName(variant, step)};
}

std::vector<std::string> defaultBundle() {
    return bundle(defaultVariant, defaultStep);
}

const FileNameSet& requiredModels() {
    // The set is built once by a function-local static, which C++ initialises once even with
    // concurrent first calls. It holds 4 × 5 = 20 distinct paths, ordered by byte value.
    static const FileNameSet set = [] {
        FileNameSet models;
        for (Variant variant : variantAllCases)
            for (StepSize step : stepSizeAllCases) models.insert(fileName(variant, step));
        return models;
    }();
    return set;
}

}  // namespace sonaric::ModelNames::LSEEND
