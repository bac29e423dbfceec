/*
 * Checks how the Kokoro pipeline assigns compute units to its seven stages. It covers the five
 * named presets, the mapping from the preset enum through fromPreset, equality across every field,
 * and a default that is worked out again from the platform version environment variable on each
 * read. ScopedEnvironment sets or unsets that variable for one scope only, so each case sees just
 * its own value.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace sonaric {
namespace {

using coreml::MLComputeUnits;
using foundation_test::ScopedEnvironment;

// Short aliases, so each preset row below reads as seven stage slots in field order: albert,
// postAlbert, alignment, prosody, noise, vocoder, tail.
constexpr MLComputeUnits ane = MLComputeUnits::cpuAndNeuralEngine;
constexpr MLComputeUnits gpu = MLComputeUnits::cpuAndGPU;
constexpr MLComputeUnits cpu = MLComputeUnits::cpuOnly;

TEST(KokoroAneComputeUnitsTest, PresetsRouteEachStage) {
    EXPECT_EQ(KokoroAneComputeUnits::allAne(), (KokoroAneComputeUnits{ane, ane, ane, ane, ane, ane, ane}));
    EXPECT_EQ(KokoroAneComputeUnits::cpuAndGpu(), (KokoroAneComputeUnits{gpu, gpu, gpu, gpu, gpu, gpu, gpu}));
    EXPECT_EQ(KokoroAneComputeUnits::cpuOnly(), (KokoroAneComputeUnits{cpu, cpu, cpu, cpu, cpu, cpu, cpu}));
    // Noise follows the tail off the Neural Engine.
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, gpu, ane, gpu}));
    // The mirror of aneTailGpu, with the CPU instead of the GPU in the noise and tail slots (fifth
    // and seventh).
    EXPECT_EQ(KokoroAneComputeUnits::aneTailCpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, cpu, ane, cpu}));

    // fromPreset is checked here for four presets; default_ is left to the version test below
    // because its result depends on the environment.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne), KokoroAneComputeUnits::allAne());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu), KokoroAneComputeUnits::cpuAndGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly), KokoroAneComputeUnits::cpuOnly());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), KokoroAneComputeUnits::aneTailGpu());
}

TEST(KokoroAneComputeUnitsTest, EqualityComparesEveryField) {
    KokoroAneComputeUnits built{};
    built.albert = ane;
    built.postAlbert = ane;
    built.alignment = ane;
    built.prosody = ane;
    built.noise = gpu;
    built.vocoder = ane;
    built.tail = gpu;
    EXPECT_EQ(built, KokoroAneComputeUnits::aneTailGpu());
    // Pointers to members let one loop change each of the seven fields in turn; if operator==
    // skipped a field, the copy changed in that field would still compare equal and EXPECT_NE
    // would fail.
    MLComputeUnits KokoroAneComputeUnits::*fields[] = {
        &KokoroAneComputeUnits::albert,  &KokoroAneComputeUnits::postAlbert, &KokoroAneComputeUnits::alignment,
        &KokoroAneComputeUnits::prosody, &KokoroAneComputeUnits::noise,      &KokoroAneComputeUnits::vocoder,
        &KokoroAneComputeUnits::tail};
    for (auto field : fields) {
        KokoroAneComputeUnits changed = built;
        // MLComputeUnits::all appears in no preset, so the changed field always differs from its
        // value in aneTailGpu.
        changed.*field = MLComputeUnits::all;
        EXPECT_NE(changed, KokoroAneComputeUnits::aneTailGpu());
    }
}

TEST(KokoroAneComputeUnitsTest, DefaultFollowsTheMajorVersionOnEveryRead) {
    {
        // With the version variable unset, defaultUnits falls back to aneTailCpu.
        const ScopedEnvironment unset(std::string(platform::ProcessInfo::platformVersionVariable).c_str(),
                                      std::nullopt);
        EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailCpu());
    }
    // The cases sit on either side of major version 27: 26.9.9 gives aneTailGpu, while 27.0.0 and
    // 28.1 give aneTailCpu. So only the major component decides, and a two-part version is
    // accepted.
    const std::pair<const char*, const KokoroAneComputeUnits*> cases[] = {
        {"26.9.9", &KokoroAneComputeUnits::aneTailGpu()},
        {"27.0.0", &KokoroAneComputeUnits::aneTailCpu()},
        {"28.1", &KokoroAneComputeUnits::aneTailCpu()},
    };
    for (const auto& [version, expected] : cases) {
        // A fresh environment for each case, read through both defaultUnits and
        // fromPreset(default_); a value cached from an earlier read would fail the later cases.
        const ScopedEnvironment env(std::string(platform::ProcessInfo::platformVersionVariable).c_str(), version);
        EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), *expected) << version;
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), *expected) << version;
    }
}

}  // namespace
}  // namespace sonaric
