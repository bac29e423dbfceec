/*
 * Defines the table of named Nemotron3Config presets and the lookups into it. Each named factory
 * and preset() scan one static table in order and return a copy of the first entry whose name
 * matches exactly. preset() also strips a trailing "-int8" by calling itself on the rest of the
 * name, then rewrites the bundle file name of the config it gets back. Fields the constructor does
 * not take keep their default member values in every preset.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"

#include <array>
#include <utility>

#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

// Takes only the per-variant geometry and the bundle. The thresholds, spkcacheSilFramesPerSpk and
// debugMode keep their in-class defaults.
Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                 std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

namespace {

// One table row: the lookup name and the full config it stands for.
struct NamedPreset {
    std::string_view name;
    Nemotron3Config config;
};

// In the order names are matched.
const std::array<NamedPreset, 15>& presetTable() {
    // Each row gives, in constructor order: chunkLen, left context, right context, fifoLen,
    // spkcacheLen, spkcacheUpdatePeriod, bundle name and splitGraph. For example, "fast" gives
    // chunkEncFrames 9+0+4 = 13, chunkMelFrames 104 and packedFrames 40+264+13 = 317. The
    // function-local static is built once, on the first call.
    static const std::array<NamedPreset, 15> table{{
        {"offline", {340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false}},
        {"low", {9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false}},
        {"verylow", {6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false}},
        {"ultra", {3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false}},
        {"fast", {9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false}},
        {"fast24", {24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false}},
        {"fast32", {32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false}},
        {"fast128", {128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false}},
        {"efficient", {48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false}},
        {"fast32-split", {32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true}},
        {"fast32-split-w8a8", {32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true}},
        {"c128-split", {128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true}},
        {"c128-split-w8a8", {128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true}},
        {"c192-split", {192, 0, 4, 40, 264, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true}},
        {"c256-split", {256, 0, 4, 40, 264, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true}},
    }};
    return table;
}

// A linear scan that returns a reference into the static table; the factories below copy it by
// value. A name that matches no row yields the first row.
const Nemotron3Config& named(std::string_view name) {
    for (const auto& entry : presetTable())
        if (entry.name == name) return entry.config;
    return presetTable()[0].config;  // unreachable for the names used below
}

}  // namespace

Nemotron3Config Nemotron3Config::offline() {
    return named("offline");
}
Nemotron3Config Nemotron3Config::low() {
    return named("low");
}
Nemotron3Config Nemotron3Config::veryLow() {
    return named("verylow");
}
Nemotron3Config Nemotron3Config::ultraLow() {
    return named("ultra");
}
Nemotron3Config Nemotron3Config::fast() {
    return named("fast");
}
Nemotron3Config Nemotron3Config::efficient() {
    return named("efficient");
}
Nemotron3Config Nemotron3Config::fast24() {
    return named("fast24");
}
Nemotron3Config Nemotron3Config::fast32() {
    return named("fast32");
}
Nemotron3Config Nemotron3Config::fast128() {
    return named("fast128");
}

// For "fast32-split-int8", the suffix is stripped to "fast32-split". That row's bundle becomes
// "Nemotron3Diarizer_s32_split_int8.mlmodelc" and every other field is kept.
std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    constexpr std::string_view int8Suffix = "-int8";
    if (name.ends_with(int8Suffix)) {
        if (auto base = preset(name.substr(0, name.size() - int8Suffix.size()))) {
            base->modelFileName =
                StringUtils::replacingAll(std::move(base->modelFileName), ".mlmodelc", "_int8.mlmodelc");
            return base;
        }
    }
    // This is reached when there is no "-int8" suffix, or when the stripped base is unknown. No
    // table name ends in "-int8", so the second case returns nullopt.
    for (const auto& entry : presetTable())
        if (entry.name == name) return entry.config;
    return std::nullopt;
}

}  // namespace sonaric
