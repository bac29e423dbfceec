/*
 * Maps each variant to one row of a constant table by its enum value, so every accessor is an
 * array lookup and the row order must match the Case order. The raw-value parsers for variants and
 * families search their tables linearly. createManager switches on the row's family: an
 * end-of-utterance or Nemotron recogniser is built from the row's chunk selector, a unified one
 * from the row's chunk and look-ahead frames, with the offline row falling back to fixed numbers.
 */
#include "Sonaric/ASR/Streaming/Variants/StreamingModelVariant.hpp"

#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"

namespace sonaric {

namespace {

using Family = StreamingModelVariant::EngineFamily;

// One catalogue entry. End-of-utterance rows set eou, Nemotron rows set nemotron, live unified
// rows set non-zero frame counts, and the offline unified row sets none of them.
struct Row {
    std::string_view rawValue;
    std::string_view displayName;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Chunk and look-ahead frames of a live unified variant; 0 for none.
    std::int64_t unifiedChunk = 0, unifiedRight = 0;
};

// Indexed by Case value: entries follow the enum's order, and reordering either one shifts every
// accessor onto the wrong row. The 640 ms row pairs 7 chunk frames with 1 look-ahead frame, and
// the offline row leaves both at 0.
constexpr std::array<Row, 11> rows = {{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
     StreamingChunkSize::ms160, std::nullopt},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
     StreamingChunkSize::ms320, std::nullopt},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280,
     StreamingChunkSize::ms1280, std::nullopt},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240, std::nullopt,
     NemotronChunkSize::ms2240},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120, std::nullopt,
     NemotronChunkSize::ms1120},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, std::nullopt,
     NemotronChunkSize::ms560},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified, Repo::parakeetUnified,
     std::nullopt, std::nullopt, 13, 13},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified, Repo::parakeetUnified,
     std::nullopt, std::nullopt, 7, 7},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified, Repo::parakeetUnified,
     std::nullopt, std::nullopt, 2, 2},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified, Repo::parakeetUnified,
     std::nullopt, std::nullopt, 7, 1},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt},
}};

// Relies on the Case value being a valid index into rows.
const Row& row(StreamingModelVariant variant) noexcept {
    return rows[static_cast<std::size_t>(variant.value())];
}

// Indexed by EngineFamily's underlying value, so its order follows that enum's.
constexpr std::array<std::string_view, 3> familyRawValues = {"parakeet-eou", "nemotron", "parakeet-unified"};

}  // namespace

// Built once as a function-local static and returned by reference.
const std::array<StreamingModelVariant, 11>& StreamingModelVariant::allCases() noexcept {
    static constexpr std::array<StreamingModelVariant, 11> cases = {
        parakeetEou160ms,     parakeetEou320ms,     parakeetEou1280ms,        nemotron2240ms,
        nemotron1120ms,       nemotron560ms,        parakeetUnified2080ms,    parakeetUnified1120ms,
        parakeetUnified320ms, parakeetUnified640ms, parakeetUnifiedOffline15s};
    return cases;
}

// Compares raw values exactly, with no change of case or whitespace; the first match in
// declaration order wins.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) noexcept {
    for (const auto variant : allCases())
        if (variant.rawValue() == raw) return variant;
    return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const noexcept {
    return row(*this).rawValue;
}

std::string_view StreamingModelVariant::displayName() const noexcept {
    return row(*this).displayName;
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const noexcept {
    return row(*this).family;
}

Repo StreamingModelVariant::repo() const noexcept {
    return row(*this).repo;
}

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const noexcept {
    return row(*this).eou;
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const noexcept {
    return row(*this).nemotron;
}

// A zero chunk marks the offline row, which has no live configuration; otherwise the row's chunk
// and look-ahead frames go to UnifiedConfig::withContext.
std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const noexcept {
    const Row& r = row(*this);
    if (r.unifiedChunk == 0) return std::nullopt;
    return UnifiedConfig::withContext(r.unifiedChunk, r.unifiedRight);
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<coreml::MLModelConfiguration> configuration) const {
    // A missing configuration is replaced by a default-constructed one.
    const coreml::MLModelConfiguration given = configuration.value_or(coreml::MLModelConfiguration{});
    const Row& r = row(*this);
    switch (r.family) {
        case Family::parakeetEou:
            // Every end-of-utterance row sets eou, so the dereference holds; the recogniser gets
            // the default debounce and false as its last argument.
            return std::make_shared<StreamingEouAsrManager>(given, *r.eou, StreamingEouAsrManager::defaultEouDebounceMs,
                                                            false);
        case Family::nemotron:
            // Every Nemotron row sets its chunk selector.
            return std::make_shared<StreamingNemotronAsrManager>(given, *r.nemotron);
        case Family::parakeetUnified:
            // Unified variants, live or offline, fall through to the choice below.
            break;
    }
    // Only the four live unified rows give a configuration here.
    if (const auto config = unifiedConfig())
        return std::make_shared<StreamingUnifiedAsrManager>(given, *config, UnifiedEncoderPrecision::int8);
    // The offline variant has no live configuration of its own; it runs on the 2080 ms numbers.
    return std::make_shared<UnifiedAsrManager>(given, UnifiedConfig::withContext(13, 13),
                                               UnifiedEncoderPrecision::int8);
}

std::string_view rawValue(StreamingModelVariant::EngineFamily family) noexcept {
    // The family's underlying value is the index, as in the table's order.
    return familyRawValues[static_cast<std::size_t>(family)];
}

std::optional<StreamingModelVariant::EngineFamily> engineFamilyFromRawValue(std::string_view raw) noexcept {
    // The matching index is cast back to EngineFamily, which relies on the table and enum orders
    // agreeing.
    for (std::size_t i = 0; i < familyRawValues.size(); ++i)
        if (familyRawValues[i] == raw) return static_cast<StreamingModelVariant::EngineFamily>(i);
    return std::nullopt;
}

}  // namespace sonaric
