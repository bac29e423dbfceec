#pragma once
// The eleven live model variants a caller can name, with their display texts, family, hub
// repository and chunk selectors, and the factory that makes a new, not yet loaded recogniser for
// one of them.
//
//   StreamingModelVariant variant = StreamingModelVariant::parakeetUnified320ms;
//   std::shared_ptr<StreamingAsrManager> asr = variant.createManager();
//   asr->loadModels();
//
// The catalogue's display texts are its own: the 320 ms end-of-utterance variant is listed as
// "(320ms)" while its recogniser calls itself "(630ms)", the length its chunk really has; a Nemotron
// recogniser names its chunk from its bundle, so it says 2240 ms until that is loaded.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

class StreamingAsrManager;

class StreamingModelVariant {
public:
    enum Case {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };

    enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

    constexpr StreamingModelVariant(Case value) noexcept : value_(value) {}

    // Declaration order.
    static const std::array<StreamingModelVariant, 11>& allCases() noexcept;
    // Exactly the raw values ("parakeet-eou-160ms", ...); anything else yields no value.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw) noexcept;

    constexpr Case value() const noexcept { return value_; }
    std::string_view rawValue() const noexcept;
    // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (2240ms)", "Parakeet Unified 0.6B (2080ms)",
    // "Parakeet Unified 0.6B (offline 15s batch)", ...
    std::string_view displayName() const noexcept;
    EngineFamily engineFamily() const noexcept;
    Repo repo() const noexcept;
    // Only the end-of-utterance variants.
    std::optional<StreamingChunkSize> eouChunkSize() const noexcept;
    // Only the Nemotron variants.
    std::optional<NemotronChunkSize> nemotronChunkSize() const noexcept;
    // Only the four live unified variants; the offline one has none.
    std::optional<UnifiedConfig> unifiedConfig() const noexcept;

    // A new recogniser of the variant, not loaded. Without a configuration each recogniser gets a new
    // default one (all compute units). Unified recognisers use the 8-bit encoder; the offline one is
    // built on the 2080 ms numbers (70 / 13 / 13 frames). Never fails.
    std::shared_ptr<StreamingAsrManager> createManager(
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt) const;

    friend constexpr bool operator==(const StreamingModelVariant&, const StreamingModelVariant&) = default;

private:
    Case value_;
};

// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(StreamingModelVariant::EngineFamily family) noexcept;
std::optional<StreamingModelVariant::EngineFamily> engineFamilyFromRawValue(std::string_view raw) noexcept;

}  // namespace sonaric

// Hashed by raw value, so a variant is a map key as its text is.
template <>
struct std::hash<sonaric::StreamingModelVariant> {
    std::size_t operator()(sonaric::StreamingModelVariant variant) const noexcept {
        return std::hash<std::string_view>{}(variant.rawValue());
    }
};
