#pragma once
// Bundle names of the LS-EEND diarizers (repositories `Repo::lseendAmi` to `Repo::lseendDihard3`).
// Each variant ships one bundle per step size, in a folder named after the step.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric::ModelNames::LSEEND {

// The training corpus a model was tuned on.
enum class Variant { ami, callhome, dihard2, dihard3 };

inline constexpr std::array<Variant, 4> variantAllCases{Variant::ami, Variant::callhome, Variant::dihard2,
                                                        Variant::dihard3};

// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3".
std::string_view description(Variant variant) noexcept;
// The same as `description`.
std::string_view name(Variant variant) noexcept;
// The repository that holds the variant: case 30 of the catalogue plus the variant's index.
constexpr Repo repo(Variant variant) noexcept {
    return repoAllCases[caseIndex(Repo::lseendAmi) + static_cast<std::size_t>(variant)];
}

// The model's step: raw values 1 to 5 for 100 ms to 500 ms.
enum class StepSize : std::int64_t { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

inline constexpr std::array<StepSize, 5> stepSizeAllCases{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                          StepSize::step400ms, StepSize::step500ms};

constexpr std::int64_t rawValue(StepSize step) noexcept {
    return static_cast<std::int64_t>(step);
}

// 1 to 5; anything else (0 and 6 included) yields no value.
constexpr std::optional<StepSize> stepSizeFromRawValue(std::int64_t raw) noexcept {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}

// "100ms" ... "500ms".
std::string_view description(StepSize step) noexcept;

// name(variant) + "_" + description(step), e.g. "ls_eend_dih2_300ms".
std::string name(Variant variant, StepSize step);
// description(step) + "/" + name(variant, step) + ".mlmodelc", e.g. "300ms/ls_eend_dih2_300ms.mlmodelc".
std::string fileName(Variant variant, StepSize step);
// A one-element list holding fileName(variant, step).
std::vector<std::string> bundle(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

// The bundle of `defaultVariant` at `defaultStep`: ["100ms/ls_eend_dih3_100ms.mlmodelc"].
std::vector<std::string> defaultBundle();

// All 20 bundles (every variant at every step).
const FileNameSet& requiredModels();

}  // namespace sonaric::ModelNames::LSEEND
