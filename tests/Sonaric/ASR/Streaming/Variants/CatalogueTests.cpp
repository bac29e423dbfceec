// The catalogue of live model variants (every row) and what its factory builds for each.

#include <gtest/gtest.h>

#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedAsrManager.hpp"
#include "Sonaric/ASR/Streaming/Variants/StreamingModelVariant.hpp"

namespace sonaric {
namespace catalogue_test {

using V = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// One variant's expected catalogue values; `eou` and `nemotron` are set only for their own family.
struct Row {
    V variant;
    const char* rawValue;
    const char* displayName;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::int64_t chunk = 0, right = 0;  // 0: no unified configuration
};

// Listed in the same order as `V::allCases()`, which the first test compares index by index.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
         std::nullopt, NemotronChunkSize::ms2240},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
         std::nullopt, NemotronChunkSize::ms1120},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
         std::nullopt, NemotronChunkSize::ms560},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
        {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
        {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
        {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt},
    };
    return table;
}

TEST(StreamingModelVariantCatalogue, EveryRowInDeclarationOrder) {
    // The table and the catalogue have the same number of rows.
    ASSERT_EQ(V::allCases().size(), rows().size());
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.rawValue);
        const V variant = V::allCases()[i];
        EXPECT_EQ(variant, row.variant);
        EXPECT_EQ(variant.rawValue(), row.rawValue);
        // The raw value parses back to the same variant.
        EXPECT_EQ(V::fromRawValue(row.rawValue), row.variant);
        EXPECT_EQ(variant.displayName(), row.displayName);
        EXPECT_EQ(variant.engineFamily(), row.family);
        EXPECT_EQ(variant.repo(), row.repo);
        EXPECT_EQ(variant.eouChunkSize(), row.eou);
        EXPECT_EQ(variant.nemotronChunkSize(), row.nemotron);
        // A variant hashes the same as its raw value viewed as a string.
        EXPECT_EQ(std::hash<V>{}(variant), std::hash<std::string_view>{}(row.rawValue));
        // Only the offline row leaves `chunk` at 0.
        if (row.chunk == 0) {
            EXPECT_FALSE(variant.unifiedConfig().has_value());
        } else {
            const auto config = variant.unifiedConfig();
            ASSERT_TRUE(config.has_value());
            // Only chunk and right differ between the live presets, so setting those on a default
            // must give an equal configuration.
            UnifiedConfig expected;  // the shared numbers: 70 frames of left context, 16 kHz, ...
            expected.chunkFrames = row.chunk;
            expected.rightFrames = row.right;
            EXPECT_EQ(*config, expected);
            // The milliseconds in the raw value are the chunk and look-ahead together.
            EXPECT_NE(std::string(row.rawValue).find(std::to_string(config->latencyMs()) + "ms"), std::string::npos);
        }
    }
}

TEST(StreamingModelVariantCatalogue, RawValuesAreExact) {
    // A display name, a bare family name, an empty string, a change of case and a trailing space
    // are all rejected.
    for (const char* text : {"Parakeet EOU 120M (160ms)", "parakeet-eou", "", "PARAKEET-EOU-160MS", "nemotron-560ms "})
        EXPECT_FALSE(V::fromRawValue(text).has_value()) << text;
    const struct {
        Family family;
        const char* raw;
    } families[] = {{Family::parakeetEou, "parakeet-eou"},
                    {Family::nemotron, "nemotron"},
                    {Family::parakeetUnified, "parakeet-unified"}};
    // A family's raw value converts in both directions.
    for (const auto& f : families) {
        EXPECT_EQ(rawValue(f.family), f.raw);
        EXPECT_EQ(engineFamilyFromRawValue(f.raw), f.family);
    }
    // A variant's raw value is not accepted as a family's raw value.
    EXPECT_FALSE(engineFamilyFromRawValue("parakeet-eou-160ms").has_value());
}

TEST(StreamingModelVariantFactory, EveryVariantGetsAnUnloadedRecogniserOfItsFamily) {
    // A default-built configuration, used to check what each recogniser gets when none is passed.
    const coreml::MLModelConfiguration fresh;
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    // Runs once with no configuration and once with a CPU-only one, which each recogniser must
    // pass through.
    for (const auto& given : {std::optional<coreml::MLModelConfiguration>{}, std::optional{cpu}}) {
        // Without a configuration every recogniser gets a new default one, not its own fallback.
        const auto units = given ? given->computeUnits : fresh.computeUnits;
        for (const Row& row : rows()) {
            SCOPED_TRACE(row.rawValue);
            const auto manager = V(row.variant).createManager(given);
            ASSERT_NE(manager, nullptr);
            // Picks the expected recogniser type from the row: EOU size, then Nemotron size, then
            // a unified configuration, and otherwise the offline batch recogniser.
            if (row.eou) {
                const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(manager.get());
                ASSERT_NE(eou, nullptr);
                EXPECT_EQ(eou->chunkSize(), *row.eou);
                // 1,280 ms of debounce and debug features off are the defaults every EOU variant
                // gets.
                EXPECT_EQ(eou->eouDebounceMs(), 1280);
                EXPECT_FALSE(eou->debugFeatures());
                EXPECT_EQ(eou->configuration().computeUnits, units);
            } else if (row.nemotron) {
                const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(manager.get());
                ASSERT_NE(nemotron, nullptr);
                EXPECT_EQ(nemotron->requestedChunkSize(), row.nemotron);
                EXPECT_EQ(nemotron->mlConfiguration().computeUnits, units);
                // It names its chunk from its bundle: 2240 ms until one is loaded.
                EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (2240ms)");
            } else if (row.chunk != 0) {
                const auto* live = dynamic_cast<const StreamingUnifiedAsrManager*>(manager.get());
                ASSERT_NE(live, nullptr);
                EXPECT_EQ(live->config(), *V(row.variant).unifiedConfig());
                EXPECT_EQ(live->encoderPrecision(), UnifiedEncoderPrecision::int8);
                EXPECT_EQ(live->mlConfiguration().computeUnits, units);
                EXPECT_EQ(manager->displayName(), row.displayName);
            } else {
                const auto* offline = dynamic_cast<const UnifiedAsrManager*>(manager.get());
                ASSERT_NE(offline, nullptr);
                // The offline recogniser gets the 13/13 configuration even though its row has
                // none.
                EXPECT_EQ(offline->config(), UnifiedConfig::withContext(13, 13));
                EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
                EXPECT_EQ(offline->mlConfiguration().computeUnits, units);
                EXPECT_EQ(manager->displayName(), row.displayName);
            }
        }
    }
    // The recognisers' own names differ from the catalogue's where their chunk does.
    EXPECT_EQ(V(V::parakeetEou320ms).createManager()->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(V(V::parakeetEou160ms).createManager()->displayName(), "Parakeet EOU 120M (160ms)");
}

}  // namespace catalogue_test
}  // namespace sonaric
